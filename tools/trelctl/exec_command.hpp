// trelctl exec: one test command on a device of its own. Makes a fresh device folder (or takes
// an empty one; seeded from a snapshot when asked, as `trelctl device restore` does), starts trel
// on the game as `trelctl run` does, runs the command once device control answers with TREL_DEVICE
// naming that folder, ends trel as a quit does, and exits with the command's status. The run's
// events go to the folder's journal.jsonl as they happen; the folder is kept (and named) when the
// run fails.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace trelctl {

// The journal of a run, in its device folder: one event a line, as `trelctl watch` prints.
inline constexpr const char *kJournalFile = "journal.jsonl";

// Exit statuses of exec's own, beside the command's: trel did not start or ended first (the
// line says how), the command cannot be run, the command is not there.
inline constexpr int kExecTrelFailed = 125;
inline constexpr int kExecCannotRun = 126;
inline constexpr int kExecNotFound = 127;

// `trelctl [--device DIR] exec [--device DIR] [--from SNAPSHOT] [--bundle DIR] [--keep] GAME --
// COMMAND [ARGS...]`. `deviceGiven`: the folder was named before the verb.
int run_exec(std::filesystem::path device, bool deviceGiven, const std::vector<std::string> &args);

} // namespace trelctl
