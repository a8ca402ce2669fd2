/*
 * Measures a store's workload by running it once to its end, then runs it again and again from a
 * fresh device folder, each time cut at a random one of the calls counted. After each run the
 * store's check compares the folder with what was reported before the cut. The first check that
 * finds something wrong ends the cutting. The remaining functions are small helpers for the checks
 * and workloads.
 */
#include "power_cut_runs.hpp"

#include <cstdio>
#include <optional>
#include <random>
#include <system_error>

#include "platform/core/file_bytes.hpp"
#include "platform/plist/plist_xml.hpp"

namespace trel::test::powercut {

namespace fs = std::filesystem;

namespace {
constexpr int kDefaultCuts = 25;
}

// Empty fields are kept, so "a  b" gives three parts and an empty line gives one. parts[0] is thus
// there for any line, parts[1] only where the separator occurs.
std::vector<std::string> split(const std::string &line, char by) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t end; (end = line.find(by, at)) != std::string::npos; at = end + 1)
        out.push_back(line.substr(at, end - at));
    out.push_back(line.substr(at));
    return out;
}

Cuts cut_many(const char *store, const Workload &workload, const Check &check, const Seed &seed) {
    TempDir dir;
    const fs::path folder = dir.path() / "device";
    auto fresh = [&] {
        std::error_code ec;
        fs::remove_all(folder, ec);
        fs::create_directories(folder);
        if (seed)
            seed(folder);
    };
    auto once = [&](std::uint64_t at) {
        fresh();
        return run(
            folder, at, [] {}, [&](const Report &report) { workload(folder, report); });
    };
    Cuts result;
    Run whole = once(0);
    EXPECT_EQ(whole.failure, "") << store;
    EXPECT_FALSE(whole.cut) << store;
    EXPECT_FALSE(whole.reported.empty()) << store << ": nothing was reported done";
    EXPECT_GT(whole.calls, 0u) << store << ": the simulator saw no call";
    EXPECT_EQ(check(folder, whole.reported), "") << store << ", run to its end";
    result.calls = whole.calls;
    // The distribution below needs its lower bound, 1, not to exceed the call count.
    if (whole.calls == 0 || ::testing::Test::HasFailure())
        return result;
    std::mt19937_64 random(std::random_device{}());
    int n = cuts_per_store(kDefaultCuts);
    for (int i = 0; i < n; ++i) {
        std::uint64_t at = std::uniform_int_distribution<std::uint64_t>(1, whole.calls)(random);
        Run cut = once(at);
        EXPECT_EQ(cut.failure, "") << store << ", cut at call " << at;
        result.cuts += cut.cut;
        result.reported += static_cast<int>(cut.reported.size());
        std::string wrong = check(folder, cut.reported);
        if (!wrong.empty()) {
            ADD_FAILURE() << store << ", cut at call " << at << " of " << whole.calls << ": "
                          << wrong;
            break;
        }
    }
    std::printf("[ power cut ] %s: %d cuts at random calls of %llu; %d reports done before "
                "them\n",
                store, result.cuts, static_cast<unsigned long long>(result.calls), result.reported);
    return result;
}

bool torn_plist_file(const fs::path &file) {
    // A file that yields no bytes to read, such as a missing one, does not count as torn.
    std::optional<std::string> bytes = platform::read_file_bytes(file);
    return bytes && !platform::parse_plist(*bytes);
}

void drain_main_queue() {
    // Ten rounds at most, so tasks that keep queuing others cannot hang a test.
    for (int i = 0; i < 10 && platform::main_queue().pending(); ++i)
        platform::main_queue().drain();
}

} // namespace trel::test::powercut
