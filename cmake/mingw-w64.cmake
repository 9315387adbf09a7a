# Cross-compiling for 64-bit Windows with MinGW-w64 (Debian's g++-mingw-w64-x86-64).
# The program is built with the compiler's default thread model, which needs no thread library;
# -DQUODCONV_MINGW_THREADS=posix takes the posix one, whose std::mutex GoogleTest needs, for the
# Windows unit tests.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUODCONV_MINGW_THREADS)
set(quodconv_mingw_suffix "")
if(QUODCONV_MINGW_THREADS)
  set(quodconv_mingw_suffix -${QUODCONV_MINGW_THREADS})
endif()
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc${quodconv_mingw_suffix})
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++${quodconv_mingw_suffix})
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
