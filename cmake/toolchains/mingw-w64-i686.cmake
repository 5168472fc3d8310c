# Cross-compiles for Windows (i686) with MinGW-w64. Used by the windows-i686 preset.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(TV_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
