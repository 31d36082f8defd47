# What of other projects the programs carry: they are linked statically, so
# the C library and GCC's runtime libraries (on Windows mingw-w64's runtime
# and winpthreads) are part of them. Finds the Debian source packages of the
# static libraries this compiler links, from the files it picks and the
# packages that hold them, as
#   GORVALE_LINKED_SOURCES   "glibc (= 2.36-9), gcc-12 (= 12.2.0-14)", the
#                            Debian package's Built-Using field
# and writes the third-party notices of this build's programs with them
# (the sections of doc/notices/ that they need, with the licence texts of
# doc/licences/ that those refer to appended) into the build tree as
#   GORVALE_NOTICES_FILE
# Where dpkg is missing the list is empty and the notices say so.

if(WIN32)
  set(linkedLibraries libstdc++.a libgcc.a libgcc_eh.a libssp.a libwinpthread.a libmingwex.a
    libmingw32.a)
else()
  set(linkedLibraries libc.a libstdc++.a libgcc.a libgcc_eh.a)
endif()
set(sources "")
find_program(GORVALE_DPKG_QUERY dpkg-query)
if(GORVALE_DPKG_QUERY)
  foreach(library IN LISTS linkedLibraries)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${library}
      OUTPUT_VARIABLE file OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    # A library this compiler does not have, or that no package holds, is
    # left out; scripts/check-packages finds what the release lacks.
    if(NOT IS_ABSOLUTE "${file}")
      continue()
    endif()
    file(REAL_PATH "${file}" file)
    execute_process(COMMAND ${GORVALE_DPKG_QUERY} -S ${file}
      OUTPUT_VARIABLE owner RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(failed)
      continue()
    endif()
    string(REGEX REPLACE ": .*" "" owner "${owner}")
    execute_process(COMMAND ${GORVALE_DPKG_QUERY} -W "-f=\${source:Package} (= \${source:Version})" ${owner}
      OUTPUT_VARIABLE source COMMAND_ERROR_IS_FATAL ANY)
    list(APPEND sources "${source}")
  endforeach()
  list(REMOVE_DUPLICATES sources)
  list(SORT sources)
endif()
list(JOIN sources ", " GORVALE_LINKED_SOURCES)
if(sources)
  list(JOIN sources "\n  " linkedLines)
  set(GORVALE_LINKED_SOURCES_TEXT "This program was linked with the libraries of these Debian source\npackages:\n\n  ${linkedLines}\n\nDebian keeps the source of every version it has shipped; see\nhttps://snapshot.debian.org/.")
else()
  set(GORVALE_LINKED_SOURCES_TEXT "This program was built on a system without dpkg; its libraries are\nthose the build machine's compiler came with.")
endif()

# The notices of this build's programs, section by section (doc/notices/),
# numbered in turn, the page's last: every package carries the page.
# scripts/check-packages checks them against the programs' link maps.
# Where the package puts Gorvale's own licence, which the notices name: the
# zip as LICENSE.txt, the tarball as LICENSE, the Debian package in its
# copyright file, each beside the notices (cmake/Install.cmake,
# cmake/Packaging.cmake).
if(WIN32)
  set(noticeSections gcc mingw-w64 gdtoa page)
  set(licenceFiles doc/licences/GCC-exception-3.1)
  set(GORVALE_LICENSE_PLACE "LICENSE.txt, beside this file")
else()
  set(noticeSections glibc gcc page)
  set(licenceFiles doc/licences/GCC-exception-3.1 doc/licences/LGPL-2.1)
  set(GORVALE_LICENSE_PLACE "LICENSE beside this file in the tarball, copyright in the Debian package")
endif()
set(GORVALE_NOTICES_FILE ${PROJECT_BINARY_DIR}/THIRD-PARTY-NOTICES)
file(READ ${PROJECT_SOURCE_DIR}/doc/notices/intro.in notices)
set(number 0)
set(noticeFiles ${PROJECT_SOURCE_DIR}/doc/notices/intro.in)
foreach(section IN LISTS noticeSections)
  math(EXPR number "${number} + 1")
  file(READ ${PROJECT_SOURCE_DIR}/doc/notices/${section}.in text)
  # The title, its underline, and the body after them.
  string(FIND "${text}" "\n" end)
  string(SUBSTRING "${text}" 0 ${end} title)
  math(EXPR end "${end} + 1")
  string(SUBSTRING "${text}" ${end} -1 text)
  string(FIND "${text}" "\n" end)
  math(EXPR end "${end} + 1")
  string(SUBSTRING "${text}" ${end} -1 text)
  string(LENGTH "${number}. ${title}" width)
  string(REPEAT "-" ${width} underline)
  string(APPEND notices "\n\n${number}. ${title}\n${underline}\n${text}")
  list(APPEND noticeFiles ${PROJECT_SOURCE_DIR}/doc/notices/${section}.in)
endforeach()
string(CONFIGURE "${notices}" notices @ONLY)
foreach(licence IN LISTS licenceFiles)
  file(READ ${PROJECT_SOURCE_DIR}/${licence} text)
  get_filename_component(name ${licence} NAME)
  string(APPEND notices "\n\n======================================================================\n"
    "${name}\n======================================================================\n\n${text}")
endforeach()
file(CONFIGURE OUTPUT ${GORVALE_NOTICES_FILE} CONTENT "@notices@" @ONLY)
list(TRANSFORM licenceFiles PREPEND ${PROJECT_SOURCE_DIR}/)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${noticeFiles} ${licenceFiles})

# The program's link map, which scripts/check-packages reads for the members
# of each static library the program holds, to check the notices against.
if(NOT EMSCRIPTEN)
  target_link_options(Gorvale PRIVATE "LINKER:-Map=${PROJECT_BINARY_DIR}/Gorvale.link-map")
endif()
