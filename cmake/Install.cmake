# What `cmake --install` puts where. On POSIX: bin/gorvale,
# share/man/man1/gorvale.1 and share/doc/gorvale/ (the README, the licence,
# the third-party notices and the sample map). On Windows one folder:
# Gorvale.exe, README.txt (the user's guide, doc/README.txt.in), LICENSE.txt
# and THIRD-PARTY-NOTICES.txt with CR LF line ends, and examples/sample.map.
#
# The web page (build/web/gorvale.html of the web preset) goes in beside the
# program when GORVALE_WEB_PAGE names it, as the release presets do: into the
# zip's folder, and into share/gorvale/ on POSIX.
#
# Components: Program is in every package; PlainDocs is what the tarball and a
# plain install add. The Debian package has its own in its place (DebianDocs,
# cmake/Packaging.cmake).

set(GORVALE_DOC_DIR share/doc/gorvale)
set(GORVALE_WEB_PAGE "" CACHE FILEPATH "The built web page to install beside the program")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/doc/README.txt.in)

if(WIN32)
  install(TARGETS Gorvale RUNTIME DESTINATION . COMPONENT Program)
  # Text files with CR LF line ends, which every Notepad shows as lines: the
  # user's guide in plain text, with the version filled in, and the licence.
  foreach(pair doc/README.txt.in:README.txt LICENSE:LICENSE.txt)
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 source)
    list(GET pair 1 target)
    file(READ ${PROJECT_SOURCE_DIR}/${source} text)
    string(CONFIGURE "${text}" text @ONLY)
    string(REPLACE "\n" "\r\n" text "${text}")
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/${target} CONTENT "@text@" @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/${target} DESTINATION . COMPONENT Program)
  endforeach()
  # The notices, made by cmake/ThirdParty.cmake, in CR LF lines too.
  file(READ ${GORVALE_NOTICES_FILE} text)
  string(REPLACE "\n" "\r\n" text "${text}")
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/THIRD-PARTY-NOTICES.txt CONTENT "@text@" @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/THIRD-PARTY-NOTICES.txt DESTINATION . COMPONENT Program)
  install(FILES examples/sample.map DESTINATION examples COMPONENT Program)
  if(GORVALE_WEB_PAGE)
    install(FILES ${GORVALE_WEB_PAGE} DESTINATION . COMPONENT Program)
  endif()
  return()
endif()

# The man page with the project's version filled in.
set(GORVALE_MAN_PAGE ${PROJECT_BINARY_DIR}/gorvale.1)
configure_file(doc/gorvale.1.in ${GORVALE_MAN_PAGE} @ONLY)

install(TARGETS Gorvale RUNTIME DESTINATION bin COMPONENT Program)
install(FILES README.md ${GORVALE_NOTICES_FILE} DESTINATION ${GORVALE_DOC_DIR} COMPONENT Program)
install(FILES examples/sample.map DESTINATION ${GORVALE_DOC_DIR}/examples COMPONENT Program)
if(GORVALE_WEB_PAGE)
  install(FILES ${GORVALE_WEB_PAGE} DESTINATION share/gorvale COMPONENT Program)
endif()

install(FILES ${GORVALE_MAN_PAGE} DESTINATION share/man/man1 COMPONENT PlainDocs)
install(FILES LICENSE DESTINATION ${GORVALE_DOC_DIR} COMPONENT PlainDocs)
