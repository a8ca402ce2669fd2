# What `cmake --install` puts where Debian's conventions say, and the Debian package CPack makes
# of it (`cpack -G DEB` in the build folder): trel and trelctl in bin/, the README and the
# scripts' reference in share/doc/trel/. The demo is not installed: an installed trel runs the
# game it is given (trelctl run GAME), with its device folder under the user's data home.
include(GNUInstallDirs)
install(TARGETS trel trelctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/api.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME trel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "native host for LÖVE 0.10.2 games, with a sandbox device and its device control")
set(CPACK_PACKAGE_CONTACT "trel developers <trel@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The shared libraries' packages, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl is opened when HTTPS is first used, not linked, so dpkg-shlibdeps cannot see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.80)")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
