# Cross-compiles for Windows (x86_64) with MinGW-w64. Used by the windows-x86_64 preset.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TV_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
