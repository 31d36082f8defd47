# The release packages, made by CPack from an installed tree (scripts/package
# runs it): a Windows build gives the zip; a POSIX build gives the tarball,
# laid out as `cmake --install` lays it out, and the Debian package.

set(GORVALE_PACKAGE_MAINTAINER "The Gorvale authors <maintainers@gorvale.invalid>"
  CACHE STRING "Name and address of the Debian package's maintainer")

set(CPACK_PACKAGE_NAME gorvale)
set(CPACK_PACKAGE_VENDOR "The Gorvale authors")
set(CPACK_PACKAGE_CONTACT "${GORVALE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tool to double the resolution of path maps")
# One paragraph, in lines short enough for a package manager's display
# (doc/description.txt, read by cmake/Install.cmake).
set(CPACK_PACKAGE_DESCRIPTION "${GORVALE_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
# The tarball and the zip, written again with fixed order, owners and modes.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/NormaliseArchive.cmake)

if(WIN32)
  # Stripping a PE file writes the time (or SOURCE_DATE_EPOCH) into its
  # header; the release program is linked stripped instead and keeps the
  # linker's zero time stamp.
  set(CPACK_STRIP_FILES OFF)
  target_link_options(Gorvale PRIVATE $<$<CONFIG:Release,MinSizeRel>:-s>)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME gorvale-${PROJECT_VERSION}-win32)
  include(CPack)
  return()
endif()

# CPack strips the program as a plain strip does, which keeps its .comment
# section: the version strings of the compiler and of the static libraries
# linked in, of no use to the program. The packages' program goes without it,
# as a Debian package's programs do.
if(GORVALE_STATIC_PIE)
  add_custom_command(TARGET Gorvale POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment $<TARGET_FILE:Gorvale> VERBATIM)
endif()

# The Debian files, made at build time. Debian writes the licence as a
# paragraph of the copyright file, with " ." for each empty line.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
string(STRIP "${license}" license)
string(REGEX REPLACE "\n\n" "\n.\n" license "${license}")
string(REPLACE "\n" "\n " license "${license}")
set(GORVALE_LICENSE_PARAGRAPH " ${license}")
# The Debian changelog's entry is dated at the release's date, midnight UTC,
# like the man page: its days since 1970 counted from March years, so that
# a leap day ends the year, and formatted by CMake as SOURCE_DATE_EPOCH.
function(FormatDebianDate date variable)
  string(REGEX MATCH "^([0-9]+)-0*([0-9]+)-0*([0-9]+)$" _ ${date})
  set(year ${CMAKE_MATCH_1})
  set(month ${CMAKE_MATCH_2})
  set(day ${CMAKE_MATCH_3})
  if(month LESS_EQUAL 2)
    math(EXPR year "${year} - 1")
    math(EXPR month "${month} + 9")
  else()
    math(EXPR month "${month} - 3")
  endif()
  math(EXPR days "${year} * 365 + ${year} / 4 - ${year} / 100 + ${year} / 400 \
    + (153 * ${month} + 2) / 5 + ${day} - 1 - 719468")
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(epoch $ENV{SOURCE_DATE_EPOCH})
  endif()
  math(EXPR seconds "${days} * 86400")
  set(ENV{SOURCE_DATE_EPOCH} ${seconds})
  string(TIMESTAMP formatted "%a, %d %b %Y %H:%M:%S +0000" UTC)
  if(DEFINED epoch)
    set(ENV{SOURCE_DATE_EPOCH} ${epoch})
  else()
    unset(ENV{SOURCE_DATE_EPOCH})
  endif()
  set(${variable} "${formatted}" PARENT_SCOPE)
endfunction()
FormatDebianDate(${GORVALE_RELEASE_DATE} GORVALE_PACKAGE_DATE)
set(debianDir ${PROJECT_BINARY_DIR}/debian)
configure_file(cmake/debian/copyright.in ${debianDir}/copyright @ONLY)
configure_file(cmake/debian/changelog.Debian.in ${debianDir}/changelog.Debian @ONLY)
# The upstream changelog is CHANGELOG.md as it stands.
configure_file(CHANGELOG.md ${debianDir}/changelog COPYONLY)

# Compressed as Debian does it: best compression, no name or time stamp.
find_program(GORVALE_GZIP gzip REQUIRED)
set(compressedFiles "")
foreach(source IN ITEMS
    ${GORVALE_MAN_PAGE} ${debianDir}/changelog.Debian ${debianDir}/changelog)
  get_filename_component(name ${source} NAME)
  set(compressed ${debianDir}/gz/${name}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${debianDir}/gz
    COMMAND ${GORVALE_GZIP} -9nc ${source} > ${compressed}
    DEPENDS ${source} VERBATIM)
  list(APPEND compressedFiles ${compressed})
endforeach()
add_custom_target(GorvaleDebianFiles ALL DEPENDS ${compressedFiles})

install(FILES ${debianDir}/gz/gorvale.1.gz DESTINATION share/man/man1
  COMPONENT DebianDocs EXCLUDE_FROM_ALL)
install(FILES ${debianDir}/copyright ${debianDir}/gz/changelog.Debian.gz ${debianDir}/gz/changelog.gz
  DESTINATION ${GORVALE_DOC_DIR} COMPONENT DebianDocs EXCLUDE_FROM_ALL)
install(FILES cmake/debian/lintian-overrides DESTINATION share/lintian/overrides RENAME gorvale
  COMPONENT DebianDocs EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR TGZ DEB)
string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" system)
set(CPACK_PACKAGE_FILE_NAME gorvale-${PROJECT_VERSION}-${system})
# The tarball holds what a plain install gives; the Debian package is made of
# the components that cmake/PackageComponents.cmake names.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/PackageComponents.cmake)

# The package is for the processor the program is built for, under dpkg's
# name for it, rather than for the build machine's, so that the amd64 and
# the arm64 package are two files.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
elseif(NOT CMAKE_CROSSCOMPILING)
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
else()
  message(FATAL_ERROR "No Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
endif()
# The statically linked C library and GCC runtime, which Debian names in
# Built-Using (cmake/ThirdParty.cmake). CPack 3.25 writes no such field;
# cmake/NormaliseArchive.cmake adds it to the control file.
set(CPACK_DEBIAN_GORVALE_BUILT_USING "${GORVALE_LINKED_SOURCES}")

set(CPACK_DEBIAN_PACKAGE_NAME gorvale)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${GORVALE_PACKAGE_MAINTAINER}")
# The release program is static, so dpkg-shlibdeps finds no library and the
# package depends on nothing; it stays on so that a shared library linked in
# again would show in Depends (scripts/check-packages fails on any).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
