// What the sandbox game centre keeps of each player: achievements and scores in SQLite.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/gamecenter/game_center.hpp"
#include "platform/sqlite/schema.hpp"

namespace trel::platform::sqlite {
class Database;
}

namespace trel::platform::gamecenter {

// gamecenter.sqlite's schema: its steps, version 1 first.
extern const sqlite::Schema kProgressSchema;

// A reported score as the device keeps it.
struct KeptScore {
    std::int64_t value = 0;
    std::uint64_t context = 0;
    std::int64_t reportedMs = 0; // milliseconds since 1970
};

// An achievement as the device keeps it.
struct KeptAchievement {
    std::string identifier;
    double percent = 0.0;
    std::int64_t reportedMs = 0; // when it last rose, milliseconds since 1970
};

// Each player's achievements and scores in <folder>/gamecenter.sqlite. Safe from any thread.
class ProgressStore {
  public:
    explicit ProgressStore(std::filesystem::path folder);
    ~ProgressStore();
    ProgressStore(const ProgressStore &) = delete;
    ProgressStore &operator=(const ProgressStore &) = delete;

    // False, with the reason, when the store cannot be opened or written.
    // A report keeps the highest percentage an achievement ever had; the order of the list is
    // the order in which each was first reported (since the last reset).
    bool reportAchievement(const std::string &player, const Achievement &achievement,
                           std::int64_t nowMs, std::string *why);
    std::optional<std::vector<Achievement>> achievements(const std::string &player,
                                                         std::string *why);
    // The same with the time each was last raised.
    std::optional<std::vector<KeptAchievement>> achievementRecords(const std::string &player,
                                                                   std::string *why);
    bool resetAchievements(const std::string &player, std::string *why);
    // The leaderboards the player has scores on, by name.
    std::optional<std::vector<std::string>> leaderboards(const std::string &player,
                                                         std::string *why);
    bool reportScore(const std::string &player, const std::string &leaderboard, const Score &score,
                     std::int64_t nowMs, std::string *why);
    // Best first: highest first, or lowest first when `lowFirst`; equal scores oldest first.
    std::optional<std::vector<KeptScore>> scores(const std::string &player,
                                                 const std::string &leaderboard, bool lowFirst,
                                                 std::string *why);

  private:
    sqlite::Database *open(std::string *why);

    std::mutex mutex_;
    std::filesystem::path folder_;
    std::unique_ptr<sqlite::Database> db_;
};

} // namespace trel::platform::gamecenter
