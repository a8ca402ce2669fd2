// The consent decision across processes: a game process killed at random moments while it
// resets, updates and answers the consent forms keeps the last state the SDK reported stored
// (or the one its next step was storing), never a mix of the two, and its store opens cleanly
// after every kill. At the next start the keys ad SDKs read agree with the stored decision.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "platform/consent/consent_store.hpp"
#include "platform/sqlite/database.hpp"
#include "platform/sqlite/statement.hpp"
#include "support/child_process.hpp"
#include "support/test_support.hpp"

namespace trel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::sqlite::Database;
using platform::sqlite::Statement;
using platform::sqlite::Step;

constexpr int kRuns = 100;

// The state each step of the peer's cycle leaves, in the EEA with the answers of the profile.
const char *const kAfterStep[] = {"0/-/0", "1/-/1", "3/consented/1", "3/refused/1",
                                  "3/consented/1"};

// The user-defaults keys ("APPLIES/PURPOSES") that a stored state gives.
std::string keys_of(const std::string &state) {
    if (state.empty() || state == "0/-/0")
        return "-/-"; // nothing decided and nothing known: no keys
    std::string decision = state.substr(2, state.rfind('/') - 2);
    std::string purposes = decision == "consented" ? "1111111111"
                           : decision == "refused" ? "0000000000"
                                                   : "-";
    return state.substr(state.rfind('/') + 1) + "/" + purposes;
}

struct Stored {
    std::string state; // as the peer prints it; empty when nothing was ever stored
    std::string deviceId;
};

// The store read as it is on disk.
Stored read_store(const fs::path &file) {
    Stored stored;
    std::string why;
    auto db = Database::open(file, platform::sqlite::Durability::ProcessKill,
                             platform::kConsentSchema, &why);
    EXPECT_TRUE(db) << why;
    if (!db)
        return stored;
    EXPECT_TRUE(db->integrityOk()) << file;
    std::map<std::string, std::string> rows;
    Statement select(*db, "SELECT key, value FROM consent");
    while (select.step() == Step::Row)
        rows[select.bytesAt(0)] = select.bytesAt(1);
    stored.deviceId = rows["device_id"];
    bool any = rows.count("status") || rows.count("decision") || rows.count("privacy_options");
    if (any) {
        EXPECT_TRUE(rows.count("status") && rows.count("decision") && rows.count("privacy_options"))
            << "a state stored in part";
        std::string decision = rows["decision"].empty() ? "-" : rows["decision"];
        stored.state = rows["status"] + "/" + decision + "/" + rows["privacy_options"];
    }
    return stored;
}

TEST(ConsentDurability, AStoredDecisionSurvivesSigkillWhole) {
    test::TempDir tmp;
    fs::path device = tmp.path() / "device";
    fs::create_directories(device);
    std::ofstream(device / "device.json")
        << R"({"consent": {"geography": "eea"}, "screens": {"consent-form": {"button": "consent"},)"
        << R"( "privacy-options": {"button": "change"}}})";
    fs::path store = device / "consent" / "consent.db";
    std::mt19937 random(20261216);
    int kills = 0, steps = 0, inFlight = 0;
    std::string before;   // the state on disk before the run
    std::string deviceId; // made by the first run, kept for ever
    auto start = Clock::now();
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        test::ChildProcess peer({TREL_CONSENT_PEER, "cycle"}, device, /*quiet=*/true);
        std::optional<std::string> loaded = peer.line();
        ASSERT_TRUE(loaded);
        if (!before.empty()) {
            EXPECT_EQ(*loaded, "loaded " + before) << "the SDK read what is on disk";
        }
        std::optional<std::string> keys = peer.line();
        ASSERT_TRUE(keys);
        EXPECT_EQ(*keys, "keys " + keys_of(loaded->substr(7)))
            << "the keys ad SDKs read, at start, for " << *loaded;
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 50000));
        peer.kill();
        ASSERT_EQ(peer.wait(), 128 + SIGKILL);
        ++kills;

        // The last step reported stored, and the state the step after it leaves.
        std::string reported = loaded->substr(7);
        int next = 0;
        std::istringstream lines(peer.output().substr(loaded->size() + keys->size() + 2));
        std::string word, state;
        int step;
        bool reportedAny = false;
        while (lines >> word >> step >> state) {
            ASSERT_EQ(word, "stored");
            EXPECT_EQ(state, kAfterStep[step]) << "step " << step;
            reported = state;
            next = (step + 1) % 5;
            ++steps;
            reportedAny = true;
        }
        Stored stored = read_store(store);
        // A device that never stored a state, killed before its first write, still has none
        // (the SDK reads that as the state it loaded: nothing decided).
        bool stillNone = stored.state.empty() && before.empty() && !reportedAny;
        EXPECT_TRUE(stillNone || stored.state == reported || stored.state == kAfterStep[next])
            << "on disk " << stored.state << "; reported " << reported << ", next "
            << kAfterStep[next];
        inFlight += stored.state != reported;
        if (deviceId.empty())
            deviceId = stored.deviceId;
        EXPECT_FALSE(deviceId.empty());
        EXPECT_EQ(stored.deviceId, deviceId) << "the test device identifier changed";
        before = stored.state;
        if (HasFailure())
            break;
    }
    auto took = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("consent: %d kills in %.1f s; %d steps reported stored, %d kills kept the "
                "step in flight; %s\n",
                kills, took, steps, inFlight, HasFailure() ? "losses, see above" : "none lost");
    EXPECT_EQ(kills, kRuns);
    EXPECT_GT(steps, kRuns); // the runs got through their steps, not only their start
}

} // namespace
} // namespace trel
