# Read by CPack before it makes the Debian package (CPACK_PROJECT_CONFIG_FILE).
# A static program depends on no other package, so the package names no
# dependency, which is right; CPack still says so in a line that reads like a
# fault ("CPACK_DEBIAN_PACKAGE_DEPENDS not set"). That one line is left out;
# every other message is passed on as it is.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_DEBIAN_PACKAGE_SHLIBDEPS)
  function(message)
    if(NOT ARGV1 MATCHES "^CPACK_DEBIAN_PACKAGE_DEPENDS not set")
      _message(${ARGV})
    endif()
  endfunction()
endif()
