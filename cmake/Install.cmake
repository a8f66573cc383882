# What the build makes beside the binary (the manual page and the completion scripts, all
# generated from the command tree), where `cmake --install` puts them, and the Debian package.
include(GNUInstallDirs)

add_executable(zavrin-manpage src/manpage_main.cpp src/tls/gnutls_skip_init.cpp)
target_link_libraries(zavrin-manpage PRIVATE zavrin_cmd zavrin_settings)

set(ZAVRIN_DOCS ${PROJECT_BINARY_DIR}/share)
add_custom_command(
  OUTPUT ${ZAVRIN_DOCS}/zavrin.1
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZAVRIN_DOCS}
  COMMAND zavrin-manpage > ${ZAVRIN_DOCS}/zavrin.1
  DEPENDS zavrin-manpage
  COMMENT "Writing the manual page zavrin(1)")
set(completion_files)
foreach(shell bash zsh fish)
  set(file ${ZAVRIN_DOCS}/zavrin.${shell})
  add_custom_command(
    OUTPUT ${file}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZAVRIN_DOCS}
    COMMAND zavrin completion ${shell} > ${file}
    DEPENDS zavrin
    COMMENT "Writing the ${shell} completion script")
  list(APPEND completion_files ${file})
endforeach()
add_custom_target(zavrin_docs ALL DEPENDS ${ZAVRIN_DOCS}/zavrin.1 ${completion_files})

# Who the package names as its maintainer, in its control data and its changelog. The default
# is the project under a reserved domain that can never be a real host or anyone else's
# address; a distributor sets its own.
set(ZAVRIN_PACKAGE_CONTACT "zavrin developers <maintainers@zavrin.invalid>" CACHE STRING
    "Maintainer of the Debian package (name <address>)")

