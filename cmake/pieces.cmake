# One registration per piece. Each piece of the house (every folder of src/platform/, and a
# service or the host where it adds verbs or panels of its own) says once, in its folder's
# CMakeLists.txt, what it brings; every list that names pieces is made from these calls by
# trel_make_pieces() at the end of the configuration:
#
#   trel_piece(NAME <name> LIBRARY <library>
#              [PROFILE <file.json>]         its keys of device.json at their defaults (one object)
#              [HEADERS <header>...]         where the functions below are declared (from src/)
#              [VERBS <function>]            void (control::Verbs &): adds its device-control verbs
#              [BASE]                        trelctl describes those verbs with no trel running
#              [FOLDER_VERBS <function>]     void (control::Verbs &, const std::filesystem::path &):
#                                            the verbs trelctl answers from the device folder
#                                            itself when no trel runs
#              [STARTUP <function>]          void (): run once as trel starts, before the game
#                                            and before any device-control verb runs
#              [SETTLE <function>]           void (platform::SettleReport &): its answer to "has
#                                            the device settled?": work in flight, its timers,
#                                            what waits for a person (platform/core/settle.hpp)
#              [SETTLE_NONE <why>]           instead, for a piece with a thread that starts no
#                                            work of the device's: why it has nothing to answer
#              [PROFILE_CHECK <function>]    void (const platform::DeviceProfile &,
#                                            std::vector<std::string> &problems): what is wrong
#                                            with the values of its keys, said by trel at start
#                                            and by `trelctl profile`
#              [FAMILY <hundred> [<name>]]   its request types are <hundred>01...; the requests
#                                            verb and the watch stream call them <name> (NAME)
#              [SCREENS <kind> <buttons>...] the system screens it shows: each kind with its
#                                            buttons, "|" between them ("buy|cancel"; "..." for
#                                            any), for device control's `screens answer`
#              [PAGE <module>...]            its panels of the inspector page: files of its
#                                            own folder's panels/ ("panels/store.js"), served
#                                            at that path of the page beside the page's own
#                                            modules (tools/trelctl/inspector/)
#              [PAGE_READS <verb> <action>...]   verbs the page may call that only read, with
#              [PAGE_CHANGES <verb> <action>...] the page action each serves; a change is sent
#                                            only as a POST from the page's own origin
#              [LOG_SIGNATURES <voice> <mark>...] the voice (the `piece` of a log event, the Log
#              [LOG_LINES <voice> <prefix>...]    panel's filter) of the service lines whose
#                                            signature holds a mark, and of the plain lines
#                                            that begin with a prefix; other lines are "core"
#              [EVENTS <kind> "<field>..."...]   the kinds of event it publishes, each with its
#                                            fields (every event type's, one list); watch and
#                                            wait take only these kinds, wait these fields
#             )
#
# What is made from them (in ${CMAKE_BINARY_DIR}/generated/pieces/):
#   pieces.cpp          the table of pieces (host/pieces.hpp): trel's verbs and start-up steps
#                       (library trel_pieces, which trel_boot links)
#   profile_defaults.cpp  the profile a new device folder gets (in trel_platform_device)
#   request_families.cpp  the family name of each hundred (in trel_qorequest)
#   screen_kinds.cpp    the kinds of system screen and their buttons (in trel_platform_application)
#   log_voices.cpp      the log's voices and their marks (in trel_platform_core: data only)
#   page_pieces.cpp     the page's verbs and panels (in trelctl_page_api)
#   panels.js           the module that imports every panel (embedded in trelctl as /panels.js)
#   trelctl_pieces.cpp  trelctl's folder verbs and its verbs without a trel (library
#                       trelctl_pieces, with the libraries of the pieces they come from)
#   event_kinds.cpp     the kinds of event and their fields (platform/events/event_kinds.hpp,
#                       library trel_event_kinds, which trel_pieces and trelctl_pieces link)
#   profile_checks.cpp  the pieces' checks of the profile's values (library
#                       trel_profile_checks, which trel and trelctl link)
#
# A new part of a registration (a function each piece may give, such as SETTLE's answer to "is
# anything due?") is one more keyword here, one more field of host::Piece and one more line
# where pieces.cpp is written; no list of pieces is kept anywhere else.

