// The game centre across processes: a game process killed at random moments while it reports
// progress loses no achievement percentage or score that the game centre reported done, keeps
// no score twice, never lets a lower percentage replace a higher one, and leaves a store that
// opens cleanly after every kill.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/gamecenter/progress_store.hpp"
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
constexpr const char *kPlayer = "G:1000000001"; // the profile's default player

// What the store holds for the player.
struct Kept {
    std::map<std::string, double> percents;
    std::multiset<long> scores;
};

Kept read_store(const fs::path &file) {
    Kept kept;
    if (!fs::exists(file))
        return kept; // made with the first report
    std::string why;
    auto db = Database::open(file, platform::sqlite::Durability::ProcessKill,
                             platform::gamecenter::kProgressSchema, &why);
    EXPECT_TRUE(db) << why;
    if (!db)
        return kept;
    EXPECT_TRUE(db->integrityOk()) << file;
    Statement achievements(*db, "SELECT identifier, percent FROM achievements WHERE player = ?1");
    achievements.bindText(1, kPlayer);
    while (achievements.step() == Step::Row)
        kept.percents[achievements.bytesAt(0)] = std::stod(achievements.bytesAt(1));
    Statement scores(*db, "SELECT value FROM scores WHERE player = ?1 AND leaderboard = 'board'");
    scores.bindText(1, kPlayer);
    while (scores.step() == Step::Row)
        kept.scores.insert(static_cast<long>(scores.int64At(0)));
    return kept;
}

TEST(GameCenterDurability, ReportedProgressSurvivesSigkill) {
    test::TempDir tmp;
    fs::path device = tmp.path() / "device";
    fs::create_directories(device);
    std::mt19937 random(20261215);

    std::map<std::string, double> bestReported;    // achievement: highest reported done
    std::map<std::string, std::set<double>> tried; // achievement: every percentage sent
    std::set<long> scoresReported, scoresTried;
    std::map<std::string, double> previous; // what the store held after the last kill
    int kills = 0, achievementsDone = 0, lowerTried = 0;
    auto start = Clock::now();
    // At least kRuns kills, and more (up to three times as many) while the runs have not yet got
    // far enough before their kills for the checks below to mean something: on a loaded
    // machine a run gets through fewer reports before its kill.
    auto enough = [&] {
        return kills >= kRuns && achievementsDone > kRuns &&
               scoresReported.size() > static_cast<std::size_t>(kRuns) && lowerTried > kRuns;
    };
    for (int run = 0; run < 3 * kRuns && !enough(); ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        test::ChildProcess peer({TREL_GAMECENTER_PEER, "play", std::to_string(run)}, device,
                                /*quiet=*/true);
        ASSERT_TRUE(peer.waitFor("ready"));
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
        peer.kill();
        ASSERT_EQ(peer.wait(), 128 + SIGKILL);
        ++kills;
        std::istringstream lines(peer.output());
        std::string word, what, id;
        while (lines >> word) {
            if (word == "ready")
                continue;
            bool tryLine = word == "try";
            if (tryLine)
                lines >> word;
            if (word == "achievement") {
                double percent;
                lines >> id >> percent;
                if (tryLine) {
                    tried[id].insert(percent);
                    lowerTried += percent < previous[id];
                } else {
                    ++achievementsDone;
                    bestReported[id] = std::max(bestReported[id], percent);
                }
            } else if (word == "score") {
                long value;
                lines >> value;
                (tryLine ? scoresTried : scoresReported).insert(value);
            } else {
                FAIL() << "unexpected output: " << word;
            }
        }

        Kept kept = read_store(device / "gamecenter" / "gamecenter.sqlite");
        for (const auto &[achievement, best] : bestReported)
            EXPECT_GE(kept.percents[achievement], best) << achievement << " lost a report";
        for (const auto &[achievement, percent] : kept.percents) {
            EXPECT_TRUE(tried[achievement].count(percent))
                << achievement << " holds " << percent << ", which nobody reported";
            EXPECT_GE(percent, previous[achievement]) << achievement << " went down";
        }
        previous = kept.percents;
        for (long score : scoresReported)
            EXPECT_EQ(kept.scores.count(score), 1u) << "score " << score;
        for (long score : kept.scores) {
            EXPECT_TRUE(scoresTried.count(score)) << score << " was never reported";
            EXPECT_EQ(kept.scores.count(score), 1u) << score << " kept twice";
        }
        if (HasFailure())
            break;
    }
    auto took = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("game centre: %d kills in %.1f s; %d achievement and %zu score reports done; %s\n",
                kills, took, achievementsDone, scoresReported.size(),
                HasFailure() ? "losses, see above" : "none lost");
    RecordProperty("kills", kills);
    EXPECT_GE(kills, kRuns);
    // The test means something only when the runs got some way before their kill, and sent
    // many percentages below what the store already had.
    EXPECT_GT(achievementsDone, kRuns);
    EXPECT_GT(scoresReported.size(), static_cast<std::size_t>(kRuns));
    EXPECT_GT(lowerTried, kRuns);
}

} // namespace
} // namespace trel
