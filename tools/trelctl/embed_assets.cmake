# Turns the inspector page's files into one C++ source: a table of {path, type, bytes}.
# Run at build time: cmake -DOUT=<file.cpp> -DROOT=<folder> -DFILES=<a|b|...>
#   [-DPANELS=<a|b|...>] [-DGENERATED_ROOT=<folder> -DGENERATED=<a|b|...>] -P embed_assets.cmake
# FILES are served at their paths under ROOT; PANELS (the pieces' panels, from their own
# folders) at /panels/<file name>; the generated files (made by the build) from the page's top.
string(REPLACE "|" ";" FILES "${FILES}")
cmake_policy(SET CMP0057 NEW) # if(... IN_LIST ...)
string(REPLACE "|" ";" PANELS "${PANELS}")
string(REPLACE "|" ";" GENERATED "${GENERATED}")
set(_entries "")
set(_arrays "")
set(_paths "")
set(_n 0)
foreach(_file ${FILES} ${PANELS} ${GENERATED})
    if(_file IN_LIST GENERATED)
        file(RELATIVE_PATH _rel ${GENERATED_ROOT} ${_file})
    elseif(_file IN_LIST PANELS)
        get_filename_component(_name ${_file} NAME)
        set(_rel panels/${_name})
    else()
        file(RELATIVE_PATH _rel ${ROOT} ${_file})
    endif()
    if(_rel IN_LIST _paths)
        message(FATAL_ERROR "${_file}: the page has a file /${_rel} already")
    endif()
    list(APPEND _paths ${_rel})
    get_filename_component(_ext ${_file} LAST_EXT)
    if(_ext STREQUAL ".html")
        set(_type "text/html; charset=utf-8")
    elseif(_ext STREQUAL ".css")
        set(_type "text/css; charset=utf-8")
    elseif(_ext STREQUAL ".js")
        set(_type "text/javascript; charset=utf-8")
    elseif(_ext STREQUAL ".svg")
        set(_type "image/svg+xml")
    else()
        message(FATAL_ERROR "${_file}: no content type for ${_ext}")
    endif()
    file(READ ${_file} _hex HEX)
    string(LENGTH "${_hex}" _len)
    math(EXPR _size "${_len} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
    string(APPEND _arrays "const unsigned char kAsset${_n}[] = {${_bytes}0x00};\n")
    string(APPEND _entries "    {\"/${_rel}\", \"${_type}\", kAsset${_n}, ${_size}},\n")
    math(EXPR _n "${_n} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from the inspector page's files: do not edit.
#include \"tools/trelctl/inspector_assets.hpp\"

namespace trelctl {
namespace {
${_arrays}} // namespace
const Asset kAssets[] = {
${_entries}};
const std::size_t kAssetCount = sizeof kAssets / sizeof kAssets[0];
} // namespace trelctl
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
