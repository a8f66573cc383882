# Every third-party library, found once here. scripts/install-deps installs them.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
# The http module hands every TLS connection one OpenSSL trust store built once
# (CURLOPT_SSL_CTX_FUNCTION), which only libcurl's OpenSSL build takes; the GnuTLS build parses
# the whole CA file and directory again for each connection. Debian installs one libcurl -dev
# flavour at a time and libetpan-dev requires the GnuTLS one, whose headers are the same: so
# link the OpenSSL build (package libcurl4) by its run-time name.
find_library(ZAVRIN_CURL_OPENSSL NAMES libcurl.so.4 REQUIRED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION "${ZAVRIN_CURL_OPENSSL}"
  IMPORTED_LOCATION_RELEASE "${ZAVRIN_CURL_OPENSSL}"
  IMPORTED_LOCATION_DEBUG "${ZAVRIN_CURL_OPENSSL}")
find_package(yaml-cpp REQUIRED)
# libfyaml checks a YAML text against the YAML 1.2 grammar before yaml-cpp builds its nodes.
pkg_check_modules(FYAML REQUIRED IMPORTED_TARGET libfyaml)
find_package(nlohmann_json 3 REQUIRED)
find_package(simdjson REQUIRED)
# The anti-forgery token page is read with libxml2's streaming HTML parser.
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
pkg_check_modules(OATH REQUIRED IMPORTED_TARGET liboath)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(LDNS REQUIRED IMPORTED_TARGET ldns)
pkg_check_modules(ETPAN REQUIRED IMPORTED_TARGET libetpan)
# Debian's libetpan.pc carries the link flags of its own package build, among them the gcc
# option file dpkg's no-pie-link, which would link our executable without PIE and so without a
# randomised image address. Its -z relro / -z now we set ourselves (Settings.cmake).
get_target_property(zavrin_etpan_link_options PkgConfig::ETPAN INTERFACE_LINK_OPTIONS)
if(zavrin_etpan_link_options)
  list(FILTER zavrin_etpan_link_options EXCLUDE REGEX "no-pie-link")
  set_target_properties(PkgConfig::ETPAN PROPERTIES INTERFACE_LINK_OPTIONS "${zavrin_etpan_link_options}")
endif()
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
# libcsv (the sandbox reads the bulk CSV with it) ships no pkg-config file.
find_library(ZAVRIN_CSV_LIBRARY NAMES csv REQUIRED)
find_path(ZAVRIN_CSV_INCLUDE NAMES csv.h REQUIRED)
add_library(ZAVRIN_CSV INTERFACE IMPORTED)
target_link_libraries(ZAVRIN_CSV INTERFACE ${ZAVRIN_CSV_LIBRARY})
target_include_directories(ZAVRIN_CSV INTERFACE ${ZAVRIN_CSV_INCLUDE})
# Debian builds cpp-httplib as a shared library; its .pc file carries the feature macros
# (CPPHTTPLIB_OPENSSL_SUPPORT ...) that the header must see to match that library.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
if(ZAVRIN_TESTS)
  find_package(GTest REQUIRED)
endif()
if(ZAVRIN_BENCH)
  find_package(benchmark REQUIRED)
endif()
