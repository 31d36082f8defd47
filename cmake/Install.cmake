# What `cmake --install` puts where. On POSIX: bin/gorvale,
# share/man/man1/gorvale.1 and share/doc/gorvale/ (the users' README, the
# changelog, the licence, the third-party notices and the sample map). On
# Windows one folder: Gorvale.exe, README.txt (the man page rendered as plain
# text), LICENSE.txt and THIRD-PARTY-NOTICES.txt with CR LF line ends, and
# examples/sample.map.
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
  ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
  ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/doc/description.txt)

# The description paragraph, written once: the man page's first paragraph
# and the packages' description (cmake/Packaging.cmake) take it from here.
file(READ ${PROJECT_SOURCE_DIR}/doc/description.txt GORVALE_DESCRIPTION)
string(STRIP "${GORVALE_DESCRIPTION}" GORVALE_DESCRIPTION)

# The release date is that of the changelog's top entry, "## VERSION - DATE".
# A top entry of another version leaves the date as it is and is reported by
# scripts/check-documents.
file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md topEntry REGEX "^## " LIMIT_COUNT 1)
if(NOT topEntry MATCHES "^## ([0-9.]+) - ([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])$")
  message(FATAL_ERROR "CHANGELOG.md: the top entry is not \"## VERSION - YYYY-MM-DD\": ${topEntry}")
endif()
set(GORVALE_RELEASE_DATE ${CMAKE_MATCH_2})
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(WARNING "CHANGELOG.md: the top entry is ${CMAKE_MATCH_1}, not ${PROJECT_VERSION}")
endif()

# The README's recipes for many maps at once, which the man page shows too
# (the shell's in its own form, cmd's in the zip's): the lines of its blocks
# opening with "```sh many-maps" and "```bat many-maps", as roff text lines.
file(READ ${PROJECT_SOURCE_DIR}/README.md readme)
foreach(shell sh bat)
  string(FIND "${readme}" "\n```${shell} many-maps\n" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "README.md: no block \"```${shell} many-maps\" for the man page")
  endif()
  string(LENGTH "\n```${shell} many-maps\n" length)
  math(EXPR start "${start} + ${length}")
  string(SUBSTRING "${readme}" ${start} -1 recipe)
  string(FIND "${recipe}" "\n```\n" end)
  string(SUBSTRING "${recipe}" 0 ${end} recipe)
  # A backslash is roff's escape; a line may not open with a control
  # character.
  string(REPLACE "\\" "\\e" recipe "${recipe}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" recipe "${recipe}")
  string(TOUPPER ${shell} name)
  set(GORVALE_${name}_RECIPE "${recipe}")
endforeach()

# The README's Windows steps, which the zip's README.txt opens with: the text
# between its two marker lines, as roff.
include(${CMAKE_CURRENT_LIST_DIR}/MarkdownToRoff.cmake)
set(windowsStart "<!-- From here to the line \"windows end\", the zip's README.txt has this text too. -->\n")
set(windowsEnd "\n<!-- windows end -->\n")
string(FIND "${readme}" "${windowsStart}" start)
string(FIND "${readme}" "${windowsEnd}" end)
if(start EQUAL -1 OR end LESS start)
  message(FATAL_ERROR "README.md: no Windows steps between the lines of its two markers for the man page")
endif()
string(LENGTH "${windowsStart}" length)
math(EXPR start "${start} + ${length}")
math(EXPR length "${end} - ${start}")
string(SUBSTRING "${readme}" ${start} ${length} windowsSteps)
ConvertMarkdownToRoff("${windowsSteps}" GORVALE_WINDOWS_STEPS)

# The man page with the version, the date, the description, the recipes and
# the Windows steps filled in.
set(GORVALE_MAN_PAGE ${PROJECT_BINARY_DIR}/gorvale.1)
configure_file(doc/gorvale.1.in ${GORVALE_MAN_PAGE} @ONLY)

if(WIN32)
  install(TARGETS Gorvale RUNTIME DESTINATION . COMPONENT Program)
  # The zip carries no man page: its README.txt is the man page rendered as
  # plain ASCII text, without the overstrikes that stand for bold and
  # underline, in its zip form (the register ZP set to 1), which names the
  # zip's own files instead of the installed paths of the Linux packages.
  file(READ ${GORVALE_MAN_PAGE} manual)
  string(FIND "${manual}" "\n.nr ZP 0\n" zipRegister)
  if(zipRegister EQUAL -1)
    message(FATAL_ERROR "doc/gorvale.1.in: no line \".nr ZP 0\" to set for the zip")
  endif()
  string(REPLACE "\n.nr ZP 0\n" "\n.nr ZP 1\n" manual "${manual}")
  file(WRITE ${PROJECT_BINARY_DIR}/gorvale-zip.1 "${manual}")
  find_program(GORVALE_MANDOC mandoc REQUIRED)
  execute_process(COMMAND ${GORVALE_MANDOC} -T ascii -O width=72 ${PROJECT_BINARY_DIR}/gorvale-zip.1
    OUTPUT_VARIABLE manual COMMAND_ERROR_IS_FATAL ANY)
  string(ASCII 8 backspace)
  string(REGEX REPLACE ".${backspace}" "" manual "${manual}")
  # Without the header and footer lines, which name the page's section of
  # a Unix manual: the first line and the empty one after it, the empty
  # line before the last and the last.
  string(REGEX REPLACE "^[^\n]*\n\n" "" manual "${manual}")
  string(REGEX REPLACE "\n\n[^\n]*\n$" "\n" manual "${manual}")
  file(WRITE ${PROJECT_BINARY_DIR}/README.ascii "${manual}")
  # Text files with CR LF line ends, which every Notepad shows as lines: the
  # user's guide and the licence.
  foreach(pair ${PROJECT_BINARY_DIR}/README.ascii:README.txt
      ${PROJECT_SOURCE_DIR}/LICENSE:LICENSE.txt)
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 source)
    list(GET pair 1 target)
    file(READ ${source} text)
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

# The README for users: README.md without its section for those who build
# from source, which points to the developers' guide of the source tree.
file(READ ${PROJECT_SOURCE_DIR}/README.md readme)
string(FIND "${readme}" "\n## Building from source\n" cut)
if(cut EQUAL -1)
  message(FATAL_ERROR "README.md: no section \"## Building from source\" to leave out")
endif()
string(SUBSTRING "${readme}" 0 ${cut} before)
math(EXPR after "${cut} + 1")
string(SUBSTRING "${readme}" ${after} -1 rest)
string(FIND "${rest}" "\n## " next)
if(next EQUAL -1)
  set(rest "")
else()
  string(SUBSTRING "${rest}" ${next} -1 rest)
endif()
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/users/README.md CONTENT "@before@@rest@" @ONLY)

install(TARGETS Gorvale RUNTIME DESTINATION bin COMPONENT Program)
install(FILES ${PROJECT_BINARY_DIR}/users/README.md ${GORVALE_NOTICES_FILE}
  DESTINATION ${GORVALE_DOC_DIR} COMPONENT Program)
install(FILES examples/sample.map DESTINATION ${GORVALE_DOC_DIR}/examples COMPONENT Program)
if(GORVALE_WEB_PAGE)
  install(FILES ${GORVALE_WEB_PAGE} DESTINATION share/gorvale COMPONENT Program)
endif()

install(FILES ${GORVALE_MAN_PAGE} DESTINATION share/man/man1 COMPONENT PlainDocs)
install(FILES LICENSE CHANGELOG.md DESTINATION ${GORVALE_DOC_DIR} COMPONENT PlainDocs)
