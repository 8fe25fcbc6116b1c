# Cross build for Windows x86-64 with Debian's MinGW-w64 (posix thread model, which std::thread
# needs). Programs run under Wine through the emulator setting.
#
# QRP_WIN_DEPS (cache or environment) names the prefix of the cross-built libraries
# (windows/build-deps.sh); it is searched before MinGW's own folder.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
if(NOT QRP_WIN_DEPS AND DEFINED ENV{QRP_WIN_DEPS})
  set(QRP_WIN_DEPS $ENV{QRP_WIN_DEPS})
endif()
# try_compile projects read this file again and need the same search roots.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QRP_WIN_DEPS)
set(CMAKE_FIND_ROOT_PATH ${QRP_WIN_DEPS} /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
