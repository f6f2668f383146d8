# The CMake toolchain for cross-building for 64-bit Windows with MinGW-w64 (scripts/windows).
# MARLOW_WINDOWS_DEPS names the folder where scripts/windows put SQLite, GoogleTest and toml++
# built or copied for Windows; nothing is searched for in the machine's own folders.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
# try_compile's projects read this file anew: they need the folder too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MARLOW_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${MARLOW_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Statically linked, the C++ runtime and the threads library included: the programs need
# nothing but Windows itself.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
# Programs built here run under Wine on this machine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
