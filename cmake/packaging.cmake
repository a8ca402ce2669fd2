# What `cmake --install` puts where Debian's conventions say, and the Debian packages CPack makes
# of it (`cpack -G DEB` in the build folder): trel and trelctl in bin/, the README and the
# scripts' reference in share/doc/trel/. The demo is not installed: an installed trel runs the
# game it is given (trelctl run GAME), with its device folder under the user's data home.
include(GNUInstallDirs)
install(TARGETS trel trelctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/api.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The libraries trel opens at run time instead of linking them (ICU, libcurl, libdw), linked by a
# library of the build's own that is never installed, for dpkg-shlibdeps to read when the
# package is made (cmake/package_depends.cmake). Built with trel, so a package made after a
# build of trel finds it.
set(TREL_PACKAGE_WORK_DIR ${CMAKE_BINARY_DIR}/package)
add_library(trel_dlopened_libraries SHARED ${CMAKE_CURRENT_LIST_DIR}/dlopened_libraries.cpp)
target_include_directories(trel_dlopened_libraries PRIVATE ${PROJECT_SOURCE_DIR}/src
                                                           ${CURL_INCLUDE_DIRS}
                                                           ${LIBDW_INCLUDE_DIRS})
target_link_libraries(trel_dlopened_libraries PRIVATE PkgConfig::ICU PkgConfig::CURL
                                                      PkgConfig::LIBDW)
# Only the libraries it takes functions from: those are the dependencies it stands for.
target_link_options(trel_dlopened_libraries PRIVATE -Wl,--as-needed)
set_target_properties(trel_dlopened_libraries PROPERTIES OUTPUT_NAME trel_dlopened
                      LIBRARY_OUTPUT_DIRECTORY ${TREL_PACKAGE_WORK_DIR})
add_dependencies(trel trel_dlopened_libraries)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME trel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "native host for LÖVE 0.10.2 games, with a sandbox device and its device control")
set(CPACK_PACKAGE_CONTACT "trel developers <trel@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The shared libraries' packages, as dpkg-shlibdeps finds them: those trel and trelctl link
# here, those trel opens at run time in cmake/package_depends.cmake.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_TREL_DLOPENED_LIBRARY ${TREL_PACKAGE_WORK_DIR}/libtrel_dlopened.so)
set(CPACK_TREL_PACKAGE_WORK_DIR ${TREL_PACKAGE_WORK_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/package_depends.cmake)
# HTTPS verifies every peer against the system's authorities.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
# The binaries stripped; their debug information in trel-dbgsym, as Debian ships it: one file
# per binary, /usr/lib/debug/.build-id/<first two hex digits of the build id>/<the rest>.debug,
# where debuggers and symbolizers (elfutils' libdw, libbacktrace) look a build id up. Each
# stripped binary also names its file in .gnu_debuglink.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_OBJCOPY_EXECUTABLE ${CMAKE_CURRENT_LIST_DIR}/objcopy_debug.sh) # compressed, as Debian's
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
