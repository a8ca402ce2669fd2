// trelctl settle: waits until the running device has nothing left to do of its own accord, by
// asking its `settle` verb again until it answers settled or the time-out passes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace trelctl {

// `trelctl [--device DIR] settle [--timeout SECONDS]`. Prints what it waited for and what waits
// for a person; returns the exit status: 0 settled, 1 not within the time-out (one line naming
// what is still busy), 2 bad usage, 3 no trel.
int run_settle(const std::filesystem::path &device, const std::vector<std::string> &args);

} // namespace trelctl
