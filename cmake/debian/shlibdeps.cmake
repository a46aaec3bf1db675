# Run by cpack on the staged tree before the Debian package is built (see
# CPACK_PRE_BUILD_SCRIPTS in cmake/install.cmake): works out the package's
# library dependencies with dpkg-shlibdeps from every ELF file in the tree
# and sets CPACK_DEBIAN_PACKAGE_DEPENDS from them. When that fails the
# named list set at configure time stays.
if(NOT CPACK_GENERATOR STREQUAL "DEB" OR NOT CPACK_VESK_DPKG_SHLIBDEPS)
  return()
endif()
set(stage "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${stage}/*")
set(elf_files "")
foreach(path ${staged})
  if(IS_SYMLINK "${path}")
    continue()
  endif()
  file(READ "${path}" magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")
    list(APPEND elf_files "${path}")
  endif()
endforeach()
if(NOT elf_files)
  return()
endif()

# dpkg-shlibdeps wants a debian/control beside it; it is given one of its
# own in a folder inside the build's packaging area.
set(work "${CPACK_TOPLEVEL_DIRECTORY}/shlibdeps")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}/debian")
file(WRITE "${work}/debian/control" "Source: vesk\n\nPackage: vesk\nArchitecture: any\n")
execute_process(
  COMMAND "${CPACK_VESK_DPKG_SHLIBDEPS}" -O ${elf_files}
  WORKING_DIRECTORY "${work}"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE errors)
file(REMOVE_RECURSE "${work}")
if(status EQUAL 0 AND output MATCHES "shlibs:Depends=([^\n]*)")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
  message(STATUS "Package dependencies: ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
else()
  message(WARNING "dpkg-shlibdeps failed (${status}), the named dependencies are used: ${errors}")
endif()
