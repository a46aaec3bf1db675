# Install rules and the Debian package.
#
# The driver finds its compiler libraries in its own directory, and the
# libraries find include/ and codepage/ beside themselves, so everything is
# installed into one folder, <prefix>/lib/vesk/, and <prefix>/bin/ only gets
# relative links to the two programs there:
#
#   <prefix>/lib/vesk/orlncc, orlnrun, orlnls, orlncomp32.so, orlncomp64.so
#   <prefix>/lib/vesk/include/   (default.inc, console.inc, veskdoc.xsl, ...)
#   <prefix>/lib/vesk/codepage/
#   <prefix>/bin/orlncc  -> ../lib/vesk/orlncc
#   <prefix>/bin/orlnrun -> ../lib/vesk/orlnrun
#   <prefix>/bin/orlnls  -> ../lib/vesk/orlnls
#   <prefix>/lib/cmake/Vesk/     (the CMake package: find_package(Vesk))
#   <prefix>/share/doc/vesk/     (the guides and the examples, the copyright
#                                 file and the changelog)
#   <prefix>/share/man/man1/     (the manual pages in docs/man/, compressed)
#
# The libraries are private to the driver and stay out of the linker's
# search path: the package calls no ldconfig for them.
#
# Include this file after the targets orlncc, orlncomp32, orlncomp64 (and
# orlnrun, when it is built) are defined.

set(VESK_INSTALL_DIR "lib/vesk" CACHE STRING
    "Folder under the install prefix that holds the driver, its libraries and data")
set(VESK_DOC_DIR "share/doc/vesk" CACHE STRING
    "Folder under the install prefix for the guides and examples")

set(VESK_PROGRAMS orlncc)
foreach(program orlnrun orlnls)
  if(TARGET ${program})
    list(APPEND VESK_PROGRAMS ${program})
  endif()
endforeach()

install(TARGETS ${VESK_PROGRAMS}
        RUNTIME DESTINATION ${VESK_INSTALL_DIR} COMPONENT runtime)
install(TARGETS orlncomp32 orlncomp64
        LIBRARY DESTINATION ${VESK_INSTALL_DIR} COMPONENT runtime)
# The trailing "/" copies each folder's contents into the folder of the
# same name.
foreach(data include codepage)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/${data}/
          DESTINATION ${VESK_INSTALL_DIR}/${data} COMPONENT runtime
          FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
          DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                                GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()

