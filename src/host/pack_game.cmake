# Stages a game and optionally packs it:
#   cmake -DSOURCE=<folder> -DSTAGE=<folder> -DEXTRA=<file|file...> [-DARCHIVE=<file.love>]
#         -DSTAMP=<file> -P pack_game.cmake
# The staged folder holds the game's files and the EXTRA files at its top level; the archive
# is a zip of exactly those, with main.lua at its root.
file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE})
file(COPY ${SOURCE}/ DESTINATION ${STAGE})
string(REPLACE "|" ";" extra "${EXTRA}")
foreach(f ${extra})
    file(COPY ${f} DESTINATION ${STAGE})
endforeach()
if(ARCHIVE)
    file(GLOB_RECURSE files RELATIVE ${STAGE} ${STAGE}/*)
    list(SORT files)
    get_filename_component(dir ${ARCHIVE} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(REMOVE ${ARCHIVE})
    execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${ARCHIVE} --format=zip -- ${files}
                    WORKING_DIRECTORY ${STAGE} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "cannot pack ${ARCHIVE}")
    endif()
else()
    file(TOUCH ${STAMP})
endif()
