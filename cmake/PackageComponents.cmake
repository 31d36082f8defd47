# Read by CPack for each generator: the Debian package holds the program and
# the Debian files in place of the plain ones.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL Program DebianDocs)
endif()
