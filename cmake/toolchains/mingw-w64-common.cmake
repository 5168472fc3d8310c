# What both MinGW-w64 toolchain files share; they set CMAKE_SYSTEM_PROCESSOR and TV_MINGW_TRIPLET
# first. The posix-threads compilers are needed by std::thread, std::mutex and
# std::condition_variable.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${TV_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TV_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TV_MINGW_TRIPLET}-windres)

# Both programs run on every Windows from Windows 7 SP1 on: the headers declare nothing newer, so
# a newer function is reached only through GetProcAddress with a fallback, and
# scripts/check-windows-program.sh holds each program's imports to its list.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0601 -DWINVER=0x0601")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0601 -DWINVER=0x0601")

# Headers and libraries come from the MinGW-w64 tree only, never from the build machine's /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${TV_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every program carries its runtime (libgcc, libstdc++, winpthread): no MinGW DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Release programs ship without their symbol tables.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