# The manual page and the changelog installed compressed (gzip -9n: no name, no time stamp, so
# that two builds give the same bytes), as man and Debian expect them.
find_program(ZAVRIN_GZIP gzip REQUIRED)
string(TIMESTAMP ZAVRIN_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(dist/debian/changelog.in ${ZAVRIN_DOCS}/changelog @ONLY)
add_custom_command(
  OUTPUT ${ZAVRIN_DOCS}/zavrin.1.gz ${ZAVRIN_DOCS}/changelog.gz
  COMMAND ${ZAVRIN_GZIP} -9nc ${ZAVRIN_DOCS}/zavrin.1 > ${ZAVRIN_DOCS}/zavrin.1.gz
  COMMAND ${ZAVRIN_GZIP} -9nc ${ZAVRIN_DOCS}/changelog > ${ZAVRIN_DOCS}/changelog.gz
  DEPENDS ${ZAVRIN_DOCS}/zavrin.1 ${ZAVRIN_DOCS}/changelog
  COMMENT "Compressing the manual page and the changelog")
add_custom_target(zavrin_docs_gz ALL DEPENDS ${ZAVRIN_DOCS}/zavrin.1.gz ${ZAVRIN_DOCS}/changelog.gz)

# What the installation and the package hold, and nothing else (no sandbox, no fuzz replays):
# `cmake --build DIR --target zavrin_install_files` before `cmake --install` or cpack.
add_custom_target(zavrin_install_files)
add_dependencies(zavrin_install_files zavrin ${ZAVRIN_PLUGINS} zavrin_docs zavrin_docs_gz)

install(TARGETS zavrin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT zavrin)
# Installed stripped whether or not --strip is given: debug data is for the build tree.
install(CODE "execute_process(COMMAND ${CMAKE_STRIP} --remove-section=.comment \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/zavrin\")"
        COMPONENT zavrin)
# The plugins in PREFIX/lib/zavrin, where the binary looks for them (cmake/Plugins.cmake);
# not executable files, and stripped like the binary.
install(TARGETS ${ZAVRIN_PLUGINS} LIBRARY DESTINATION ${ZAVRIN_PLUGIN_INSTALL_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT zavrin)
foreach(plugin IN LISTS ZAVRIN_PLUGINS)
  install(CODE "execute_process(COMMAND ${CMAKE_STRIP} --strip-unneeded --remove-section=.comment \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${ZAVRIN_PLUGIN_INSTALL_DIR}/$<TARGET_FILE_NAME:${plugin}>\")"
          COMPONENT zavrin)
endforeach()
# The package's note to lintian on those plugins (see there), where lintian reads it.
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/share/lintian/overrides\" TYPE FILE RENAME zavrin
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
         FILES \"${PROJECT_SOURCE_DIR}/dist/debian/lintian-overrides\")
  endif()
  " COMPONENT zavrin)
install(FILES ${ZAVRIN_DOCS}/zavrin.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT zavrin)
install(FILES ${ZAVRIN_DOCS}/zavrin.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME zavrin COMPONENT zavrin)

# zsh and fish read completions from folders that depend on where the tool is installed; the
# prefix is known only when installing (the package installs into /usr, `cmake --install`
# into /usr/local unless told otherwise), so the folder is chosen then:
# - zsh: Debian's folder for packages under /usr (share/zsh/vendor-completions), else
#   PREFIX/share/zsh/site-functions, which zsh searches for its own prefix and Debian's zsh for
#   /usr/local;
# - fish: its package folder (the completionsdir of its pkg-config file) under /usr, else the
#   administrator's folder that fish always reads, /etc/fish/completions (PREFIX/share/fish/...
#   is read only when XDG_DATA_DIRS names PREFIX/share).
find_program(ZAVRIN_PKG_CONFIG pkg-config)
set(ZAVRIN_FISH_VENDOR_DIR /usr/share/fish/vendor_completions.d)
if(ZAVRIN_PKG_CONFIG)
  execute_process(COMMAND ${ZAVRIN_PKG_CONFIG} --variable=completionsdir fish
                  OUTPUT_VARIABLE fish_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(fish_dir)
    set(ZAVRIN_FISH_VENDOR_DIR ${fish_dir})
  endif()
endif()
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(zsh_dir /usr/share/zsh/vendor-completions)
    set(fish_dir ${ZAVRIN_FISH_VENDOR_DIR})
  else()
    set(zsh_dir \${CMAKE_INSTALL_PREFIX}/share/zsh/site-functions)
    set(fish_dir /etc/fish/completions)
  endif()
  file(INSTALL DESTINATION \"\${zsh_dir}\" TYPE FILE RENAME _zavrin FILES \"${ZAVRIN_DOCS}/zavrin.zsh\")
  file(INSTALL DESTINATION \"\${fish_dir}\" TYPE FILE FILES \"${ZAVRIN_DOCS}/zavrin.fish\")
  " COMPONENT zavrin)

# Renewal as a systemd service: a template unit and its timer (nothing is enabled on
# installation), under PREFIX/lib/systemd/system, which systemd reads for /usr and /usr/local
# (/lib/systemd/system for the package, where Debian keeps its units). The service calls the
# installed binary by its full path, known only when installing.
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(unit_dir /lib/systemd/system)
  else()
    set(unit_dir \${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
  endif()
  file(READ \"${PROJECT_SOURCE_DIR}/dist/systemd/zavrin-renew@.service.in\" unit)
  string(REPLACE @BINDIR@ \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\" unit \"\${unit}\")
  string(REPLACE @DOCDIR@ \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\" unit \"\${unit}\")
  file(WRITE \"${PROJECT_BINARY_DIR}/zavrin-renew@.service\" \"\${unit}\")
  file(INSTALL DESTINATION \"\${unit_dir}\" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES \"${PROJECT_BINARY_DIR}/zavrin-renew@.service\" \"${PROJECT_SOURCE_DIR}/dist/systemd/zavrin-renew@.timer\")
  " COMPONENT zavrin)
install(FILES dist/systemd/renew.env DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT zavrin)

# Debian's documentation folder: the copyright file (the license by reference to the system's
# copy) and the changelog, beside the README.
install(FILES dist/debian/copyright ${ZAVRIN_DOCS}/changelog.gz README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT zavrin)
# The test CA is a component of its own: never part of the package.
install(TARGETS zavrin-sandbox RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sandbox
        EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME zavrin)
set(CPACK_PACKAGE_VENDOR "zavrin developers")
set(CPACK_PACKAGE_CONTACT "${ZAVRIN_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "certificate authority web API client for scripts")
# The control file's extended description, under the summary line (cpack indents each line and
# writes an empty one as the paragraph break " .").
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "zavrin drives a certificate authority's web API from scripts, with no browser
and no person in the loop: it obtains server certificates for a CSR (with
renewal only when due and a deploy hook), S/MIME certificates, lists an API
key's organisations and pre-validates domains through DNS updates and an IMAP
mailbox. Standard output carries only results.

A systemd service and timer template renew one certificate per instance.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_COMPONENTS_ALL zavrin)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The run-time dependencies are read off the binary by dpkg-shlibdeps, so the package names the
# libcurl build zavrin links (libcurl4, the OpenSSL one) and nothing it does not load.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)

if(ZAVRIN_TESTS)
  add_test(NAME install_and_package
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/install/install_test.sh ${PROJECT_BINARY_DIR})
  # The Dovecot test server run from an unpacked copy of its packages.
  add_test(NAME dovecot_unpacked
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/install/dovecot_unpacked_test.sh ${PROJECT_SOURCE_DIR})
  set_tests_properties(dovecot_unpacked PROPERTIES SKIP_RETURN_CODE 77)
endif()
