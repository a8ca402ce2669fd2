// The modules loaded in the process (the executable and each shared object), as a crash needs
// them to name the module of a native frame: gathered ahead of the crash with
// dl_iterate_phdr, which takes the loader's lock and so cannot run in a signal handler, and
// read at the crash with no lock and no allocation. Two tables take turns: a refresh fills the
// one not published, then publishes it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trel::platform {

struct CrashModule {
    std::uintptr_t begin = 0, end = 0; // the span of its loaded segments
    std::uintptr_t bias = 0;           // what was added to its own addresses when loaded
    const char *path = "";             // its file; the executable's from /proc/self/exe
    char buildId[65] = {};             // its GNU build id in hex, empty without one
};

// Gathers the table again when a module was loaded or unloaded since the last call (one call
// of dl_iterate_phdr that stops at the first module otherwise). Not in a signal handler.
void refresh_crash_modules();

// The module whose loaded span holds `address`, or null (code the script engine compiled, a
// module loaded after the last refresh). Async-signal-safe.
const CrashModule *crash_module_at(std::uintptr_t address);

} // namespace trel::platform