# The links in bin/ are relative, so the tree can be moved, staged with
# DESTDIR or packaged unchanged. The driver resolves its own path through
# the link, so it still finds its libraries.
file(RELATIVE_PATH VESK_BIN_TO_DIR "/prefix/bin" "/prefix/${VESK_INSTALL_DIR}")
foreach(program ${VESK_PROGRAMS})
  install(CODE "
    set(bindir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
    file(MAKE_DIRECTORY \"\${bindir}\")
    if(IS_SYMLINK \"\${bindir}/${program}\" OR EXISTS \"\${bindir}/${program}\")
      file(REMOVE \"\${bindir}/${program}\")
    endif()
    file(CREATE_LINK \"${VESK_BIN_TO_DIR}/${program}\" \"\${bindir}/${program}\" SYMBOLIC)
    message(STATUS \"Installing: \${bindir}/${program} -> ${VESK_BIN_TO_DIR}/${program}\")
  " COMPONENT runtime)
endforeach()

# The CMake package: find_package(Vesk) with <prefix> on CMAKE_PREFIX_PATH
# finds <prefix>/lib/cmake/Vesk/ and through it the folder above.
set(VESK_CMAKE_DIR "lib/cmake/Vesk" CACHE STRING
    "Folder under the install prefix for the CMake package (find_package(Vesk))")
file(RELATIVE_PATH VESK_CONFIG_TO_DIR "/prefix/${VESK_CMAKE_DIR}" "/prefix/${VESK_INSTALL_DIR}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/VeskConfig.cmake.in
               ${CMAKE_BINARY_DIR}/cmake/VeskConfig.cmake @ONLY)
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/VeskConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${CMAKE_BINARY_DIR}/cmake/VeskConfig.cmake
              ${CMAKE_BINARY_DIR}/cmake/VeskConfigVersion.cmake
        DESTINATION ${VESK_CMAKE_DIR} COMPONENT runtime)

install(FILES ${CMAKE_SOURCE_DIR}/README.md
        DESTINATION ${VESK_DOC_DIR} COMPONENT runtime OPTIONAL)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${VESK_DOC_DIR}
        COMPONENT runtime OPTIONAL PATTERN man EXCLUDE)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/ DESTINATION ${VESK_DOC_DIR}/examples
        COMPONENT runtime OPTIONAL)

# ---- the package's own files: copyright, changelog, manual pages ----
set(VESK_PACKAGE_MAINTAINER "The Vesk developers <vesk@example.org>" CACHE STRING
    "Maintainer of the Debian package, \"Name <address>\"; also the copyright contact")
set(VESK_PACKAGE_LICENSE "custom" CACHE STRING
    "Short name of the license in the package's copyright file")
set(VESK_PACKAGE_LICENSE_FILE "${CMAKE_SOURCE_DIR}/cmake/debian/license.txt" CACHE FILEPATH
    "Text of the license for the package's copyright file")

# The copyright file in the machine-readable format: the license text
# indented by one space, an empty line written as " .".
file(READ "${VESK_PACKAGE_LICENSE_FILE}" license_text)
string(STRIP "${license_text}" license_text)
string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" license_text "${license_text}")
string(REPLACE "\n" "\n " license_text "${license_text}")
set(VESK_PACKAGE_LICENSE_TEXT " ${license_text}")
set(package_dir ${CMAKE_BINARY_DIR}/package)
configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/copyright.in ${package_dir}/copyright @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/changelog.in ${package_dir}/changelog @ONLY)
install(FILES ${package_dir}/copyright DESTINATION ${VESK_DOC_DIR} COMPONENT runtime)

# Whatever manual pages docs/man/ holds, and the changelog, compressed as
# Debian wants them (gzip -9, no name or time stamp inside).
file(GLOB VESK_MAN_PAGES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/man/*.[1-8])
find_program(VESK_GZIP gzip)
set(package_outputs "")
if(VESK_GZIP)
  foreach(source ${package_dir}/changelog ${VESK_MAN_PAGES})
    get_filename_component(name ${source} NAME)
    set(copy ${package_dir}/gz/${name})
    add_custom_command(OUTPUT ${copy}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${package_dir}/gz
      COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
      COMMAND ${VESK_GZIP} -9nf ${copy}
      DEPENDS ${source} VERBATIM)
    list(APPEND package_outputs ${copy}.gz)
  endforeach()
  add_custom_target(vesk_package_files ALL DEPENDS ${package_outputs})
  install(FILES ${package_dir}/gz/changelog.gz DESTINATION ${VESK_DOC_DIR} COMPONENT runtime)
  foreach(page ${VESK_MAN_PAGES})
    get_filename_component(name ${page} NAME)
    string(REGEX REPLACE ".*\\.([1-8])$" "\\1" section "${name}")
    install(FILES ${package_dir}/gz/${name}.gz DESTINATION share/man/man${section}
            COMPONENT runtime)
  endforeach()
else()
  install(FILES ${package_dir}/changelog DESTINATION ${VESK_DOC_DIR} COMPONENT runtime)
  foreach(page ${VESK_MAN_PAGES})
    get_filename_component(name ${page} NAME)
    string(REGEX REPLACE ".*\\.([1-8])$" "\\1" section "${name}")
    install(FILES ${page} DESTINATION share/man/man${section} COMPONENT runtime)
  endforeach()
endif()

# ---- Debian package of the same layout: "cpack -G DEB" in the build folder ----
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "vesk")
set(CPACK_PACKAGE_VENDOR "The Vesk developers")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Compiler toolchain for Vesk plugins of the Orlune host")
set(CPACK_PACKAGE_DESCRIPTION
    "orlncc compiles a Vesk plugin script into an Orlune plugin file (.orln)\n\
holding the program for 32-bit and 64-bit cells; orlnrun runs compiled\n\
plugins off the host.")
set(CPACK_PACKAGE_CONTACT "${VESK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VESK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "devel")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_STRIP_FILES ON)
# The real library dependencies (libc, libstdc++, zlib, libxslt) are worked
# out from the binaries by dpkg-shlibdeps, when it is there, in a script
# that runs on the staged tree before the package is built; otherwise they
# are named. CPack's own shlibdeps step is not used: it would also add
# ldconfig calls for the private libraries in lib/vesk/.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, zlib1g, libxml2, libxslt1.1")
find_program(VESK_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VESK_DPKG_SHLIBDEPS)
  set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_SOURCE_DIR}/cmake/debian/shlibdeps.cmake")
  set(CPACK_VESK_DPKG_SHLIBDEPS "${VESK_DPKG_SHLIBDEPS}")
endif()
# Only what the install rules above put in; never the tests.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};runtime;/")
include(CPack)
