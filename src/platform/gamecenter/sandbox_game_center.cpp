#include "platform/gamecenter/sandbox_game_center.hpp"

#include <charconv>
#include <chrono>
#include <fstream>
#include <system_error>

#include "platform/control/control.hpp"
#include "platform/core/log.hpp"
#include "platform/core/utf8.hpp"
#include "platform/device/device.hpp"
#include "platform/sqlite/database.hpp"
#include "platform/sqlite/statement.hpp"
#include "platform/sqlite/transaction.hpp"

namespace trel::platform::gamecenter {

namespace fs = std::filesystem;
using control::ControlError;
using control::expect_args;

namespace {

void note(std::string *problems, const std::string &text) {
    if (problems)
        *problems += (problems->empty() ? "" : "; ") + text;
}

// An identifier list: inline, or the name of a JSON file that holds it.
std::optional<nlohmann::json> list_or_file(const nlohmann::json &value, const fs::path &folder,
                                           const std::string &key, std::string *problems) {
    if (value.is_array())
        return value;
    if (!value.is_string()) {
        note(problems, "gamecenter." + key +
                           " must be a list or a file name; every identifier "
                           "is taken");
        return std::nullopt;
    }
    fs::path file = value.get<std::string>();
    if (file.is_relative())
        file = folder / file;
    std::ifstream in(file);
    nlohmann::json parsed = nlohmann::json::parse(in, nullptr, false);
    if (!in.is_open() || parsed.is_discarded() || !parsed.is_array()) {
        note(problems, "gamecenter." + key + ": " + file.string() +
                           " does not hold a JSON list; every identifier is taken");
        return std::nullopt;
    }
    return parsed;
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Percentages are kept as their shortest exact text (the store's layer binds no reals).
std::string percent_text(double percent) {
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, percent);
    return ec == std::errc() ? std::string(buffer, end) : std::string("0");
}

double percent_value(const std::string &text) {
    double value = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

} // namespace

SandboxConfig sandbox_config(const nlohmann::json &section, const fs::path &folder,
                             std::string *problems) {
    SandboxConfig config;
    if (section.is_null())
        return config;
    if (!section.is_object()) {
        note(problems, "gamecenter must be an object; its defaults are used");
        return config;
    }
    if (auto it = section.find("signed_in"); it != section.end() && !it->is_null()) {
        if (it->is_boolean())
            config.signedIn = it->get<bool>();
        else
            note(problems, "gamecenter.signed_in must be true or false");
    }
    if (auto it = section.find("player"); it != section.end()) {
        if (it->is_null()) {
            config.signedIn = false; // no player on this device
        } else if (it->is_object() && it->value("alias", nlohmann::json()).is_string() &&
                   it->value("id", nlohmann::json()).is_string() &&
                   !(*it)["id"].get<std::string>().empty()) {
            config.player = {(*it)["alias"].get<std::string>(), (*it)["id"].get<std::string>()};
        } else {
            note(problems, "gamecenter.player must be {\"alias\": text, \"id\": text} or null");
        }
    }
    if (auto it = section.find("achievements"); it != section.end() && !it->is_null()) {
        if (auto list = list_or_file(*it, folder, "achievements", problems)) {
            config.achievements.emplace();
            for (const auto &id : *list) {
                if (id.is_string())
                    config.achievements->insert(id.get<std::string>());
                else
                    note(problems, "gamecenter.achievements: " + id.dump() + " is not a text");
            }
        }
    }
    if (auto it = section.find("leaderboards"); it != section.end() && !it->is_null()) {
        if (auto list = list_or_file(*it, folder, "leaderboards", problems)) {
            config.leaderboards.emplace();
            for (const auto &board : *list) {
                if (board.is_string()) {
                    config.leaderboards->emplace(board.get<std::string>(), false);
                    continue;
                }
                nlohmann::json order = board.is_object()
                                           ? board.value("order", nlohmann::json("high-first"))
                                           : nlohmann::json();
                if (board.is_object() && board.value("id", nlohmann::json()).is_string() &&
                    (order == "high-first" || order == "low-first"))
                    config.leaderboards->emplace(board["id"].get<std::string>(),
                                                 order == "low-first");
                else
                    note(problems, "gamecenter.leaderboards: " + board.dump() +
                                       " is not a text or {\"id\": text, \"order\": "
                                       "\"high-first\" or \"low-first\"}");
            }
        }
    }
    if (auto it = section.find("fail"); it != section.end() && !it->is_null()) {
        if (!it->is_object()) {
            note(problems, "gamecenter.fail must be an object");
        } else {
            std::pair<const char *, bool *> switches[] = {{"load", &config.failLoad},
                                                          {"report", &config.failReport},
                                                          {"reset", &config.failReset},
                                                          {"score", &config.failScore}};
            for (auto [name, flag] : switches) {
                auto value = it->find(name);
                if (value == it->end() || value->is_null())
                    continue;
                if (value->is_boolean())
                    *flag = value->get<bool>();
                else
                    note(problems,
                         std::string("gamecenter.fail.") + name + " must be true or false");
            }
        }
    }
    return config;
}

// ---- the store ----

ProgressStore::ProgressStore(fs::path folder) : folder_(std::move(folder)) {}
ProgressStore::~ProgressStore() = default;

sqlite::Database *ProgressStore::open(std::string *why) {
    if (db_)
        return db_.get();
    std::error_code ec;
    fs::create_directories(folder_, ec);
    std::string error;
    // A report is done for the game once it returns: it must survive a power cut too.
    auto db =
        sqlite::Database::open(folder_ / "gamecenter.sqlite", sqlite::Durability::PowerCut, &error);
    // exec runs one statement at a time.
    if (db &&
        !(db->exec("CREATE TABLE IF NOT EXISTS achievements("
                   " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
                   " player TEXT NOT NULL, identifier TEXT NOT NULL,"
                   " percent TEXT NOT NULL, reported_ms INTEGER NOT NULL,"
                   " UNIQUE(player, identifier))") &&
          db->exec("CREATE TABLE IF NOT EXISTS scores("
                   " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
                   " player TEXT NOT NULL, leaderboard TEXT NOT NULL,"
                   " value INTEGER NOT NULL, context INTEGER NOT NULL,"
                   " reported_ms INTEGER NOT NULL)") &&
          db->exec("CREATE INDEX IF NOT EXISTS scores_board ON scores(player, leaderboard)"))) {
        error = db->describeError();
        db.reset();
    }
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
    sqlite::Statement select(*db, "SELECT identifier, percent FROM achievements "
                                  "WHERE player = ?1 ORDER BY seq");
    select.bindText(1, player);
    std::vector<Achievement> list;
    sqlite::Step step;
    while ((step = select.step()) == sqlite::Step::Row)
        list.push_back({select.bytesAt(0), percent_value(select.bytesAt(1)), false});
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

// ---- the game centre ----

SandboxGameCenter::SandboxGameCenter(SandboxConfig config, const fs::path &deviceFolder)
    : config_(std::move(config)), store_(deviceFolder / "gamecenter"), player_(config_.player),
      authenticated_(config_.signedIn) {}

SandboxGameCenter::~SandboxGameCenter() {
    worker_.wait_idle();
}

SandboxGameCenter &SandboxGameCenter::device() {
    static SandboxGameCenter *instance = [] {
        const DeviceProfile &profile = device_profile();
        std::string problems;
        SandboxConfig config =
            sandbox_config(profile.section("gamecenter"), profile.folder(), &problems);
        if (!problems.empty())
            log_plain("device profile: %s", problems.c_str());
        return new SandboxGameCenter(std::move(config), profile.folder());
    }();
    return *instance;
}

std::optional<std::string> SandboxGameCenter::signedInPlayer() const {
    std::lock_guard lock(playerMutex_);
    if (!authenticated_.load())
        return std::nullopt;
    return player_.id;
}

Player SandboxGameCenter::player() const {
    std::lock_guard lock(playerMutex_);
    return player_;
}

// Runs a completion handler on the sandbox's thread. A handler that throws costs a line, not
// the thread.
template <class Work> void SandboxGameCenter::later(Work &&work) {
    worker_.async([work = std::forward<Work>(work)]() mutable {
        try {
            work();
        } catch (const std::exception &e) {
            log_plain("game centre: a completion handler failed: %s", e.what());
        } catch (...) {
            log_plain("game centre: a completion handler failed");
        }
    });
}

std::optional<Achievement>
SandboxGameCenter::achievementWithIdentifier(const std::optional<std::string> &identifier) {
    if (!identifier || identifier->empty() || !is_valid_utf8(*identifier))
        return std::nullopt;
    return Achievement{*identifier, 0.0, true};
}

Score SandboxGameCenter::scoreForLeaderboard(const std::optional<std::string> &identifier) {
    Score score;
    score.leaderboardIdentifier = identifier;
    return score;
}

void SandboxGameCenter::reportAchievements(std::vector<Achievement> achievements,
                                           ErrorHandler handler) {
    std::optional<std::string> player = signedInPlayer();
    later([this, player, achievements = std::move(achievements), handler = std::move(handler)] {
        if (!player)
            return handler(make_error(kErrorNotAuthenticated));
        if (config_.failReport)
            return handler(make_error(kErrorCommunicationsFailure));
        for (const Achievement &a : achievements)
            if (config_.achievements && !config_.achievements->count(a.identifier))
                return handler(make_error(kErrorInvalidParameter));
        for (const Achievement &a : achievements) {
            std::string why;
            if (!store_.reportAchievement(*player, a, now_ms(), &why)) {
                log_plain("game centre: %s", why.c_str());
                return handler(make_error(kErrorCommunicationsFailure));
            }
        }
        handler(std::nullopt);
    });
}

void SandboxGameCenter::loadAchievements(LoadHandler handler) {
    std::optional<std::string> player = signedInPlayer();
    later([this, player, handler = std::move(handler)] {
        if (!player)
            return handler(std::nullopt, make_error(kErrorNotAuthenticated));
        if (config_.failLoad)
            return handler(std::nullopt, make_error(kErrorCommunicationsFailure));
        std::string why;
        std::optional<std::vector<Achievement>> list = store_.achievements(*player, &why);
        if (!list) {
            log_plain("game centre: %s", why.c_str());
            return handler(std::nullopt, make_error(kErrorCommunicationsFailure));
        }
        handler(list, std::nullopt);
    });
}

void SandboxGameCenter::resetAchievements(ErrorHandler handler) {
    std::optional<std::string> player = signedInPlayer();
    later([this, player, handler = std::move(handler)] {
        if (!player)
            return handler(make_error(kErrorNotAuthenticated));
        if (config_.failReset)
            return handler(make_error(kErrorCommunicationsFailure));
        std::string why;
        if (!store_.resetAchievements(*player, &why)) {
            log_plain("game centre: %s", why.c_str());
            return handler(make_error(kErrorCommunicationsFailure));
        }
        handler(std::nullopt);
    });
}

void SandboxGameCenter::reportScores(std::vector<Score> scores, ErrorHandler handler) {
    std::optional<std::string> player = signedInPlayer();
    later([this, player, scores = std::move(scores), handler = std::move(handler)] {
        if (!player)
            return handler(make_error(kErrorNotAuthenticated));
        if (config_.failScore)
            return handler(make_error(kErrorCommunicationsFailure));
        for (const Score &s : scores) {
            const auto &board = s.leaderboardIdentifier;
            if (!board || board->empty() || !is_valid_utf8(*board) ||
                (config_.leaderboards && !config_.leaderboards->count(*board)))
                return handler(make_error(kErrorInvalidParameter));
        }
        for (const Score &s : scores) {
            std::string why;
            if (!store_.reportScore(*player, *s.leaderboardIdentifier, s, now_ms(), &why)) {
                log_plain("game centre: %s", why.c_str());
                return handler(make_error(kErrorCommunicationsFailure));
            }
        }
        handler(std::nullopt);
    });
}

std::shared_ptr<GameCenterViewController> SandboxGameCenter::makeViewController() {
    return std::make_shared<GameCenterViewController>();
}

void SandboxGameCenter::callHandler(const std::shared_ptr<ViewController> &screen,
                                    const MaybeError &error) {
    if (handler_)
        handler_(screen, error);
}

std::shared_ptr<SystemScreen> SandboxGameCenter::makeSignInScreen() {
    Player who = player();
    return std::make_shared<SystemScreen>(
        "game-center-sign-in", "Game Center",
        std::vector<ScreenButton>{
            {"sign in",
             [this] {
                 authenticated_.store(true);
                 callHandler(nullptr, std::nullopt);
             }},
            {"cancel", [this] { callHandler(nullptr, make_error(kErrorCancelled)); }}},
        "sign in", "player: " + who.alias + " (" + who.id + ")");
}

// As on the device, the handler first runs at the main run loop's next turn: with the sign-in
// screen when nobody is signed in, else with neither screen nor error.
void SandboxGameCenter::setAuthenticateHandler(AuthenticateHandler handler) {
    handler_ = std::move(handler);
    main_queue().async([this] {
        if (isAuthenticated())
            callHandler(nullptr, std::nullopt);
        else
            callHandler(makeSignInScreen(), std::nullopt);
    });
}

void SandboxGameCenter::signIn(Player who) {
    {
        std::lock_guard lock(playerMutex_);
        player_ = std::move(who);
        authenticated_.store(true);
    }
    callHandler(nullptr, std::nullopt);
}

void SandboxGameCenter::signOut() {
    std::lock_guard lock(playerMutex_);
    authenticated_.store(false);
}

bool SandboxGameCenter::lowFirst(const std::string &leaderboard) const {
    if (!config_.leaderboards)
        return false;
    auto it = config_.leaderboards->find(leaderboard);
    return it != config_.leaderboards->end() && it->second;
}

nlohmann::json SandboxGameCenter::describeProgress() {
    Player who = player();
    nlohmann::json out = {{"alias", who.alias}, {"id", who.id}, {"signed_in", isAuthenticated()}};
    std::string why;
    auto list = store_.achievements(who.id, &why);
    if (!list)
        throw ControlError(why);
    nlohmann::json achievements = nlohmann::json::array();
    for (const Achievement &a : *list)
        achievements.push_back({{"id", a.identifier}, {"percent", a.percentComplete}});
    out["achievements"] = achievements;
    return out;
}

nlohmann::json SandboxGameCenter::describeScores(const std::string &leaderboard) {
    std::string why;
    auto list = store_.scores(player().id, leaderboard, lowFirst(leaderboard), &why);
    if (!list)
        throw ControlError(why);
    nlohmann::json out = nlohmann::json::array();
    for (const KeptScore &s : *list)
        out.push_back({{"value", s.value}, {"context", s.context}, {"reported_ms", s.reportedMs}});
    return out;
}

void add_gamecenter_verbs(control::Verbs &verbs) {
    static constexpr const char *kUsage = "signin ALIAS ID | signout | status | scores LEADERBOARD";
    verbs.add(control::Verb{
        "gamecenter", kUsage,
        "the game centre's player: sign in or out while the game runs; what the player has",
        [](const std::vector<std::string> &args) -> nlohmann::json {
            expect_args(args, 1, 3, kUsage);
            SandboxGameCenter &gc = SandboxGameCenter::device();
            const std::string &sub = args[0];
            if (sub == "signin") {
                expect_args(args, 3, 3, "signin ALIAS ID");
                if (args[2].empty() || !is_valid_utf8(args[1]) || !is_valid_utf8(args[2]))
                    throw ControlError("a player needs an alias and an id (UTF-8 text)");
                gc.signIn({args[1], args[2]});
                return {{"signed_in", true}, {"alias", args[1]}, {"id", args[2]}};
            }
            if (sub == "signout") {
                expect_args(args, 1, 1, "signout");
                gc.signOut();
                return {{"signed_in", false}};
            }
            if (sub == "status") {
                expect_args(args, 1, 1, "status");
                return gc.describeProgress();
            }
            if (sub == "scores") {
                expect_args(args, 2, 2, "scores LEADERBOARD");
                return gc.describeScores(args[1]);
            }
            throw ControlError("no such gamecenter verb: " + sub + "; usage: " + kUsage);
        }});
}

} // namespace trel::platform::gamecenter
