// What a crash writes, and the handlers that write it. Everything a report needs is set up
// before the crash, so that once one happens nothing allocates and no lock is taken: a fatal
// signal's report is written with async-signal-safe calls only. A report is
// unsent/crash-<time>-<pid>.json, written as .json.tmp, synced, renamed and its folder synced.
#pragma once

#include <filesystem>
#include <string_view>

namespace trel::platform {

// Installs the writer for uncaught exceptions (std::terminate) and for the fatal signals
// (SIGSEGV, SIGABRT, SIGBUS, SIGILL, SIGFPE), writing into `unsent` (made here). Only the first
// call of the process installs; they are never uninstalled.
void install_crash_handlers(const std::filesystem::path &unsent);

// Adds a line (its line breaks made spaces) to the byte ring whose newest 64 KB a report
// carries. Callers take turns.
void append_crash_log_line(std::string_view line);

// Whether `file` is a report a crash was still writing when its process died: the temporary
// name crash-<seconds>-<pid>.json.tmp of a process that is gone. It can never be finished.
bool torn_by_a_dead_writer(const std::filesystem::path &file);

} // namespace trel::platform
