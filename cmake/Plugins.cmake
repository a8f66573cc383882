# The executable and the plugins it loads on first use (src/cmd/plugins.h says how they fit).
#
# Which module goes where is read off the targets: the modules that zavrin_cmd_front links
# (directly or through them) are the executable's; the further modules zavrin_cmd_ca links are
# the CA plugin's; those zavrin_cmd_validation links on top are the validation plugin's. A new
# module is placed once the part that uses it links its zavrin_<module> target. Each module is
# taken whole, as its objects, so that every module has exactly one copy in a process: the
# executable exports its symbols, and a plugin links the outside libraries of its own modules
# only, leaving ours to be resolved from the executable (or, for validation, from the CA
# plugin) when it is loaded.

# The zavrin_* modules `targets` link, directly or through each other, `targets` left out.
function(zavrin_linked_modules out)
  set(seen "")
  set(queue ${ARGN})
  while(queue)
    list(POP_FRONT queue t)
    get_target_property(links ${t} LINK_LIBRARIES)
    if(NOT links)
      continue()
    endif()
    string(REGEX MATCHALL "zavrin_[a-z0-9_]+" names "${links}")
    foreach(name IN LISTS names)
      if(name STREQUAL "zavrin_settings" OR NOT TARGET ${name} OR name IN_LIST seen OR name IN_LIST ARGN)
        continue()
      endif()
      list(APPEND seen ${name})
      list(APPEND queue ${name})
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# The objects of `modules` (header-only ones have none) in `objects`, and in `libs` the outside
# libraries those modules and `part` link directly (targets such as CURL::libcurl), ours left out.
function(zavrin_module_parts objects libs part)
  set(objs "")
  set(outside "")
  foreach(m IN LISTS ARGN part)
    get_target_property(type ${m} TYPE)
    if(NOT m STREQUAL part AND NOT type STREQUAL "INTERFACE_LIBRARY")
      list(APPEND objs $<TARGET_OBJECTS:${m}>)
    endif()
    get_target_property(links ${m} LINK_LIBRARIES)
    foreach(l IN LISTS links)
      if(l AND NOT l MATCHES "zavrin_")
        list(APPEND outside ${l})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES outside)
  set(${objects} ${objs} PARENT_SCOPE)
  set(${libs} ${outside} PARENT_SCOPE)
endfunction()

zavrin_linked_modules(zavrin_front_modules zavrin_cmd_front)
zavrin_linked_modules(zavrin_ca_modules zavrin_cmd_ca)
# The parts below a part (zavrin_cmd_ca links zavrin_cmd_front) are placed with their own modules.
list(REMOVE_ITEM zavrin_ca_modules zavrin_cmd_front ${zavrin_front_modules})
zavrin_linked_modules(zavrin_validation_modules zavrin_cmd_validation)
list(REMOVE_ITEM zavrin_validation_modules zavrin_cmd_front zavrin_cmd_ca
  ${zavrin_front_modules} ${zavrin_ca_modules})
message(STATUS "zavrin executable: ${zavrin_front_modules}")
message(STATUS "zavrin-ca.so: ${zavrin_ca_modules}")
message(STATUS "zavrin-validation.so: ${zavrin_validation_modules}")

# Where the plugins sit: PREFIX/lib/zavrin once installed, and in a build tree the same
# layout (BUILD/bin/zavrin beside BUILD/lib/zavrin/, with BUILD/zavrin a link to the binary),
# so that the executable finds them the same way in both: by its own path, up from its folder.
include(GNUInstallDirs)
set(ZAVRIN_PLUGIN_INSTALL_DIR lib/zavrin)
file(RELATIVE_PATH ZAVRIN_PLUGIN_DIR /${CMAKE_INSTALL_BINDIR} /${ZAVRIN_PLUGIN_INSTALL_DIR})

zavrin_module_parts(front_objects ZAVRIN_EXECUTABLE_LIBS zavrin_cmd_front ${zavrin_front_modules})
# gnutls_skip_init.cpp must sit in the executable (see there), not in a module library.
add_executable(zavrin src/main.cpp src/tls/gnutls_skip_init.cpp src/cmd/plugins.cpp
  $<TARGET_OBJECTS:zavrin_cmd_front> ${front_objects})
target_compile_definitions(zavrin PRIVATE ZAVRIN_PLUGIN_DIR="${ZAVRIN_PLUGIN_DIR}")
target_link_libraries(zavrin PRIVATE zavrin_settings ${ZAVRIN_EXECUTABLE_LIBS} ${CMAKE_DL_LIBS})
set_target_properties(zavrin PROPERTIES
  ENABLE_EXPORTS ON
  RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/${CMAKE_INSTALL_BINDIR})
add_custom_command(TARGET zavrin POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E create_symlink ${CMAKE_INSTALL_BINDIR}/zavrin ${PROJECT_BINARY_DIR}/zavrin
  VERBATIM)

zavrin_module_parts(ca_objects ca_libs zavrin_cmd_ca ${zavrin_ca_modules})
add_library(zavrin_plugin_ca SHARED src/cmd/plugin_ca.cpp $<TARGET_OBJECTS:zavrin_cmd_ca> ${ca_objects})
target_link_libraries(zavrin_plugin_ca PRIVATE zavrin_settings ${ca_libs})

zavrin_module_parts(validation_objects validation_libs zavrin_cmd_validation ${zavrin_validation_modules})
add_library(zavrin_plugin_validation SHARED src/cmd/plugin_validation.cpp
  $<TARGET_OBJECTS:zavrin_cmd_validation> ${validation_objects})
target_link_libraries(zavrin_plugin_validation PRIVATE zavrin_settings zavrin_plugin_ca ${validation_libs})

foreach(plugin ca validation)
  # A plugin's calls to its own functions are bound when it is linked, not looked up by name
  # when it is loaded (thousands of lookups otherwise). Data still resolves by name, so that a
  # global of the executable has one copy.
  target_link_options(zavrin_plugin_${plugin} PRIVATE LINKER:-Bsymbolic-functions)
  set_target_properties(zavrin_plugin_${plugin} PROPERTIES
    PREFIX "" OUTPUT_NAME zavrin-${plugin} SUFFIX .so
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/${ZAVRIN_PLUGIN_INSTALL_DIR}
    # The executable loads the CA plugin by its path before the validation plugin, whose need
    # of it is then met by the loaded file; $ORIGIN (the plugin's own folder) tells the
    # package's dependency scan where it is.
    BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN")
  add_dependencies(zavrin zavrin_plugin_${plugin})
endforeach()
set(ZAVRIN_PLUGINS zavrin_plugin_ca zavrin_plugin_validation)
