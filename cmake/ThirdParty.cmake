# What of other projects the programs carry: they are linked statically, so
# the C library and GCC's runtime libraries (on Windows mingw-w64's runtime
# and winpthreads) are part of them. Finds the Debian source packages of the
# static libraries this compiler links, from the files it picks and the
# packages that hold them, as
#   GORVALE_LINKED_SOURCES   "glibc (= 2.36-9), gcc-12 (= 12.2.0-14)", the
#                            Debian package's Built-Using field
# and writes the third-party notices with them (doc/THIRD-PARTY-NOTICES.in,
# with the licence texts of doc/licences/ that it refers to appended) into the
# build tree as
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

set(GORVALE_NOTICES_FILE ${PROJECT_BINARY_DIR}/THIRD-PARTY-NOTICES)
file(READ ${PROJECT_SOURCE_DIR}/doc/THIRD-PARTY-NOTICES.in notices)
string(CONFIGURE "${notices}" notices @ONLY)
set(licenceFiles doc/licences/GCC-exception-3.1 doc/licences/LGPL-2.1)
foreach(licence IN LISTS licenceFiles)
  file(READ ${PROJECT_SOURCE_DIR}/${licence} text)
  get_filename_component(name ${licence} NAME)
  string(APPEND notices "\n\n======================================================================\n"
    "${name}\n======================================================================\n\n${text}")
endforeach()
file(CONFIGURE OUTPUT ${GORVALE_NOTICES_FILE} CONTENT "@notices@" @ONLY)
list(TRANSFORM licenceFiles PREPEND ${PROJECT_SOURCE_DIR}/)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/doc/THIRD-PARTY-NOTICES.in ${licenceFiles})
