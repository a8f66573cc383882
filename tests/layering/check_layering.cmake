# Checks that every file of a module includes only headers of its own module and of the modules
# it declares, directly or through them, and no module-internal header of another module. Run as
#   cmake -DSOURCE_DIR=<tree> -DTABLE=<file> [-DINTERNAL=<file>] -P check_layering.cmake
# where <tree>/src/<module>/ holds each module and TABLE has one line per module,
# "<module>:<declared module> <declared module> ...". INTERNAL lists the module-internal
# headers, one path from src/ a line ("http/loop.h"; "#" starts a comment): only files of the
# header's own module may include one, and a listed header that does not exist fails the check
# too, so that a renamed header cannot drop out of the list unnoticed. Fails listing every
# offending line.
#
# An include is resolved as the compiler resolves it: a quoted path first beside the including
# file, then from src/; an angle-bracket path from src/. So "../client/client.h" counts as
# much as "client/client.h". An include whose target is not a literal path (a macro) fails too,
# as it cannot be checked.
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR OR NOT TABLE)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<tree> -DTABLE=<file> -P check_layering.cmake")
endif()
file(REAL_PATH "${SOURCE_DIR}/src" src)

# Declared dependencies, then their closure: what a module may include.
file(STRINGS "${TABLE}" rows)
set(modules "")
foreach(row IN LISTS rows)
  if(NOT row MATCHES "^([a-z0-9_]+):(.*)$")
    message(FATAL_ERROR "${TABLE}: malformed line: ${row}")
  endif()
  set(m ${CMAKE_MATCH_1})
  string(REGEX MATCHALL "[a-z0-9_]+" deps_${m} "${CMAKE_MATCH_2}")
  list(APPEND modules ${m})
endforeach()
foreach(m IN LISTS modules)
  set(allowed_${m} ${m})
  set(todo ${deps_${m}})
  while(todo)
    list(POP_FRONT todo d)
    if(NOT d IN_LIST allowed_${m})
      list(APPEND allowed_${m} ${d})
      list(APPEND todo ${deps_${d}})
    endif()
  endwhile()
endforeach()

set(failures "")

# Module-internal headers, by their real path.
set(internal "")
if(INTERNAL)
  file(STRINGS "${INTERNAL}" entries)
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE "#.*" "" entry "${entry}")
    string(STRIP "${entry}" entry)
    if(entry STREQUAL "")
      continue()
    endif()
    if(NOT EXISTS "${src}/${entry}" OR IS_DIRECTORY "${src}/${entry}")
      string(APPEND failures
        "\n  ${entry}: listed as module-internal in ${INTERNAL} but not found")
      continue()
    endif()
    file(REAL_PATH "${src}/${entry}" path)
    list(APPEND internal "${path}")
  endforeach()
endif()

file(GLOB dirs LIST_DIRECTORIES true "${src}/*")
foreach(dir IN LISTS dirs)
  if(NOT IS_DIRECTORY "${dir}")
    continue()
  endif()
  get_filename_component(m "${dir}" NAME)
  if(NOT m IN_LIST modules)
    string(APPEND failures "\n  src/${m}/: a folder that is no module of the table")
    continue()
  endif()
  file(GLOB_RECURSE files "${dir}/*.h" "${dir}/*.hpp" "${dir}/*.cpp" "${dir}/*.cc" "${dir}/*.inc")
  foreach(file IN LISTS files)
    file(RELATIVE_PATH shown "${src}/.." "${file}")
    get_filename_component(here "${file}" DIRECTORY)
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include")
    foreach(line IN LISTS lines)
      if(line MATCHES "^[ \t]*#[ \t]*include(_next)?[ \t]*\"([^\"]+)\"")
        set(candidates "${here}/${CMAKE_MATCH_2}" "${src}/${CMAKE_MATCH_2}")
      elseif(line MATCHES "^[ \t]*#[ \t]*include(_next)?[ \t]*<([^>]+)>")
        set(candidates "${src}/${CMAKE_MATCH_2}")
      else()
        string(APPEND failures "\n  ${shown}: ${line}: not a literal path")
        continue()
      endif()
      foreach(c IN LISTS candidates)
        if(EXISTS "${c}" AND NOT IS_DIRECTORY "${c}")
          file(REAL_PATH "${c}" target)
          string(FIND "${target}" "${src}/" at)
          if(at EQUAL 0)
            string(LENGTH "${src}/" skip)
            string(SUBSTRING "${target}" ${skip} -1 inside)
            string(REGEX REPLACE "/.*" "" owner "${inside}")
            if(NOT owner IN_LIST allowed_${m})
              string(REPLACE ";" " " declared "${deps_${m}}")
              string(APPEND failures
                "\n  ${shown}: ${line}: ${m} does not declare ${owner} (declares: ${declared})")
            elseif(NOT owner STREQUAL m AND target IN_LIST internal)
              string(APPEND failures
                "\n  ${shown}: ${line}: ${inside} is internal to ${owner}")
            endif()
          endif()
          break()
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR
    "layering: includes across undeclared module edges or into another module's internals:${failures}")
endif()
message(STATUS "layering: every include follows the declared module edges and module boundaries")
