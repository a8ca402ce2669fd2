#include "host/script_trace.hpp"

#include "platform/backend/crash_writer.hpp"

namespace trel::host {

namespace {

void copy_text(char *into, std::size_t size, const char *from) {
    std::size_t i = 0;
    for (; from && from[i] && i + 1 < size; ++i)
        into[i] = from[i];
    into[i] = '\0';
}

// lua_getstack and lua_getinfo with "Snl" read the frames, their prototypes and the calling
// bytecode in place: no allocation, nothing pushed, nothing changed.
int read_stack(void *context, platform::CrashScriptFrame *frames, int most) {
    auto *L = static_cast<lua_State *>(context);
    lua_Debug ar;
    int count = 0;
    for (int level = 0; count < most && lua_getstack(L, level, &ar); ++level) {
        if (!lua_getinfo(L, "Snl", &ar))
            break;
        platform::CrashScriptFrame &f = frames[count++];
        copy_text(f.source, sizeof f.source, ar.short_src);
        copy_text(f.function, sizeof f.function, ar.name);
        copy_text(f.what, sizeof f.what, ar.what);
        f.line = ar.currentline;
    }
    return count;
}

} // namespace

void trace_scripts_at_crash(lua_State *L) {
    // The engine is a shared library of its own: an address of its code names its module.
    platform::set_crash_script_trace(L ? read_stack : nullptr, L,
                                     reinterpret_cast<const void *>(&lua_getstack));
}

} // namespace trel::host
