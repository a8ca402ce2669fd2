// What a crash writes, and the handlers that write it. Everything a report needs is set up
// before the crash, so that once one happens nothing allocates and no lock is taken: a fatal
// signal's report is written with async-signal-safe calls only. A report is
// unsent/crash-<time>-<pid>.json, written as .json.tmp, synced, renamed and its folder synced.
//
// Each native frame is recorded as its module's path, build id and the offset in it (from the
// module table of crash_modules.hpp), for a reader to name with the build's debug information;
// the raw addresses stay in "backtrace" for readers that know only those. A crash on the thread
// that runs the scripts also records the script's call stack where it can be read safely: see
// set_crash_script_trace. Every crash says one line on standard error: what ended the process
// and where its report is (or why there is none).
#pragma once

#include <filesystem>
#include <string_view>

namespace trel::platform {

// Installs the handlers for uncaught exceptions (std::terminate) and for the fatal signals
// (SIGSEGV, SIGABRT, SIGBUS, SIGILL, SIGFPE). Until a report folder is set they only say the
// line on standard error. Only the first call of the process installs; never uninstalled.
void install_crash_handlers();

// Where reports go from now on (made here; the first folder set stays). Installs the handlers
// too.
void install_crash_handlers(const std::filesystem::path &unsent);

// Adds a line (its line breaks made spaces) to the byte ring whose newest 64 KB a report
// carries. Callers take turns.
void append_crash_log_line(std::string_view line);

// One frame of a script's call stack as a crash records it.
struct CrashScriptFrame {
    char source[192];  // the chunk's short name ("main.lua"; "[C]" for a C function)
    char function[96]; // its name as the calling code calls it, empty when unknown
    char what[8];      // "Lua", "C" or "main" (a chunk's own code)
    int line;          // the line it is at, -1 where there is none
};

// Fills at most `most` frames of the script state `context`, innermost first, and returns how
// many. Runs at a crash, maybe in a signal handler: it must not allocate or lock.
using CrashScriptTrace = int (*)(void *context, CrashScriptFrame *frames, int most);

// The script state whose call stack a crash records, run by the calling thread; a null
// `trace` forgets it (before the state is closed). The stack is read only when that is safe:
// the crash is on that thread, and (for a fatal signal) it came in native code the script
// called, not in the script engine's own code (the module holding `engine`) nor in code the
// engine compiled (in no module), where the state may be half-changed. A fault while reading
// abandons the reading, and the report says why it has no traceback.
void set_crash_script_trace(CrashScriptTrace trace, void *context, const void *engine);

// Whether `file` is a report a crash was still writing when its process died: the temporary
// name crash-<seconds>-<pid>.json.tmp of a process that is gone. It can never be finished.
bool torn_by_a_dead_writer(const std::filesystem::path &file);

} // namespace trel::platform