set_property(GLOBAL PROPERTY TREL_PIECES "")
# Where the page's generated module goes; tools/trelctl embeds it beside the page's own files.
set(TREL_INSPECTOR_GENERATED ${CMAKE_BINARY_DIR}/generated/inspector)

function(trel_piece)
    cmake_parse_arguments(ARG "BASE"
                          "NAME;LIBRARY;PROFILE;VERBS;FOLDER_VERBS;STARTUP;SETTLE;SETTLE_NONE;PROFILE_CHECK"
                          "HEADERS;FAMILY;SCREENS;PAGE;PAGE_READS;PAGE_CHANGES;EVENTS;LOG_SIGNATURES;LOG_LINES" ${ARGN})
    set(_where "${CMAKE_CURRENT_LIST_FILE}")
    if(ARG_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "${_where}: trel_piece does not know ${ARG_UNPARSED_ARGUMENTS}")
    endif()
    if(NOT ARG_NAME MATCHES "^[a-z][a-z0-9_]*$")
        message(FATAL_ERROR "${_where}: trel_piece needs a NAME of lower-case letters, digits, _")
    endif()
    if(NOT ARG_LIBRARY)
        message(FATAL_ERROR "${_where}: the piece ${ARG_NAME} names no LIBRARY")
    endif()
    get_property(_known GLOBAL PROPERTY TREL_PIECES)
    if(ARG_NAME IN_LIST _known)
        message(FATAL_ERROR "${_where}: a piece named ${ARG_NAME} is registered already")
    endif()
    if(ARG_SETTLE AND ARG_SETTLE_NONE)
        message(FATAL_ERROR "${_where}: the piece ${ARG_NAME} has SETTLE and SETTLE_NONE")
    endif()
    if((ARG_VERBS OR ARG_FOLDER_VERBS OR ARG_STARTUP OR ARG_SETTLE OR ARG_PROFILE_CHECK)
       AND NOT ARG_HEADERS)
        message(FATAL_ERROR "${_where}: the piece ${ARG_NAME} names functions but no HEADERS")
    endif()
    if(ARG_BASE AND NOT ARG_VERBS)
        message(FATAL_ERROR "${_where}: the piece ${ARG_NAME} is BASE without VERBS")
    endif()
    if(ARG_PROFILE)
        get_filename_component(ARG_PROFILE ${ARG_PROFILE} ABSOLUTE)
        if(NOT EXISTS ${ARG_PROFILE})
            message(FATAL_ERROR "${_where}: the piece ${ARG_NAME}'s PROFILE ${ARG_PROFILE} is missing")
        endif()
    endif()
    list(LENGTH ARG_FAMILY _n)
    if(_n GREATER 0)
        list(GET ARG_FAMILY 0 _hundred)
        set(_family_name ${ARG_NAME})
        if(_n EQUAL 2)
            list(GET ARG_FAMILY 1 _family_name)
        endif()
        if(_n GREATER 2 OR NOT _hundred MATCHES "^[1-9][0-9]?$")
            message(FATAL_ERROR "${_where}: FAMILY is a hundred (1 to 99) and maybe a name")
        endif()
        set(ARG_FAMILY "${_hundred};${_family_name}")
    endif()
    # The log's voices: a voice name, then the marks of its lines (a text its signature holds,
    # or a plain line's beginning). One mark, one voice, whichever piece registered it.
    foreach(_kind SIGNATURES LINES)
        if(NOT ARG_LOG_${_kind})
            continue()
        endif()
        list(POP_FRONT ARG_LOG_${_kind} _voice)
        if(NOT _voice MATCHES "^[a-z][a-z0-9_]*$" OR NOT ARG_LOG_${_kind})
            message(FATAL_ERROR "${_where}: LOG_${_kind} is a voice (lower-case letters, digits, "
                                "_) and then its marks")
        endif()
        foreach(_mark ${ARG_LOG_${_kind}})
            string(MD5 _key "${_kind}|${_mark}")
            get_property(_owner GLOBAL PROPERTY TREL_LOG_MARK_${_key})
            if(_owner)
                message(FATAL_ERROR "${_where}: the log mark \"${_mark}\" is registered by "
                                    "${_owner} already")
            endif()
            set_property(GLOBAL PROPERTY TREL_LOG_MARK_${_key} ${ARG_NAME})
            _trel_c_text(_c_mark "${_mark}")
            set(_signature false)
            if(_kind STREQUAL "SIGNATURES")
                set(_signature true)
            endif()
            set_property(GLOBAL APPEND_STRING PROPERTY TREL_LOG_VOICE_ROWS
                         "    {${_c_mark}, \"${_voice}\", ${_signature}, \"${ARG_NAME}\"},\n")
        endforeach()
    endforeach()
    get_property(_embedded GLOBAL PROPERTY TREL_PAGE_EMBEDDED)
    if(ARG_PAGE AND _embedded)
        message(FATAL_ERROR "${_where}: the piece ${ARG_NAME} registers panels after the page "
                            "was built (register pieces before tools/)")
    endif()
    foreach(_module ${ARG_PAGE})
        if(NOT _module MATCHES "^panels/[a-z_]+\\.js$")
            message(FATAL_ERROR "${_where}: the piece ${ARG_NAME}'s panel ${_module} is not "
                                "panels/<name>.js")
        endif()
        if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_module})
            message(FATAL_ERROR "${_where}: the piece ${ARG_NAME}'s panel ${_module} is not in "
                                "its folder")
        endif()
        set_property(GLOBAL APPEND PROPERTY TREL_PAGE_FILES ${CMAKE_CURRENT_SOURCE_DIR}/${_module})
    endforeach()
    foreach(_kind READS CHANGES)
        list(LENGTH ARG_PAGE_${_kind} _n)
        math(EXPR _odd "${_n} % 2")
        if(_odd)
            message(FATAL_ERROR "${_where}: PAGE_${_kind} takes pairs: a verb and its page action")
        endif()
    endforeach()
    list(LENGTH ARG_EVENTS _n)
    math(EXPR _odd "${_n} % 2")
    if(_odd)
        message(FATAL_ERROR "${_where}: EVENTS takes pairs: a kind and its fields")
    endif()
    set(_events "")
    set(_i 0)
    while(_i LESS _n)
        list(GET ARG_EVENTS ${_i} _event_kind)
        math(EXPR _j "${_i} + 1")
        list(GET ARG_EVENTS ${_j} _event_fields)
        if(NOT _event_kind MATCHES "^[a-z][a-z0-9_-]*$" OR
           NOT _event_fields MATCHES "^([a-z][a-z0-9_]*( [a-z][a-z0-9_]*)*)?$")
            message(FATAL_ERROR "${_where}: EVENTS ${_event_kind}: a kind, then its fields as one "
                                "text of lower-case names apart by spaces")
        endif()
        get_property(_owner GLOBAL PROPERTY TREL_EVENT_KIND_${_event_kind})
        if(_owner)
            message(FATAL_ERROR "${_where}: the kind ${_event_kind} is registered by ${_owner} already")
        endif()
        set_property(GLOBAL PROPERTY TREL_EVENT_KIND_${_event_kind} ${ARG_NAME})
        list(APPEND _events "${_event_kind}|${_event_fields}")
        math(EXPR _i "${_i} + 2")
    endwhile()
    list(LENGTH ARG_SCREENS _n)
    math(EXPR _odd "${_n} % 2")
    if(_odd)
        message(FATAL_ERROR "${_where}: SCREENS takes pairs: a kind and its buttons")
    endif()

    file(RELATIVE_PATH _folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    set_property(GLOBAL APPEND PROPERTY TREL_PIECES ${ARG_NAME})
    set_property(GLOBAL PROPERTY TREL_PIECE_${ARG_NAME}_FOLDER "${_folder}")
    foreach(_key LIBRARY PROFILE HEADERS VERBS FOLDER_VERBS STARTUP SETTLE SETTLE_NONE FAMILY PAGE
                 BASE PROFILE_CHECK)
        set_property(GLOBAL PROPERTY TREL_PIECE_${ARG_NAME}_${_key} "${ARG_${_key}}")
    endforeach()
    set_property(GLOBAL PROPERTY TREL_PIECE_${ARG_NAME}_EVENTS "${_events}")
    # The screens and the page's actions keep their own separators apart from CMake's lists.
    set(_pairs "")
    set(_i 0)
    list(LENGTH ARG_SCREENS _n)
    while(_i LESS _n)
        list(GET ARG_SCREENS ${_i} _screen)
        math(EXPR _j "${_i} + 1")
        list(GET ARG_SCREENS ${_j} _buttons)
        list(APPEND _pairs "${_screen}=${_buttons}")
        math(EXPR _i "${_i} + 2")
    endwhile()
    set_property(GLOBAL PROPERTY TREL_PIECE_${ARG_NAME}_SCREENS "${_pairs}")
    foreach(_kind READS CHANGES)
        set(_pairs "")
        set(_i 0)
        list(LENGTH ARG_PAGE_${_kind} _n)
        while(_i LESS _n)
            list(GET ARG_PAGE_${_kind} ${_i} _verb)
            math(EXPR _j "${_i} + 1")
            list(GET ARG_PAGE_${_kind} ${_j} _action)
            list(APPEND _pairs "${_verb}|${_action}")
            math(EXPR _i "${_i} + 2")
        endwhile()
        set_property(GLOBAL PROPERTY TREL_PIECE_${ARG_NAME}_PAGE_${_kind} "${_pairs}")
    endforeach()
endfunction()

# A text as a C++ string literal.
function(_trel_c_text out text)
    string(REPLACE "\\" "\\\\" text "${text}")
    string(REPLACE "\"" "\\\"" text "${text}")
    set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

# Writes `content` to `file` when it differs (so that nothing rebuilds for nothing).
function(_trel_write file content)
    file(CONFIGURE OUTPUT ${file} CONTENT "${content}" @ONLY)
endfunction()

function(trel_make_pieces)
    set(_out ${CMAKE_BINARY_DIR}/generated/pieces)
    get_property(_pieces GLOBAL PROPERTY TREL_PIECES)
    set(_includes "")
    set(_table "")
    set(_profiles "")
    set(_profile_files "")
    set(_families "")
    set(_hundreds "")
    set(_page_verbs "")
    set(_screen_kinds "")
    set(_page_panels "")
    set(_panel_imports "")
    set(_ctl_includes "")
    set(_folder_rows "")
    set(_base_rows "")
    set(_libraries "")
    set(_ctl_libraries "")
    set(_event_rows "")
    set(_check_includes "")
    set(_check_rows "")
    set(_check_libraries "")
    foreach(_p ${_pieces})
        foreach(_key FOLDER LIBRARY PROFILE HEADERS VERBS FOLDER_VERBS STARTUP SETTLE SETTLE_NONE
                     FAMILY SCREENS PAGE BASE PAGE_READS PAGE_CHANGES PROFILE_CHECK EVENTS)
            get_property(_${_key} GLOBAL PROPERTY TREL_PIECE_${_p}_${_key})
        endforeach()
        if(NOT TARGET ${_LIBRARY})
            message(FATAL_ERROR "${_FOLDER}: the piece ${_p}'s LIBRARY ${_LIBRARY} is no target")
        endif()
        list(APPEND _libraries ${_LIBRARY})
        set(_piece_includes "")
        foreach(_h ${_HEADERS})
            string(APPEND _piece_includes "#include \"${_h}\"\n")
        endforeach()
        if(_VERBS OR _STARTUP OR _SETTLE)
            string(APPEND _includes "${_piece_includes}")
        endif()

        # The table row.
        set(_profile_text "nullptr")
        if(_PROFILE)
            file(READ ${_PROFILE} _json)
            string(JSON _type ERROR_VARIABLE _error TYPE "${_json}")
            if(_error OR NOT _type STREQUAL "OBJECT")
                message(FATAL_ERROR "${_PROFILE}: the profile defaults must be one JSON object")
            endif()
            file(RELATIVE_PATH _name ${PROJECT_SOURCE_DIR} ${_PROFILE})
            string(APPEND _profiles "    {\"${_name}\", R\"trel_profile(${_json})trel_profile\"},\n")
            list(APPEND _profile_files ${_PROFILE})
            set(_profile_text "\"${_name}\"")
        endif()
        set(_verbs_ptr "nullptr")
        if(_VERBS)
            set(_verbs_ptr "&${_VERBS}")
        endif()
        set(_startup_ptr "nullptr")
        if(_STARTUP)
            set(_startup_ptr "&${_STARTUP}")
        endif()
        set(_settle_ptr "nullptr")
        if(_SETTLE)
            set(_settle_ptr "&${_SETTLE}")
        endif()
        set(_settle_none_text "nullptr")
        if(_SETTLE_NONE)
            _trel_c_text(_settle_none_text "${_SETTLE_NONE}")
        endif()
        set(_hundred 0)
        set(_family_text "nullptr")
        if(_FAMILY)
            list(GET _FAMILY 0 _hundred)
            list(GET _FAMILY 1 _family_name)
            if(_hundred IN_LIST _hundreds)
                message(FATAL_ERROR "${_FOLDER}: the family ${_hundred} is registered twice")
            endif()
            list(APPEND _hundreds ${_hundred})
            string(APPEND _families "    {${_hundred}, \"${_family_name}\"},\n")
            set(_family_text "\"${_family_name}\"")
        endif()
        set(_folder_flag false)
        if(_FOLDER_VERBS)
            set(_folder_flag true)
        endif()
        set(_base_flag false)
        if(_BASE)
            set(_base_flag true)
        endif()
        string(APPEND _table "    {\"${_p}\", \"${_FOLDER}\", \"${_LIBRARY}\", ${_profile_text}, "
                             "${_verbs_ptr}, ${_startup_ptr}, ${_settle_ptr}, ${_settle_none_text}, "
                             "${_folder_flag}, ${_base_flag}, ${_hundred}, ${_family_text}},\n")

        # The screens.
        foreach(_pair ${_SCREENS})
            string(FIND "${_pair}" "=" _at)
            string(SUBSTRING "${_pair}" 0 ${_at} _screen)
            math(EXPR _at "${_at} + 1")
            string(SUBSTRING "${_pair}" ${_at} -1 _buttons)
            _trel_c_text(_buttons_text "${_buttons}")
            string(APPEND _screen_kinds "    {\"${_screen}\", ${_buttons_text}, \"${_p}\"},\n")
        endforeach()

        # The page.
        foreach(_module ${_PAGE})
            string(APPEND _page_panels "    {\"${_module}\", \"${_p}\", \"${_FOLDER}/${_module}\"},\n")
            string(APPEND _panel_imports "import './${_module}';\n")
        endforeach()
        foreach(_kind READS CHANGES)
            set(_changes false)
            if(_kind STREQUAL "CHANGES")
                set(_changes true)
            endif()
            foreach(_pair ${_PAGE_${_kind}})
                string(FIND "${_pair}" "|" _at)
                string(SUBSTRING "${_pair}" 0 ${_at} _verb)
                math(EXPR _at "${_at} + 1")
                string(SUBSTRING "${_pair}" ${_at} -1 _action)
                _trel_c_text(_action_text "${_action}")
                string(APPEND _page_verbs "    {\"${_verb}\", ${_action_text}, ${_changes}, \"${_p}\"},\n")
            endforeach()
        endforeach()

        # The kinds of event.
        foreach(_pair ${_EVENTS})
            string(FIND "${_pair}" "|" _at)
            string(SUBSTRING "${_pair}" 0 ${_at} _event_kind)
            math(EXPR _at "${_at} + 1")
            string(SUBSTRING "${_pair}" ${_at} -1 _event_fields)
            string(APPEND _event_rows "    {\"${_event_kind}\", \"${_p}\", \"${_event_fields}\"},\n")
        endforeach()

        # trelctl.
        if(_FOLDER_VERBS OR _BASE)
            string(APPEND _ctl_includes "${_piece_includes}")
            list(APPEND _ctl_libraries ${_LIBRARY})
        endif()
        if(_FOLDER_VERBS)
            string(APPEND _folder_rows "    {\"${_p}\", &${_FOLDER_VERBS}},\n")
        endif()

        # The checks of the profile's values.
        if(_PROFILE_CHECK)
            string(APPEND _check_includes "${_piece_includes}")
            string(APPEND _check_rows "    {\"${_p}\", &${_PROFILE_CHECK}},\n")
            list(APPEND _check_libraries ${_LIBRARY})
        endif()
        if(_BASE)
            string(APPEND _base_rows "    {\"${_p}\", &${_VERBS}},\n")
        endif()
    endforeach()

    _trel_write(${_out}/event_kinds.cpp [[
// Generated from the pieces' EVENTS registrations: do not edit.
#include "platform/events/event_kinds.hpp"

namespace trel::platform::events {
const EventKind kEventKinds[] = {
@_event_rows@    {nullptr, nullptr, nullptr},
};
const std::size_t kEventKindCount = sizeof kEventKinds / sizeof kEventKinds[0] - 1;
} // namespace trel::platform::events
]])
    add_library(trel_event_kinds STATIC ${_out}/event_kinds.cpp
                ${PROJECT_SOURCE_DIR}/src/platform/events/event_kinds.cpp)
    target_include_directories(trel_event_kinds PUBLIC ${PROJECT_SOURCE_DIR}/src)

    _trel_write(${_out}/pieces.cpp [[
// Generated from the pieces' trel_piece() registrations: do not edit.
#include "host/pieces.hpp"
@_includes@
namespace trel::host {

const Piece kPieces[] = {
@_table@    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false, false, 0,
     nullptr},
};
const std::size_t kPieceCount = sizeof kPieces / sizeof kPieces[0] - 1;

} // namespace trel::host
]])
    add_library(trel_pieces STATIC ${_out}/pieces.cpp ${PROJECT_SOURCE_DIR}/src/host/pieces.cpp)
    target_include_directories(trel_pieces PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(trel_pieces PUBLIC trel_platform_control trel_event_kinds ${_libraries})

    _trel_write(${_out}/profile_defaults.cpp [[
// Generated from the pieces' PROFILE files: do not edit.
#include "platform/device/device.hpp"

namespace trel::platform {
const ProfileDefaults kProfileDefaults[] = {
@_profiles@    {nullptr, nullptr},
};
const std::size_t kProfileDefaultsCount = sizeof kProfileDefaults / sizeof kProfileDefaults[0] - 1;
} // namespace trel::platform
]])
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 ${_profile_files})
    target_sources(trel_platform_device PRIVATE ${_out}/profile_defaults.cpp)

    _trel_write(${_out}/request_families.cpp [[
// Generated from the pieces' FAMILY registrations: do not edit.
#include "services/qorequest/QoRequest.hpp"

namespace trel {
const RequestFamily kRequestFamilies[] = {
@_families@    {0, nullptr},
};
const std::size_t kRequestFamilyCount = sizeof kRequestFamilies / sizeof kRequestFamilies[0] - 1;
} // namespace trel
]])
    target_sources(trel_qorequest PRIVATE ${_out}/request_families.cpp)

    _trel_write(${_out}/screen_kinds.cpp [[
// Generated from the pieces' SCREENS registrations: do not edit.
#include "platform/application/system_screen.hpp"

namespace trel::platform {
const ScreenKind kScreenKinds[] = {
@_screen_kinds@    {nullptr, nullptr, nullptr},
};
const std::size_t kScreenKindCount = sizeof kScreenKinds / sizeof kScreenKinds[0] - 1;
} // namespace trel::platform
]])
    target_sources(trel_platform_application PRIVATE ${_out}/screen_kinds.cpp)

    get_property(_log_rows GLOBAL PROPERTY TREL_LOG_VOICE_ROWS)
    _trel_write(${_out}/log_voices.cpp [[
// Generated from the pieces' LOG_SIGNATURES and LOG_LINES registrations: do not edit.
#include "platform/core/log_voices.hpp"

namespace trel {
const LogVoice kLogVoices[] = {
@_log_rows@    {nullptr, nullptr, false, nullptr},
};
const std::size_t kLogVoiceCount = sizeof kLogVoices / sizeof kLogVoices[0] - 1;
} // namespace trel
]])
    target_sources(trel_platform_core PRIVATE ${_out}/log_voices.cpp)

    _trel_write(${_out}/page_pieces.cpp [[
// Generated from the pieces' PAGE, PAGE_READS and PAGE_CHANGES registrations: do not edit.
#include "tools/trelctl/page_api.hpp"

namespace trelctl {
const PageVerb kPageVerbs[] = {
@_page_verbs@    {nullptr, nullptr, false, nullptr},
};
const std::size_t kPageVerbCount = sizeof kPageVerbs / sizeof kPageVerbs[0] - 1;

const PagePanel kPagePanels[] = {
@_page_panels@    {nullptr, nullptr, nullptr},
};
const std::size_t kPagePanelCount = sizeof kPagePanels / sizeof kPagePanels[0] - 1;
} // namespace trelctl
]])
    target_sources(trelctl_page_api PRIVATE ${_out}/page_pieces.cpp)
    _trel_write(${TREL_INSPECTOR_GENERATED}/panels.js [[
// Generated from the pieces' PAGE registrations: do not edit. Each module registers its panel.
@_panel_imports@]])

    _trel_write(${_out}/trelctl_pieces.cpp [[
// Generated from the pieces' FOLDER_VERBS and BASE registrations: do not edit.
#include "tools/trelctl/folder_verbs.hpp"
@_ctl_includes@
namespace trelctl {

const FolderPiece kFolderPieces[] = {
@_folder_rows@    {nullptr, nullptr},
};
const std::size_t kFolderPieceCount = sizeof kFolderPieces / sizeof kFolderPieces[0] - 1;

const BasePiece kBasePieces[] = {
@_base_rows@    {nullptr, nullptr},
};
const std::size_t kBasePieceCount = sizeof kBasePieces / sizeof kBasePieces[0] - 1;

} // namespace trelctl
]])
    _trel_write(${_out}/profile_checks.cpp [[
// Generated from the pieces' PROFILE_CHECK registrations: do not edit.
#include "platform/device/profile_checks.hpp"
@_check_includes@
namespace trel::platform {

const ProfileCheck kProfileChecks[] = {
@_check_rows@    {nullptr, nullptr},
};
const std::size_t kProfileCheckCount = sizeof kProfileChecks / sizeof kProfileChecks[0] - 1;

} // namespace trel::platform
]])
    add_library(trel_profile_checks STATIC ${_out}/profile_checks.cpp
                ${PROJECT_SOURCE_DIR}/src/platform/device/profile_checks.cpp)
    target_include_directories(trel_profile_checks PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(trel_profile_checks PUBLIC trel_platform_device ${_check_libraries})

    add_library(trelctl_pieces STATIC ${_out}/trelctl_pieces.cpp)
    target_include_directories(trelctl_pieces PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
    target_link_libraries(trelctl_pieces PUBLIC trel_platform_control trel_event_kinds
                          ${_ctl_libraries})
endfunction()
