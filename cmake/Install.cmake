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

install(TARGETS zavrin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT zavrin)
# Installed stripped whether or not --strip is given: debug data is for the build tree.
install(CODE "execute_process(COMMAND ${CMAKE_STRIP} \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/zavrin\")"
        COMPONENT zavrin)
install(FILES ${ZAVRIN_DOCS}/zavrin.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT zavrin)
install(FILES ${ZAVRIN_DOCS}/zavrin.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME zavrin COMPONENT zavrin)
install(FILES ${ZAVRIN_DOCS}/zavrin.zsh DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions
        RENAME _zavrin COMPONENT zavrin)
install(FILES ${ZAVRIN_DOCS}/zavrin.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d
        COMPONENT zavrin)
install(FILES LICENSE README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT zavrin)
# The test CA is a component of its own: never part of the package.
install(TARGETS zavrin-sandbox RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sandbox
        EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME zavrin)
set(CPACK_PACKAGE_VENDOR "zavrin developers")
set(CPACK_PACKAGE_CONTACT "zavrin developers <zavrin@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Drive a certificate authority's web API from scripts: server and S/MIME certificates, domain pre-validation")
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
endif()
