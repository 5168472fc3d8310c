# Target helpers shared by every folder.
#
# Source files follow one naming rule, so a folder's CMakeLists only names its folder:
#   foo.cpp            portable code
#   foo_posix.cpp      built only for POSIX (normally under a posix/ folder)
#   foo_win32.cpp      built only for Windows (normally under a win32/ folder)
#   foo_test.cpp       unit tests, linked into the folder's test executable
#   main.cpp           a program's entry, never part of a library

if(TV_SANITIZE)
  add_compile_options(-fsanitize=${TV_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TV_SANITIZE})
endif()
# A fuzz build instruments every target for coverage, so that libFuzzer is guided by the libraries
# it exercises and not only by the fuzz target's own file.
if(TV_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Warnings are errors for our own code only.
function(tv_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 /WX)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                           -Wno-sign-conversion -Werror)
  endif()
  # GCC 12 at -O2 and above reports -Wrestrict inside libstdc++'s inlined string concatenation
  # ("x" + std::string(...), GCC bug 105329); the warning is false there, so only this compiler
  # version is told to drop it.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()

# _tv_glob_for_platform(<out-var> <glob> <dir>...): files of the folders matching <glob> whose
# platform suffix (_posix or _win32, before an optional _test) fits this build.
function(_tv_glob_for_platform out glob)
  set(result "")
  foreach(dir IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/${glob})
    foreach(file IN LISTS found)
      get_filename_component(name ${file} NAME_WE)
      string(REGEX REPLACE "_test$" "" stem ${name})
      if((stem MATCHES "_posix$" AND WIN32) OR (stem MATCHES "_win32$" AND NOT WIN32))
        continue()
      endif()
      list(APPEND result ${file})
    endforeach()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# tv_collect_sources(<out-var> <dir>...): library sources of the given folders for this platform.
function(tv_collect_sources out)
  _tv_glob_for_platform(files "*.cpp" ${ARGN})
  list(FILTER files EXCLUDE REGEX "(_test|/main)\\.cpp$")
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# tv_collect_tests(<out-var> <dir>...): unit-test sources of the given folders for this platform.
function(tv_collect_tests out)
  _tv_glob_for_platform(files "*_test.cpp" ${ARGN})
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# tv_test_executable(<name> SOURCES ... LIBS ...): a GoogleTest executable registered with ctest.
function(tv_test_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT TV_BUILD_TESTS OR NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  tv_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} platform_test_support GTest::gmock
                        GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE TV_SHARED_DIR="${TV_SHARED_DIR}")
  if(WIN32)
    # Under Wine each test program runs whole, once (starting Wine per test case would cost more
    # than the tests): ctest runs it through CMAKE_CROSSCOMPILING_EMULATOR in the run's prefix.
    tv_windows_test(${name})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# Where a ctest run of the Windows build keeps its temporary Wine prefix and test CAs
# (tests/windows makes and removes them).
set(TV_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine-prefix")
set(TV_WINE_TEST_CA "${CMAKE_BINARY_DIR}/wine-test-ca")

# tv_windows_test(<target>): registers a Windows test program with ctest, run under Wine in the
# temporary prefix of the run. The programs find the test CAs through TV_TEST_CA_DIR (trusted by
# the prefix) and TV_UNTRUSTED_CA_DIR, as paths on Wine's drive Z: (the build machine's root).
function(tv_windows_test target)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    return()  # built only: nothing here runs Windows programs
  endif()
  add_test(NAME ${target} COMMAND ${target})
  set_tests_properties(${target} PROPERTIES
      TIMEOUT 900
      FIXTURES_REQUIRED wine_prefix
      ENVIRONMENT "TV_WINE_PREFIX=${TV_WINE_PREFIX};TV_TEST_CA_DIR=Z:${TV_WINE_TEST_CA}/trusted;TV_UNTRUSTED_CA_DIR=Z:${TV_WINE_TEST_CA}/untrusted")
endfunction()

# tv_library(<name> DIRS <dir>... [LIBS <lib>...] [DEFINITIONS <definition>...]): a static library
# of the folders' sources for this platform, on top of platform and LIBS (both public), with its
# private compile DEFINITIONS. A library whose folders hold no sources yet is an interface library
# that only passes platform and LIBS on.
function(tv_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;LIBS;DEFINITIONS" ${ARGN})
  tv_collect_sources(sources ${ARG_DIRS})
  if(NOT sources)
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE platform ${ARG_LIBS})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC platform ${ARG_LIBS})
  if(ARG_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  endif()
  tv_warnings(${name})
endfunction()

# tv_program(<name> OUTPUT_NAME <file name> DIRS <dir>... [LIBS <lib>...]
#            [DEFINITIONS <definition>...] [TEST_LIBS <lib>...]): one of the two programs, from the
# folder that calls it. <name>_core is the library of the folders' sources (tv_library), <name>
# the Windows GUI executable made from main.cpp when it exists, and <name>_tests the unit tests
# of the folders and of the calling folder. The executable's file is named OUTPUT_NAME (plus the
# platform's suffix), because the program names its log and settings files after its own stem.
function(tv_program name)
  cmake_parse_arguments(ARG "" "OUTPUT_NAME" "DIRS;LIBS;DEFINITIONS;TEST_LIBS" ${ARGN})
  tv_library(${name}_core DIRS ${ARG_DIRS} LIBS ${ARG_LIBS} DEFINITIONS ${ARG_DEFINITIONS})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
    add_executable(${name} WIN32 main.cpp)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT_NAME})
    target_link_libraries(${name} PRIVATE ${name}_core)
    tv_warnings(${name})
  endif()
  tv_collect_tests(tests ${ARG_DIRS} ${CMAKE_CURRENT_SOURCE_DIR})
  tv_test_executable(${name}_tests SOURCES ${tests} LIBS ${name}_core ${ARG_TEST_LIBS})
endfunction()
