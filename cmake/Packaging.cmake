# Packages made with CPack: a Debian package from a native build, a zip from
# the Windows cross build. A workflow preset runs the presets of one
# configure preset only, so CMakePresets.json has one workflow per platform:
# package (native) and package-win32. The native build of the package preset
# runs the package-win32 workflow as a step of its own (TICFIX_PACKAGE_WIN32),
# so that `cmake --workflow --preset package` makes both packages and
# collects them in build/packages.

set(TICFIX_PACKAGE_DIR "" CACHE PATH
    "Directory the finished packages are copied to (empty: they stay in the build tree)")
set(TICFIX_MAINTAINER "The ticfix authors <ticfix@example.org>" CACHE STRING
    "Maintainer named in the Debian package and its changelog")
option(TICFIX_PACKAGE_WIN32
       "Make the Windows zip in this build too, through the package-win32 workflow" OFF)

# A tool the packages are made with is looked for when the build is
# configured, so that a missing one is named with its Debian package at once
# instead of failing a step of the build. (The leading space keeps CMake from
# wrapping the message: it stays one line.)
function(ticfix_need_program program package)
  string(MAKE_C_IDENTIFIER "TICFIX_PROGRAM_${program}" variable)
  find_program(${variable} ${program})
  if(NOT ${variable})
    message(FATAL_ERROR " ${program} not found; it comes with the Debian package ${package}: sudo apt-get install ${package}")
  endif()
endfunction()

set(CPACK_PACKAGE_NAME ticfix)
set(CPACK_PACKAGE_VENDOR "The ticfix authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "cut overlong lines in .tic text files")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
# Only the packages: no source package beside them.
set(CPACK_SOURCE_GENERATOR "")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ticfix-${PROJECT_VERSION}-win32)
  # Windows' "Extract all" makes a folder named after the zip already.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TICFIX_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # A static program needs no shared library; a dynamic one gets its
  # dependencies from dpkg-shlibdeps (package dpkg-dev).
  if(TICFIX_STATIC)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
    set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/CPackDebOptions.cmake)
  else()
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  endif()
  if(TICFIX_DEB)
    # CPack names the architecture as dpkg does, and finds the shared
    # libraries with file and dpkg-shlibdeps.
    ticfix_need_program(dpkg dpkg)
    if(CPACK_DEBIAN_PACKAGE_SHLIBDEPS)
      ticfix_need_program(file file)
      ticfix_need_program(dpkg-shlibdeps dpkg-dev)
    endif()
  endif()
  # CPack puts the summary above this, indents it and marks empty lines.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[
ticfix repairs .tic text files whose lines have grown too long. Started in
a directory, it cuts every line of its .tic files that is longer than 254
bytes to its first 254 bytes, and rewrites only the files in which it cut
something, dropping their empty lines and ending their last line. Lines are
ended by CR LF; no character set is assumed.

A file is replaced through a complete, synced temporary copy, so that it is
either as it was or completely repaired. ticfix takes no options and reports
each file on standard output.]=])
endif()

if(TICFIX_PACKAGE_DIR)
  # CPack hands every CPACK_ variable to its scripts.
  set(CPACK_TICFIX_PACKAGE_DIR "${TICFIX_PACKAGE_DIR}")
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/CollectPackages.cmake)
endif()

include(CPack)

if(TICFIX_PACKAGE_WIN32)
  # The compilers that cmake/i686-w64-mingw32.cmake names.
  ticfix_need_program(i686-w64-mingw32-g++-posix g++-mingw-w64-i686)
  ticfix_need_program(i686-w64-mingw32-windres binutils-mingw-w64-i686)
  # The Windows build is a build of its own with its own jobs, outside
  # the job server of this one.
  add_custom_target(package_win32 ALL
    COMMAND ${CMAKE_COMMAND} -E env --unset=MAKEFLAGS --unset=MFLAGS --unset=MAKELEVEL
            ${CMAKE_COMMAND} --workflow --preset package-win32
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    COMMENT "Windows zip: cmake --workflow --preset package-win32"
    USES_TERMINAL
    VERBATIM)
endif()
