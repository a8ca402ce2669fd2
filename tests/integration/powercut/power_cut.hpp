// A power-cut simulator for the device's stores, in a test process of their own.
//
// The test executable defines the C library's file-changing calls itself (write, pwrite,
// writev, ftruncate, fsync, fdatasync, rename, unlink, remove and their variants), so both
// SQLite's own file layer and the stores' plain files (streams, renames) go through it. The
// definitions pass every call on; once armed over a folder, they also keep, for the files
// under it, what a power cut would leave:
//
//   - a file's data as of its last fsync/fdatasync (nothing, for a file never synced);
//   - the folder's names (which file each name is) as of the folder's last fsync.
//
// Every call that changes a file under the folder is a point where the power may go: when the
// count of such calls reaches the cut point, the simulator puts the folder into the state a cut
// leaves (every name the folder has not synced is gone or back to its old file, every file
// holds its synced data) and ends the process at once, before the call is made. Folders
// themselves (mkdir) are taken as kept; the stores make theirs before anything else.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace trel::test::powercut {

// The exit status of a process the simulator cut.
inline constexpr int kCutStatus = 86;

// Arms the simulator over `folder` (its state now is taken as synced). `cutAt` counts the
// changing calls under it: the power goes at the cutAt-th; 0 never.
void arm(const std::filesystem::path &folder, std::uint64_t cutAt);
// The changing calls under the folder so far.
std::uint64_t calls();

// One run of a workload in a child process: what it reported done (in order), and how it
// ended.
struct Run {
    std::vector<std::string> reported;
    bool cut = false;        // the power went
    std::uint64_t calls = 0; // changing calls made, when it ran to its end
    std::string failure;     // how the child failed otherwise (empty: it did not)
};

// What a workload reports as done: once a line is reported, it must survive the cut.
using Report = std::function<void(const std::string &line)>;

// Runs `workload` in a child process with the simulator armed over `folder` after `prepare`
// (also in the child, unarmed) has run.
Run run(const std::filesystem::path &folder, std::uint64_t cutAt,
        const std::function<void()> &prepare, const std::function<void(const Report &)> &workload);

// Runs `body` in a process of its own, as the next launch of the game on the same device: the
// simulator goes on through it (its calls count, what it syncs is kept, the power may go in
// it), and what it leaves is taken back when it ends, normally or by a fatal signal it raises
// (a crash). A cut in it ends the caller too. Returns its wait status; its id in `*pid`.
int launch(const std::function<void()> &body, int *pid = nullptr);

// How many cuts a store gets: TREL_POWER_CUTS, else `fallback`.
int cuts_per_store(int fallback);

} // namespace trel::test::powercut
