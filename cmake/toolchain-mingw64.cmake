# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (package
# g++-mingw-w64-x86-64-posix): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake
# The POSIX thread model is the one whose libstdc++ has std::thread and
# std::mutex; the win32 variant of GCC 12 lacks them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triple x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${_triple}-gcc-posix ${_triple}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${_triple}-g++-posix ${_triple}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${_triple}-windres REQUIRED)

# Libraries and headers come from the mingw sysroot, the prefix of the
# libraries that scripts/windows-libs.sh builds (WVL_WINDOWS_LIBS) and the
# prefixes the caller adds (-DCMAKE_FIND_ROOT_PATH=...), never from the Linux
# host. Passed on to the compiler checks, which read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES WVL_WINDOWS_LIBS)
if(WVL_WINDOWS_LIBS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${WVL_WINDOWS_LIBS})
  list(APPEND CMAKE_PREFIX_PATH ${WVL_WINDOWS_LIBS})
endif()
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${_triple})
# pkg-config reads the Windows prefix alone, never the host's .pc files.
if(WVL_WINDOWS_LIBS)
  set(ENV{PKG_CONFIG_LIBDIR} ${WVL_WINDOWS_LIBS}/lib/pkgconfig)
else()
  set(ENV{PKG_CONFIG_LIBDIR} /usr/${_triple}/lib/pkgconfig)
endif()
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The GCC runtime (libstdc++, libgcc, winpthread) is linked in, so the
# programs start on a machine with no mingw DLLs. Not where Qt's DLLs are
# used (WVL_WINDOWS_LIBS): they load the runtime's DLLs, and the programs
# share that one copy with them.
if(NOT WVL_WINDOWS_LIBS)
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
endif()
