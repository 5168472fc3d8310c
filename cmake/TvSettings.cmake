# Build-time settings. Programs take their defaults from here; an override may come only from a
# settings file beside the executable (never from the environment or the user's profile).

# X25519 public key that sealed log values are encrypted to. The default is the test key whose
# secret half lives in the tests; release builds pass the product's key.
set(TV_TEST_SEALING_PUBLIC_KEY "334d9aa78a5b78269c0b26a6ad9fba8ade7fc3ffd3450ed767200110eca2c171")
set(BOOTRELAY_SEALING_PUBLIC_KEY "${TV_TEST_SEALING_PUBLIC_KEY}"
    CACHE STRING "Sealing public key, 64 hex digits")
if(NOT BOOTRELAY_SEALING_PUBLIC_KEY MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "BOOTRELAY_SEALING_PUBLIC_KEY must be hexadecimal")
endif()
string(LENGTH "${BOOTRELAY_SEALING_PUBLIC_KEY}" _tv_key_length)
if(NOT _tv_key_length EQUAL 64)
  message(FATAL_ERROR "BOOTRELAY_SEALING_PUBLIC_KEY must be 64 hex digits")
endif()
string(TOLOWER "${BOOTRELAY_SEALING_PUBLIC_KEY}" _tv_key_lower)
if(_tv_key_lower STREQUAL TV_TEST_SEALING_PUBLIC_KEY)
  set(BOOTRELAY_SEALING_KEY_IS_TEST 1)
else()
  set(BOOTRELAY_SEALING_KEY_IS_TEST 0)
endif()

# A deliverable build (the presets that make what is shipped set TV_DELIVERABLE) must seal to the
# product's key: the test key's secret half is in this repository, so a log sealed to it hides
# nothing. `trl keygen` makes a key pair and prints the public key in the form this takes.
option(TV_DELIVERABLE "This build makes the programs that are shipped" OFF)
option(TV_ALLOW_TEST_SEALING_KEY_IN_DELIVERABLE
       "Let a deliverable build seal to the test key, whose secret is public (never for shipping)"
       OFF)
if(TV_DELIVERABLE AND BOOTRELAY_SEALING_KEY_IS_TEST)
  if(NOT TV_ALLOW_TEST_SEALING_KEY_IN_DELIVERABLE)
    message(FATAL_ERROR
            "This is a deliverable build and BOOTRELAY_SEALING_PUBLIC_KEY is the test key, whose "
            "secret half is in the repository. Pass the product's key "
            "(-DBOOTRELAY_SEALING_PUBLIC_KEY=<64 hex digits>, made with `trl keygen`), or, for a "
            "build that is never shipped, -DTV_ALLOW_TEST_SEALING_KEY_IN_DELIVERABLE=ON.")
  endif()
  message(WARNING "TV_ALLOW_TEST_SEALING_KEY_IN_DELIVERABLE: this deliverable build seals its "
                  "log values to the TEST key; anyone can open them. Never ship it.")
endif()

# The minisign public keys ("RW...", 56 characters; at most four, separated by ',') that sign the
# update lists of releases, and the lowest release counter this build installs. Without keys the
# lists are taken unsigned, as before; a settings file's update_keys replaces these keys.
# `mkupdate keygen` makes a key pair and prints its public key.
set(BOOTRELAY_UPDATE_KEYS "" CACHE STRING "Minisign public keys that sign update lists, ','-separated")
set(BOOTRELAY_UPDATE_MIN_COUNTER "1" CACHE STRING "The lowest release counter Bootrelay installs")
if(NOT BOOTRELAY_UPDATE_KEYS STREQUAL "")
  string(REPLACE "," ";" _tv_update_keys "${BOOTRELAY_UPDATE_KEYS}")
  list(LENGTH _tv_update_keys _tv_update_key_count)
  list(REMOVE_DUPLICATES _tv_update_keys)
  list(LENGTH _tv_update_keys _tv_unique_key_count)
  if(_tv_update_key_count GREATER 4 OR NOT _tv_unique_key_count EQUAL _tv_update_key_count)
    message(FATAL_ERROR "BOOTRELAY_UPDATE_KEYS names 1 to 4 different keys")
  endif()
  foreach(_tv_key IN LISTS _tv_update_keys)
    string(LENGTH "${_tv_key}" _tv_key_length)
    if(NOT _tv_key MATCHES "^RW[Q-T][A-Za-z0-9+/]+$" OR NOT _tv_key_length EQUAL 56)
      message(FATAL_ERROR "BOOTRELAY_UPDATE_KEYS: \"${_tv_key}\" is not a minisign public key")
    endif()
  endforeach()
endif()
string(LENGTH "${BOOTRELAY_UPDATE_MIN_COUNTER}" _tv_counter_length)
if(NOT BOOTRELAY_UPDATE_MIN_COUNTER MATCHES "^[1-9][0-9]*$" OR _tv_counter_length GREATER 18)
  message(FATAL_ERROR "BOOTRELAY_UPDATE_MIN_COUNTER must be a number of 1 to 18 digits, not 0")
endif()

# Reference data shared beside the repository (tests read it; it never enters the repo).
get_filename_component(_tv_default_shared "${CMAKE_SOURCE_DIR}/../shared" ABSOLUTE)
set(TV_SHARED_DIR "${_tv_default_shared}" CACHE PATH "Folder with testdata/ and notes/")
# Only a build with tests or benchmarks reads it, so only such a build warns about it.
if((TV_BUILD_TESTS OR TV_BUILD_BENCH) AND NOT IS_DIRECTORY "${TV_SHARED_DIR}/testdata")
  message(WARNING "TV_SHARED_DIR (${TV_SHARED_DIR}) holds no testdata/: the tests that need the "
                  "shared test vectors will fail. Configure with -DTV_SHARED_DIR=<folder>.")
endif()

# The product server and the extra CA that programs trust besides the system's roots. A settings
# file beside the executable may override them (platform/settings.h).
set(TV_SERVER_HOST "update.torvane.invalid" CACHE STRING "Product server host name")
set(TV_SERVER_PORT "443" CACHE STRING "Product server port")
set(TV_EXTRA_CA_FILE "" CACHE FILEPATH "PEM file of CA certificates trusted besides the system's roots")
if(NOT TV_SERVER_PORT MATCHES "^[0-9]+$" OR TV_SERVER_PORT LESS 1 OR TV_SERVER_PORT GREATER 65535)
  message(FATAL_ERROR "TV_SERVER_PORT must be a port number 1-65535")
endif()
if(NOT TV_SERVER_HOST MATCHES "^[A-Za-z0-9.-]+$")
  message(FATAL_ERROR "TV_SERVER_HOST must be a host name")
endif()

# The source revision a build was made from ("git describe", "-dirty" with uncommitted changes;
# "unknown" outside a git checkout), for the programs' --version. Read when CMake configures, and
# configured again whenever HEAD moves.
execute_process(COMMAND git describe --always --dirty --abbrev=12
                WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                OUTPUT_VARIABLE TV_SOURCE_REVISION OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET RESULT_VARIABLE _tv_describe_result)
if(NOT _tv_describe_result EQUAL 0 OR TV_SOURCE_REVISION STREQUAL "")
  set(TV_SOURCE_REVISION "unknown")
else()
  execute_process(COMMAND git rev-parse --absolute-git-dir
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE _tv_git_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(EXISTS "${_tv_git_dir}/logs/HEAD")
    set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 "${_tv_git_dir}/logs/HEAD")
  endif()
endif()
