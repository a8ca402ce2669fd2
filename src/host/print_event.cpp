#include "host/print_event.hpp"

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/events/events.hpp"

namespace trel::host {

namespace {

void publish_line(std::string_view line) {
    const std::size_t cut = line.size() > kPrintTextBytes ? line.size() - kPrintTextBytes : 0;
    line.remove_suffix(cut);
    std::string members = "\"text\":";
    platform::events::append_json_text(members, line);
    if (cut > 0)
        members += ",\"cut\":" + std::to_string(cut);
    try {
        platform::events::Hub::shared().deliver_members("print", "game", members);
    } catch (...) {
        // Out of memory: the event is lost, the print is not.
    }
}

// The engine's print, line for line: each argument through the global tostring, apart by tabs,
// then a newline, written to standard output; then the lines as events.
int print(lua_State *L) {
    const int n = lua_gettop(L);
    lua_getfield(L, LUA_GLOBALSINDEX, "tostring");
    std::string text;
    for (int i = 1; i <= n; ++i) {
        lua_pushvalue(L, -1);
        lua_pushvalue(L, i);
        lua_call(L, 1, 1);
        std::size_t size = 0;
        const char *s = lua_tolstring(L, -1, &size);
        if (!s)
            return luaL_error(L, "'tostring' must return a string to 'print'");
        if (i > 1) {
            std::putchar('\t');
            text.push_back('\t');
        }
        std::fwrite(s, 1, size, stdout);
        text.append(s, size);
        lua_pop(L, 1);
    }
    std::putchar('\n');
    std::string_view rest = text;
    for (;;) {
        const std::size_t end = rest.find('\n');
        publish_line(rest.substr(0, end));
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return 0;
}

} // namespace

void publish_prints(lua_State *L) {
    lua_pushcfunction(L, print);
    lua_setfield(L, LUA_GLOBALSINDEX, "print");
}

} // namespace trel::host
