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

# Warnings are errors for our own code only.
function(tv_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 /WX)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                           -Wno-sign-conversion -Werror)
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
  # GCC 12 at -O2 and above reports -Wrestrict inside libstdc++'s inlined string concatenation
  # ("x" + std::to_string(n), GCC bug 105329), an idiom tests use to build names; it is false.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${name} PRIVATE -Wno-restrict)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE TV_SHARED_DIR="${TV_SHARED_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
