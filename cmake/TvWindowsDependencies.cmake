# Third-party libraries of the Windows build, made from Debian's sources with the cross compiler
# and kept in the build folder (_deps/), so only the first configure of a build folder pays for
# them. The Linux-only libraries (libcurl, OpenSSL, cpp-httplib, spdlog, Google Benchmark) have no
# place here: the Windows programs use WinHTTP and CNG instead.

if(NOT TV_MINGW_TRIPLET)
  message(FATAL_ERROR "The Windows build needs a MinGW-w64 toolchain file (cmake/toolchains/)")
endif()

# Runs scripts/<script> TRIPLET <prefix> unless <prefix>/<made> exists (once per build folder).
function(_tv_build_windows_library what script prefix made)
  if(EXISTS "${prefix}/${made}")
    return()
  endif()
  message(STATUS "Building ${what} for ${TV_MINGW_TRIPLET} (once per build folder)")
  execute_process(
      COMMAND bash "${CMAKE_SOURCE_DIR}/scripts/${script}" "${TV_MINGW_TRIPLET}" "${prefix}"
      RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} for ${TV_MINGW_TRIPLET} could not be built")
  endif()
endfunction()

# libsodium: a static library from Debian's source package (scripts/build-libsodium-windows.sh).
# The target keeps the name pkg-config gives it on Linux, so the CMakeLists name one target.
set(TV_SODIUM_PREFIX "${CMAKE_BINARY_DIR}/_deps/libsodium" CACHE PATH
    "Where the Windows build of libsodium is made and kept")
_tv_build_windows_library(libsodium build-libsodium-windows.sh "${TV_SODIUM_PREFIX}"
                          lib/libsodium.a)
add_library(PkgConfig::SODIUM STATIC IMPORTED)
set_target_properties(PkgConfig::SODIUM PROPERTIES
    IMPORTED_LOCATION "${TV_SODIUM_PREFIX}/lib/libsodium.a"
    INTERFACE_INCLUDE_DIRECTORIES "${TV_SODIUM_PREFIX}/include"
    # Without it the headers declare every function as imported from a DLL.
    INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC
    INTERFACE_LINK_LIBRARIES advapi32)  # RtlGenRandom

# The tests' loopback HTTPS servers run inside the Windows test programs: cpp-httplib (the
# header-only form of Debian's source package) over OpenSSL built from Debian's source
# (scripts/build-openssl-windows.sh). Only the tests link them.
if(TV_BUILD_TESTS)
  set(TV_OPENSSL_PREFIX "${CMAKE_BINARY_DIR}/_deps/openssl" CACHE PATH
      "Where the Windows build of OpenSSL for the tests is made and kept")
  _tv_build_windows_library(OpenSSL build-openssl-windows.sh "${TV_OPENSSL_PREFIX}" lib/libssl.a)
  add_library(OpenSSL::Crypto STATIC IMPORTED)
  set_target_properties(OpenSSL::Crypto PROPERTIES
      IMPORTED_LOCATION "${TV_OPENSSL_PREFIX}/lib/libcrypto.a"
      INTERFACE_INCLUDE_DIRECTORIES "${TV_OPENSSL_PREFIX}/include"
      INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;user32;advapi32")
  add_library(OpenSSL::SSL STATIC IMPORTED)
  set_target_properties(OpenSSL::SSL PROPERTIES
      IMPORTED_LOCATION "${TV_OPENSSL_PREFIX}/lib/libssl.a"
      INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

  set(TV_HTTPLIB_SOURCE "${CMAKE_BINARY_DIR}/_deps/cpp-httplib" CACHE PATH
      "Debian's cpp-httplib source, for its header-only httplib.h")
  if(NOT EXISTS "${TV_HTTPLIB_SOURCE}/httplib.h")
    file(REMOVE_RECURSE "${TV_HTTPLIB_SOURCE}")
    execute_process(
        COMMAND bash "${CMAKE_SOURCE_DIR}/scripts/debian-source.sh" cpp-httplib
                "${TV_HTTPLIB_SOURCE}"
        RESULT_VARIABLE _tv_httplib_result)
    if(NOT _tv_httplib_result EQUAL 0 OR NOT EXISTS "${TV_HTTPLIB_SOURCE}/httplib.h")
      message(FATAL_ERROR "cpp-httplib's source could not be unpacked")
    endif()
  endif()
  add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
  set_target_properties(PkgConfig::HTTPLIB PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES "${TV_HTTPLIB_SOURCE}"
      INTERFACE_COMPILE_DEFINITIONS "CPPHTTPLIB_OPENSSL_SUPPORT"
      INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;ws2_32")

  # nlohmann-json is header-only: Debian's headers, copied into the build so that no folder of the
  # Linux system's own headers joins the cross compiler's include path.
  set(TV_NLOHMANN_INCLUDE "${CMAKE_BINARY_DIR}/_deps/nlohmann-json/include")
  if(NOT EXISTS "${TV_NLOHMANN_INCLUDE}/nlohmann/json.hpp")
    if(NOT EXISTS "/usr/include/nlohmann/json.hpp")
      message(FATAL_ERROR "No nlohmann/json.hpp in /usr/include (package nlohmann-json3-dev)")
    endif()
    file(COPY "/usr/include/nlohmann" DESTINATION "${TV_NLOHMANN_INCLUDE}")
  endif()
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES "${TV_NLOHMANN_INCLUDE}")
endif()

# GoogleTest from Debian's source (the googletest package's /usr/src/googletest), built with the
# cross compiler as part of this build.
if(TV_BUILD_TESTS)
  set(TV_GOOGLETEST_SOURCE "/usr/src/googletest" CACHE PATH "GoogleTest's source folder")
  if(NOT EXISTS "${TV_GOOGLETEST_SOURCE}/CMakeLists.txt")
    message(FATAL_ERROR "No GoogleTest source in ${TV_GOOGLETEST_SOURCE} (package googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory("${TV_GOOGLETEST_SOURCE}" "${CMAKE_BINARY_DIR}/_deps/googletest"
                   EXCLUDE_FROM_ALL SYSTEM)
endif()
