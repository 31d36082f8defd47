# Run by CPack after it has made the tarball or the zip (CPACK_POST_BUILD_SCRIPTS,
# see cmake/Packaging.cmake): writes the package again from its own contents,
# so that the same files give the same bytes whoever builds them, wherever and
# whenever. CPack 3.25 takes the members' order from the staging directory as
# the file system lists it, which differs between file systems, and their
# owners and modes from the staged files, which belong to whoever builds. Here
# the members are sorted by name, owned by root, with modes rwxr-xr-x or
# rw-r--r--, and dated SOURCE_DATE_EPOCH when that is set.
#
# Host tools: tar and gzip for the tarball (best compression, no name or time
# stamp in the gzip header), Info-ZIP's zip for the zip (no extra fields, so no
# owner; its DOS times in UTC).

set(epoch "$ENV{SOURCE_DATE_EPOCH}")

# The Debian package's members are in order, but CPack counts its
# Installed-Size with the sizes of the staged directories, which differ
# between file systems (4 KiB each on ext4, less on tmpfs). It is counted
# again as dpkg-gencontrol does (each file in KiB rounded up, 1 for each
# directory), the Built-Using field that CPack cannot write is added, and the
# package built again by dpkg-deb, which sorts the
# members, makes root their owner and dates them SOURCE_DATE_EPOCH.
if(CPACK_GENERATOR STREQUAL "DEB")
  foreach(package IN LISTS CPACK_PACKAGE_FILES)
    set(scratch ${package}.contents)
    file(REMOVE_RECURSE ${scratch})
    execute_process(COMMAND dpkg-deb -R ${package} ${scratch} COMMAND_ERROR_IS_FATAL ANY)
    file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE ${scratch} ${scratch}/*)
    set(size 0)
    foreach(entry IN LISTS entries)
      if(entry MATCHES "^DEBIAN(/|$)")
        continue()
      elseif(IS_DIRECTORY ${scratch}/${entry} OR IS_SYMLINK ${scratch}/${entry})
        math(EXPR size "${size} + 1")
      else()
        file(SIZE ${scratch}/${entry} bytes)
        math(EXPR size "${size} + (${bytes} + 1023) / 1024")
      endif()
    endforeach()
    file(READ ${scratch}/DEBIAN/control control)
    set(builtUsing "")
    if(NOT CPACK_DEBIAN_GORVALE_BUILT_USING STREQUAL "")
      set(builtUsing "Built-Using: ${CPACK_DEBIAN_GORVALE_BUILT_USING}\n")
    endif()
    string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${size}\n${builtUsing}"
      control "${control}")
    file(WRITE ${scratch}/DEBIAN/control "${control}")
    file(REMOVE ${package})
    execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -z9 --build ${scratch} ${package}
      OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE ${scratch})
  endforeach()
  return()
endif()
if(NOT CPACK_GENERATOR MATCHES "^(TGZ|ZIP)$")
  return()
endif()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  set(scratch ${package}.contents)
  file(REMOVE_RECURSE ${scratch})
  file(MAKE_DIRECTORY ${scratch})
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${package}
    WORKING_DIRECTORY ${scratch} COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE ${scratch} ${scratch}/*)
  list(SORT entries)
  # Executable for all where any execute bit is set, and every directory.
  execute_process(COMMAND chmod -R u=rwX,go=rX . WORKING_DIRECTORY ${scratch}
    COMMAND_ERROR_IS_FATAL ANY)
  if(NOT epoch STREQUAL "")
    execute_process(COMMAND touch -h -d @${epoch} ${entries} WORKING_DIRECTORY ${scratch}
      COMMAND_ERROR_IS_FATAL ANY)
  endif()
  file(REMOVE ${package})
  if(CPACK_GENERATOR STREQUAL "TGZ")
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C
        tar --create --format=gnu --no-recursion --owner=root:0 --group=root:0 --file=- ${entries}
      COMMAND gzip -9n
      WORKING_DIRECTORY ${scratch} OUTPUT_FILE ${package} COMMAND_ERROR_IS_FATAL ANY)
  else()
    execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC0 zip -X -9 -q ${package} ${entries}
      WORKING_DIRECTORY ${scratch} COMMAND_ERROR_IS_FATAL ANY)
  endif()
  file(REMOVE_RECURSE ${scratch})
endforeach()
