#include "host/boot.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "host/device_control.hpp"
#include "host/device_time.hpp"
#include "host/event_pump.hpp"
#include "host/exit_status.hpp"
#include "host/ffi_module.hpp"
#include "host/framework.hpp"
#include "host/pieces.hpp"
#include "host/print_event.hpp"
#include "host/script_trace.hpp"
#include "host/signals.hpp"
#include "host/versions.hpp"
#include "platform/core/log.hpp"
#include "platform/core/text_escape.hpp"
#include "platform/device/device.hpp"
#include "platform/device/folder_trust.hpp"
#include "platform/device/profile_checks.hpp"
#include "platform/validation/validation_layer.hpp"

namespace trel::host {

namespace {

// The global `arg` of a new state: the executable's path, the boot script's name, the game
// (with "--fused" for an archive), then the process's other arguments unchanged.
void set_arg_table(lua_State *L, int argc, char **argv) {
    lua_newtable(L);
    if (argc >= 1) {
        lua_pushstring(L, argv[0]);
        lua_rawseti(L, -2, -2);
    }
    lua_pushstring(L, "embedded boot.lua");
    lua_rawseti(L, -2, -1);

    bool fused = true; // the lookup resets it, and sets it again only for an archive
    std::string game = trelGetLoveInResources(fused);
    int next = 1;
    if (!game.empty()) {
        lua_pushlstring(L, game.data(), game.size());
        lua_rawseti(L, -2, next++);
    }
    if (fused) {
        lua_pushstring(L, "--fused");
        lua_rawseti(L, -2, next++);
    }
    for (int i = 1; i < argc; ++i) {
        lua_pushstring(L, argv[i]);
        lua_rawseti(L, -2, next++);
    }
    lua_setfield(L, LUA_GLOBALSINDEX, "arg");
}

// package.path or package.cpath (`field`) without the templates that are not absolute paths
// ("./?.lua", "./?.so" of the engine's defaults): they search the current folder, which on the
// device is not the game's, so a module found there would be missing from the game that
// ships. The game's own files are searched by the framework, ahead of these.
void drop_relative_templates(lua_State *L, const char *field) {
    lua_getfield(L, LUA_GLOBALSINDEX, "package");
    lua_getfield(L, -1, field);
    std::string kept;
    if (const char *paths = lua_tostring(L, -1)) {
        std::string_view rest(paths);
        while (!rest.empty()) {
            const std::size_t end = std::min(rest.find(';'), rest.size());
            const std::string_view one = rest.substr(0, end);
            if (!one.empty() && one.front() == '/')
                kept.append(kept.empty() ? "" : ";").append(one);
            rest.remove_prefix(std::min(end + 1, rest.size()));
        }
    }
    lua_pop(L, 1);
    lua_pushlstring(L, kept.data(), kept.size());
    lua_setfield(L, -2, field);
    lua_pop(L, 1);
}

// One pass, from a new script state to its close: register the framework, set `arg`,
// require "love" and "love.boot" and run the boot function until the game ends. Nothing here
// is protected: an error raised in these calls is the engine's to report.
void boot_once(const Framework &framework, int argc, char **argv) {
    lua_State *L = luaL_newstate();
    trace_scripts_at_crash(L);
    luaL_openlibs(L);
    use_device_clock_in_os(L);
    publish_prints(L);
    drop_relative_templates(L, "path");
    drop_relative_templates(L, "cpath");
    check_exit_status_of_scripts(L);

    lua_getfield(L, LUA_GLOBALSINDEX, "package");
    lua_getfield(L, -1, "preload");
    lua_pushcfunction(L, framework.open);
    lua_setfield(L, -2, "love");
    lua_pushcfunction(L, open_ffi_module);
    lua_setfield(L, -2, "trel_ffi");
    lua_settop(L, -3);

    set_arg_table(L, argc, argv);

    lua_getfield(L, LUA_GLOBALSINDEX, "require");
    lua_pushstring(L, "love");
    lua_call(L, 1, 1);
    lua_pushboolean(L, 1);
    lua_setfield(L, -2, "_exe");
    drain_main_queue_in_event_pump(L);
    lua_settop(L, -2);

    lua_getfield(L, LUA_GLOBALSINDEX, "require");
    lua_pushstring(L, "love.boot");
    lua_call(L, 1, 1);
    lua_call(L, 0, 1);

    // The boot function's result ("restart", an exit status, nothing) changes nothing: the
    // next pass starts whatever it is.
    if (lua_type(L, -1) == LUA_TSTRING)
        (void)lua_tolstring(L, -1, nullptr);
    else if (lua_isnumber(L, -1))
        (void)lua_tonumber(L, -1);
    trace_scripts_at_crash(nullptr);
    lua_close(L);
}

} // namespace

} // namespace trel::host

// Not guarded like the scripts' functions: it has no neutral answer to give (returning would
// end the process) and the engine's own errors must not be caught on their way.
// A framework library that does not load ends the process with status 2, before anything else
// happens; a framework of another version with the mismatch message and status 1.
extern "C" int SDL_main(int argc, char **argv) {
    std::string error;
    const std::optional<trel::host::Framework> framework = trel::host::chosen_framework(error);
    if (!framework) {
        std::fprintf(stderr, "trel: %s\n", trel::shown_text(error).c_str());
        return 2;
    }
    const char *version = framework->version();
    if (std::strcmp(version, trel::host::kLoveVersion) != 0) {
        std::printf("Version mismatch detected!\nLOVE binary is version %s\nLOVE library is "
                    "version %s\n",
                    trel::host::kLoveVersion, version);
        return 1;
    }
    // What trel makes from here on is the user's alone.
    ::umask(077);
    // A folder another user owns or can write is not used at all: its profile names the servers
    // and authorities the game trusts.
    if (std::optional<std::string> why =
            trel::platform::prepare_device_folder(trel::platform::default_device_folder())) {
        std::fprintf(stderr, "trel: %s\n", trel::shown_text(*why).c_str());
        return 2;
    }
    // A tester who edits the profile wants to know at once that it does not parse, rather than
    // find the device running on its defaults.
    {
        const trel::platform::DeviceProfile profile(trel::platform::device_folder());
        if (!profile.error().empty()) {
            std::fprintf(stderr, "trel: %s\n", trel::shown_text(profile.error()).c_str());
            return 2;
        }
    }
    // Said now, not when a piece first reads its keys: a key no piece knows and every value a
    // piece cannot use, in the lines `trelctl profile` prints too.
    for (const std::string &line :
         trel::platform::profile_problems(trel::platform::device_profile()))
        trel::log_plain("trel: %s", line.c_str());
    trel::host::install_piece_settle_answers();
    // Device control as early as it can answer, for a runner waiting to start its test: its
    // verbs run on the main queue, from the game's first frame, so the pieces' steps below
    // still come before any of them. A signal from then on ends trel as a quit does.
    trel::host::end_cleanly_on_signals();
    trel::host::start_device_control();
    // Each piece's step before the game runs (the consent keys agree with the stored decision
    // again, before any ad loads, if a kill left them behind it).
    trel::host::run_piece_startup();
    for (;;)
        trel::host::boot_once(*framework, argc, argv);
}
