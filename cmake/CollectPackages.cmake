# Run by CPack once the packages are made (CPACK_POST_BUILD_SCRIPTS): copies
# them from the build tree, where CPack also keeps its staging directories,
# to the one directory where the packages of every platform are collected.
file(MAKE_DIRECTORY "${CPACK_TICFIX_PACKAGE_DIR}")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  file(COPY "${package}" DESTINATION "${CPACK_TICFIX_PACKAGE_DIR}")
  get_filename_component(name "${package}" NAME)
  message(STATUS "Package: ${CPACK_TICFIX_PACKAGE_DIR}/${name}")
endforeach()
