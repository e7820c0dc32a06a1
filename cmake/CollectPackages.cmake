# Run by CPack once the packages are made (CPACK_POST_BUILD_SCRIPTS): copies
# them from the build tree, where CPack also keeps its staging directories,
# to the one directory where the packages of every platform are collected.
# A package of the same kind from an earlier version is removed, so that the
# directory holds this version's packages only.
file(MAKE_DIRECTORY "${CPACK_TICFIX_PACKAGE_DIR}")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${package}" NAME)
  get_filename_component(extension "${package}" LAST_EXT)
  file(GLOB earlier "${CPACK_TICFIX_PACKAGE_DIR}/${CPACK_PACKAGE_NAME}[-_]*${extension}")
  if(earlier)
    file(REMOVE ${earlier})
  endif()
  file(COPY "${package}" DESTINATION "${CPACK_TICFIX_PACKAGE_DIR}")
  message(STATUS "Package: ${CPACK_TICFIX_PACKAGE_DIR}/${name}")
endforeach()
