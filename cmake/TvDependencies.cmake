# Third-party libraries. Linux: all from Debian's archive (scripts/setup.sh installs them).
# Windows (MinGW-w64 cross build): see TvWindowsDependencies.cmake.
find_package(Threads REQUIRED)

if(WIN32)
  include(TvWindowsDependencies)
  return()
endif()

find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
find_package(OpenSSL REQUIRED)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)  # devserver and its tests

if(TV_BUILD_TESTS OR TV_BUILD_BENCH)
  find_package(GTest REQUIRED)
endif()
if(TV_BUILD_TESTS)
  find_package(nlohmann_json 3 REQUIRED)  # tests parse the JSON the programs assemble as text
endif()
if(TV_BUILD_BENCH)
  find_package(benchmark REQUIRED)
  find_package(spdlog REQUIRED)
  find_package(ZLIB REQUIRED)
endif()
