# Compiler settings shared by every target: link zavrin_settings.
add_library(zavrin_settings INTERFACE)
target_compile_options(zavrin_settings INTERFACE -Wall -Wextra)
target_include_directories(zavrin_settings INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(zavrin_settings INTERFACE
  ZAVRIN_VERSION="${PROJECT_VERSION}"
  $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>)
# Hardening as Debian's dpkg-buildflags gives it (stack protector, format checks, fortified
# libc calls, RELRO), with immediate binding (full RELRO) and every executable built as PIE,
# so that its image is placed at a random address. _FORTIFY_SOURCE needs optimisation and is
# left out of the sanitizer builds, whose checks it would partly bypass.
include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
target_compile_options(zavrin_settings INTERFACE
  -fstack-protector-strong -Wformat -Werror=format-security)
if(NOT ZAVRIN_SANITIZE AND NOT ZAVRIN_TSAN AND NOT ZAVRIN_LIBFUZZER)
  target_compile_definitions(zavrin_settings INTERFACE $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
endif()
target_link_options(zavrin_settings INTERFACE LINKER:-z,relro LINKER:-z,now)
if(ZAVRIN_WERROR)
  target_compile_options(zavrin_settings INTERFACE -Werror)
  # GCC 12 at -O3 warns that std::string's insert at the front ("x" + s) may copy overlapping
  # bytes, a false alarm of that compiler's -Wrestrict; it stays a warning there.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(zavrin_settings INTERFACE -Wno-error=restrict)
  endif()
endif()
if(ZAVRIN_LIBFUZZER)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZAVRIN_LIBFUZZER needs clang: CXX=clang++ cmake ...")
  endif()
  # Coverage feedback from every module, not only the target's own file.
  target_compile_options(zavrin_settings INTERFACE -fsanitize=fuzzer-no-link)
  set(ZAVRIN_SANITIZE ON)
endif()
if(ZAVRIN_SANITIZE AND ZAVRIN_TSAN)
  message(FATAL_ERROR "ZAVRIN_SANITIZE and ZAVRIN_TSAN cannot be combined")
endif()
if(ZAVRIN_TSAN)
  target_compile_options(zavrin_settings INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(zavrin_settings INTERFACE -fsanitize=thread)
endif()
if(ZAVRIN_SANITIZE)
  target_compile_options(zavrin_settings INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(zavrin_settings INTERFACE -fsanitize=address,undefined)
endif()

# zavrin_add_test(name SOURCES ... LIBS ...): one GoogleTest binary run by ctest.
function(zavrin_add_test name)
  if(NOT ZAVRIN_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} zavrin_settings GTest::gtest GTest::gmock GTest::gtest_main)
  # Under the sanitizers, the unit tests skip the same few library leaks as the fuzz replays.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES ENVIRONMENT
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/fuzz/lsan.supp:print_suppressions=0")
endfunction()
