# Cross-builds the 32-bit Windows console program with mingw-w64; the tests
# run under Wine.
# A missing cross compiler is named with its Debian package (the leading
# space keeps CMake from wrapping the message).
find_program(TICFIX_MINGW_CXX i686-w64-mingw32-g++-posix)
if(NOT TICFIX_MINGW_CXX)
  message(FATAL_ERROR " i686-w64-mingw32-g++-posix not found; it comes with the Debian package g++-mingw-w64-i686: sudo apt-get install g++-mingw-w64-i686")
endif()
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
