// Names a crash report's native frames when the report is read: each frame's function, source
// file and line (and the functions inlined there), from the debug information of the build
// that crashed, through elfutils' libdwfl. Debug information is found where debuggers find it:
// in the module itself (a build tree's unstripped binary), else by its build id under
// <prefix>/lib/debug/.build-id/ (beside a module in <prefix>/bin or <prefix>/lib) and
// /usr/lib/debug/.build-id/, or through its .gnu_debuglink. A module whose file no longer has
// the crash's build id (rebuilt or updated since) is never read for it: only a debug file of
// the crash's build id is. libdw is opened on the first call (libdw_library.hpp); without it every
// frame says why it is not named.
#pragma once

#include <nlohmann/json.hpp>

namespace trel::platform {

struct Libdw;

// A report's "frames" ({"address", "module", "build_id", "offset", "exact"}) with, for each,
// "function", "file" and "line" where known (null otherwise), "inlined_into" (the functions
// the code at that address was inlined into, innermost first, each with the place of the
// call) and "why" when the frame could not be named. Safe from any thread; modules once read
// are kept for the next reports of the process.
nlohmann::json symbolize_crash_frames(const nlohmann::json &frames);

// The same with the functions of `library` (the process's own libdw above).
nlohmann::json symbolize_crash_frames(const nlohmann::json &frames, const Libdw &library);

} // namespace trel::platform
