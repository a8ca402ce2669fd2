# Gathers the profile defaults that the platform pieces declared (trel_profile_defaults) into
# one source of the device piece: the texts, in the order the pieces were added.
get_property(_trel_profiles GLOBAL PROPERTY TREL_PROFILE_DEFAULTS)
set(_trel_texts "")
foreach(_file ${_trel_profiles})
    file(READ ${_file} _json)
    string(JSON _type ERROR_VARIABLE _error TYPE "${_json}")
    if(_error OR NOT _type STREQUAL "OBJECT")
        message(FATAL_ERROR "${_file}: the profile defaults must be one JSON object")
    endif()
    file(RELATIVE_PATH _name ${CMAKE_SOURCE_DIR} ${_file})
    string(APPEND _trel_texts "    {\"${_name}\", R\"trel_profile(${_json})trel_profile\"},\n")
endforeach()
set(_trel_out ${CMAKE_BINARY_DIR}/generated/profile_defaults.cpp)
file(CONFIGURE OUTPUT ${_trel_out} CONTENT [[
// Generated from the platform pieces' profile.json files: do not edit.
#include "platform/device/device.hpp"

namespace trel::platform {
const ProfileDefaults kProfileDefaults[] = {
@_trel_texts@};
const std::size_t kProfileDefaultsCount = sizeof kProfileDefaults / sizeof kProfileDefaults[0];
} // namespace trel::platform
]] @ONLY)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_trel_profiles})
target_sources(trel_platform_device PRIVATE ${_trel_out})
