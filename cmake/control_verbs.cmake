# Gathers the device-control verbs that the pieces declared (trel_control_verbs) into one
# source of the boot library: a function that calls each piece's adder.
get_property(_trel_verbs GLOBAL PROPERTY TREL_CONTROL_VERBS)
set(_trel_includes "")
set(_trel_calls "")
foreach(_entry ${_trel_verbs})
    string(REPLACE "|" ";" _parts "${_entry}")
    list(GET _parts 0 _function)
    list(GET _parts 1 _header)
    list(GET _parts 2 _library)
    string(APPEND _trel_includes "#include \"${_header}\"\n")
    string(APPEND _trel_calls "    ${_function}(verbs);\n")
    target_link_libraries(trel_boot PUBLIC ${_library})
endforeach()
set(_trel_out ${CMAKE_BINARY_DIR}/generated/control_verbs.cpp)
file(CONFIGURE OUTPUT ${_trel_out} CONTENT [[
// Generated from the pieces' trel_control_verbs() declarations: do not edit.
#include "host/device_control.hpp"
@_trel_includes@
namespace trel::host {
void add_piece_verbs(platform::control::Verbs &verbs) {
    (void)verbs;
@_trel_calls@}
} // namespace trel::host
]] @ONLY)
target_sources(trel_boot PRIVATE ${_trel_out})
