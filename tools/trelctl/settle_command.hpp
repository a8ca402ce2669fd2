// trelctl settle: waits until the running device has nothing left to do of its own accord, by
// asking its `settle` verb again until it answers settled or the time-out passes.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace trelctl {

// `trelctl [--device DIR] settle [--timeout SECONDS]`. Prints what it waited for and what waits
// for a person; returns the exit status: 0 settled, 1 not within the time-out (one line naming
// what is still busy), 2 bad usage, 3 no trel.
int run_settle(const std::filesystem::path &device, const std::vector<std::string> &args);

// One look at the device: the settle verb's result, or nothing with the exit status to end with
// and its line.
using SettleLook = std::function<std::optional<nlohmann::json>(int &status, std::string &why)>;
struct SettleOutcome {
    int status = 0;
    std::string out; // standard output
    std::string err; // one line for standard error, or empty
};
// Looks until a look is settled or `timeout` has passed since the first, gathering what each
// look was held up by; `pause` runs between looks.
SettleOutcome settle_until(const SettleLook &look, std::chrono::duration<double> timeout,
                           const std::function<void()> &pause);

} // namespace trelctl
