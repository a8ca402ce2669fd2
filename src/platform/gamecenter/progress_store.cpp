/*
 * Keeps achievements and scores in one SQLite file, with each row tied to a player's id. The
 * public methods share one shape: take mutex_, get the database from open(), run one statement,
 * and on failure copy the database's reason into `why` when the caller gave one. The connection is
 * opened by the first call that needs it and then shared, so open() and the statements rely on the
 * caller holding the lock. Achievements are one row per player and identifier that only rises,
 * while scores are appended, one row per report.
 */
#include "platform/gamecenter/progress_store.hpp"

#include <charconv>
#include <system_error>

#include "platform/sqlite/database.hpp"
#include "platform/sqlite/statement.hpp"
#include "platform/sqlite/transaction.hpp"

namespace trel::platform::gamecenter {

namespace fs = std::filesystem;

namespace {

// Percentages are kept as their shortest exact text (the store's layer binds no reals).
std::string percent_text(double percent) {
    // The longest shortest form of a double, such as -1.7976931348623157e+308, takes 24
    // characters, so 32 are enough and the "0" is only a fallback.
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, percent);
    return ec == std::errc() ? std::string(buffer, end) : std::string("0");
}

// UNIQUE(player, identifier) is what the ON CONFLICT clause in reportAchievement needs; without it
// SQLite rejects that statement. The scores table has no such rule, so equal scores can stand side
// by side. Editing these texts does not alter a file that already has the tables, because IF NOT
// EXISTS skips them.
constexpr sqlite::Sql kVersion1[] = {
    "CREATE TABLE IF NOT EXISTS achievements( seq INTEGER PRIMARY KEY AUTOINCREMENT, player TEXT "
    "NOT NULL, identifier TEXT NOT NULL, percent TEXT NOT NULL, reported_ms INTEGER NOT NULL, "
    "UNIQUE(player, identifier))",
    "CREATE TABLE IF NOT EXISTS scores( seq INTEGER PRIMARY KEY AUTOINCREMENT, player TEXT NOT "
    "NULL, leaderboard TEXT NOT NULL, value INTEGER NOT NULL, context INTEGER NOT NULL, "
    "reported_ms INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS scores_board ON scores(player, leaderboard)",
};

// A change to a table is a step at the end.
constexpr sqlite::SchemaStep kSteps[] = {
    {kVersion1},
};

// from_chars leaves `value` untouched when the text is no number or is out of range, so such a
// text reads as 0.
double percent_value(const std::string &text) {
    double value = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

} // namespace

const sqlite::Schema kProgressSchema{kSteps};

ProgressStore::ProgressStore(fs::path folder) : folder_(std::move(folder)) {}
// Defined here because the header only declares sqlite::Database, and the unique_ptr needs the
// complete type to delete it.
ProgressStore::~ProgressStore() = default;

// Call with mutex_ held: it reads and sets db_ without locking. A failed open leaves db_ empty, so
// the next call tries again instead of failing for good.
sqlite::Database *ProgressStore::open(std::string *why) {
    if (db_)
        return db_.get();
    std::error_code ec;
    // The error code is not looked at: if the folder cannot be made, opening the file inside it
    // fails and gives the reason.
    fs::create_directories(folder_, ec);
    std::string error;
    // A report is done for the game once it returns: it must survive a power cut too.
    auto db = sqlite::Database::open(folder_ / "gamecenter.sqlite", sqlite::Durability::PowerCut,
                                     kProgressSchema, &error);
    if (!db) {
        if (why)
            *why = error;
        return nullptr;
    }
    db_ = std::move(db);
    return db_.get();
}

bool ProgressStore::reportAchievement(const std::string &player, const Achievement &achievement,
                                      std::int64_t nowMs, std::string *why) {
    std::lock_guard lock(mutex_);
    sqlite::Database *db = open(why);
    if (!db)
        return false;
    // The update applies only when the new percentage is higher; otherwise the row and its time
    // stay as they are. With 50 kept, a report of 75 replaces it and a report of 9 changes
    // nothing. The casts matter, as compared as text "9" would beat "50". An update keeps the
    // row's seq, and with it the achievement's place in the list.
    sqlite::Statement upsert(*db, "INSERT INTO achievements(player, identifier, percent, "
                                  "reported_ms) VALUES(?1, ?2, ?3, ?4) "
                                  "ON CONFLICT(player, identifier) DO UPDATE SET "
                                  "percent = excluded.percent, reported_ms = excluded.reported_ms "
                                  "WHERE CAST(excluded.percent AS REAL) > CAST(percent AS REAL)");
    upsert.bindText(1, player)
        .bindText(2, achievement.identifier)
        .bindText(3, percent_text(achievement.percentComplete))
        .bindInt64(4, nowMs);
    if (!upsert.run()) {
        // The reason is read while the lock is still held, before another thread can use the same
        // connection.
        if (why)
            *why = db->describeError();
        return false;
    }
    return true;
}

std::optional<std::vector<Achievement>> ProgressStore::achievements(const std::string &player,
                                                                    std::string *why) {
    std::lock_guard lock(mutex_);
    sqlite::Database *db = open(why);
    if (!db)
        return std::nullopt;
    // AUTOINCREMENT hands out rising numbers and does not reuse them, so ordering by seq gives the
    // order of first reports.
    sqlite::Statement select(*db, "SELECT identifier, percent FROM achievements "
                                  "WHERE player = ?1 ORDER BY seq");
    select.bindText(1, player);
    std::vector<Achievement> list;
    sqlite::Step step;
    while ((step = select.step()) == sqlite::Step::Row)
        list.push_back({select.bytesAt(0), percent_value(select.bytesAt(1)), false});
    // The loop ends both at the last row and on an error. On an error the rows read so far are
    // dropped, so a caller does not take part of a list for the whole; a player with no rows gets
    // an empty list.
    if (step == sqlite::Step::Failed) {
        if (why)
            *why = db->describeError();
        return std::nullopt;
    }
    return list;
}

std::optional<std::vector<KeptAchievement>>
ProgressStore::achievementRecords(const std::string &player, std::string *why) {
    std::lock_guard lock(mutex_);
    sqlite::Database *db = open(why);
    if (!db)
        return std::nullopt;
    sqlite::Statement select(*db, "SELECT identifier, percent, reported_ms FROM achievements "
                                  "WHERE player = ?1 ORDER BY seq");
    select.bindText(1, player);
    std::vector<KeptAchievement> list;
    sqlite::Step step;
    while ((step = select.step()) == sqlite::Step::Row)
        list.push_back({select.bytesAt(0), percent_value(select.bytesAt(1)), select.int64At(2)});
    if (step == sqlite::Step::Failed) {
        if (why)
            *why = db->describeError();
        return std::nullopt;
    }
    return list;
}

std::optional<std::vector<std::string>> ProgressStore::leaderboards(const std::string &player,
                                                                    std::string *why) {
    std::lock_guard lock(mutex_);
    sqlite::Database *db = open(why);
    if (!db)
        return std::nullopt;
    sqlite::Statement select(
        *db, "SELECT DISTINCT leaderboard FROM scores WHERE player = ?1 ORDER BY leaderboard");
    select.bindText(1, player);
    std::vector<std::string> list;
    sqlite::Step step;
    while ((step = select.step()) == sqlite::Step::Row)
        list.push_back(select.bytesAt(0));
    if (step == sqlite::Step::Failed) {
        if (why)
            *why = db->describeError();
        return std::nullopt;
    }
    return list;
}

bool ProgressStore::resetAchievements(const std::string &player, std::string *why) {
    std::lock_guard lock(mutex_);
    sqlite::Database *db = open(why);
    if (!db)
        return false;
    // Deletes the rows rather than setting them to 0, so a later report inserts anew with a new
    // seq and any percentage above or below the old one is accepted. Scores are not touched.
    sqlite::Statement remove(*db, "DELETE FROM achievements WHERE player = ?1");
    remove.bindText(1, player);
    if (!remove.run()) {
        if (why)
            *why = db->describeError();
        return false;
    }
    return true;
}

bool ProgressStore::reportScore(const std::string &player, const std::string &leaderboard,
                                const Score &score, std::int64_t nowMs, std::string *why) {
    std::lock_guard lock(mutex_);
    sqlite::Database *db = open(why);
    if (!db)
        return false;
    sqlite::Statement insert(*db, "INSERT INTO scores(player, leaderboard, value, context, "
                                  "reported_ms) VALUES(?1, ?2, ?3, ?4, ?5)");
    // SQLite integers are signed, so the context is stored by its bits: 18446744073709551615 is
    // kept as -1, and the cast in scores() turns it back.
    insert.bindText(1, player)
        .bindText(2, leaderboard)
        .bindInt64(3, score.value)
        .bindInt64(4, static_cast<std::int64_t>(score.context))
        .bindInt64(5, nowMs);
    if (!insert.run()) {
        if (why)
            *why = db->describeError();
        return false;
    }
    return true;
}

std::optional<std::vector<KeptScore>> ProgressStore::scores(const std::string &player,
                                                            const std::string &leaderboard,
                                                            bool lowFirst, std::string *why) {
    std::lock_guard lock(mutex_);
    sqlite::Database *db = open(why);
    if (!db)
        return std::nullopt;
    // A sort direction cannot be a bound parameter, hence two statements, of which only the chosen
    // one is bound and stepped. Ties fall back to seq: values 10, 30, 30 come out as the older 30,
    // the newer 30, then 10.
    sqlite::Statement highFirst(*db, "SELECT value, context, reported_ms FROM scores "
                                     "WHERE player = ?1 AND leaderboard = ?2 "
                                     "ORDER BY value DESC, seq");
    sqlite::Statement lowestFirst(*db, "SELECT value, context, reported_ms FROM scores "
                                       "WHERE player = ?1 AND leaderboard = ?2 "
                                       "ORDER BY value ASC, seq");
    sqlite::Statement &select = lowFirst ? lowestFirst : highFirst;
    select.bindText(1, player).bindText(2, leaderboard);
    std::vector<KeptScore> list;
    sqlite::Step step;
    while ((step = select.step()) == sqlite::Step::Row)
        list.push_back(
            {select.int64At(0), static_cast<std::uint64_t>(select.int64At(1)), select.int64At(2)});
    if (step == sqlite::Step::Failed) {
        if (why)
            *why = db->describeError();
        return std::nullopt;
    }
    return list;
}

} // namespace trel::platform::gamecenter
