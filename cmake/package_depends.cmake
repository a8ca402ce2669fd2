# Read by cpack before it makes each package (CPACK_PROJECT_CONFIG_FILE). The Debian package
# depends on the libraries trel opens at run time, as dpkg-shlibdeps finds them in the library
# made to link them (cmake/dlopened_libraries.cpp): their packages, at the least versions that
# have every function trel looks up. dpkg-shlibdeps adds those the binaries link.
if(CPACK_GENERATOR STREQUAL "DEB")
    if(NOT EXISTS "${CPACK_TREL_DLOPENED_LIBRARY}")
        message(FATAL_ERROR "${CPACK_TREL_DLOPENED_LIBRARY} is missing: build trel first")
    endif()
    set(_trel_dir "${CPACK_TREL_PACKAGE_WORK_DIR}/shlibdeps")
    file(REMOVE_RECURSE "${_trel_dir}")
    file(WRITE "${_trel_dir}/debian/control" "") # dpkg-shlibdeps wants one, as for a source tree
    execute_process(COMMAND dpkg-shlibdeps -O -xlibc6 "${CPACK_TREL_DLOPENED_LIBRARY}"
                    WORKING_DIRECTORY "${_trel_dir}" RESULT_VARIABLE _trel_status
                    OUTPUT_VARIABLE _trel_out ERROR_VARIABLE _trel_err
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT _trel_status EQUAL 0 OR NOT _trel_out MATCHES "^shlibs:Depends=(.+)$")
        message(FATAL_ERROR "the packages of the libraries trel opens at run time: "
                            "dpkg-shlibdeps failed: ${_trel_err}${_trel_out}")
    endif()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
endif()
