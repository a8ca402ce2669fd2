/*
 * Acts as the device's game centre: it checks what the game reports against the profile's lists,
 * keeps it in the store and answers through completion handlers. The game's report, load and reset
 * calls note the signed-in player at once, then do their work on worker_, where a local `done`
 * publishes an event and runs the handler. The control calls work directly on the caller's thread
 * and throw ControlError on failure. Both sides share the player, the sign-in flag, the failure
 * switches and the store. One instance serves the process, built from the profile at first use.
 */
#include "platform/gamecenter/sandbox_game_center.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "platform/clock/device_clock.hpp"
#include "platform/control/verbs.hpp"
#include "platform/core/log.hpp"
#include "platform/core/settle.hpp"
#include "platform/core/utf8.hpp"
#include "platform/device/device.hpp"
#include "platform/device/json_text.hpp"
#include "platform/device/profile_problems.hpp"
#include "platform/events/events.hpp"
#include "platform/gamecenter/game_center_screen.hpp"
#include "platform/network/network.hpp"

namespace trel::platform::gamecenter {

namespace fs = std::filesystem;
using control::ControlError;

namespace {

// One event of the game centre: {"event": what, ...fields}.
template <class Build> void tell(const char *what, Build &&build) {
    events::publish("gamecenter", "gamecenter", [&] {
        // The name is set after build() returns, so it wins over a field called "event". What
        // build() returns must be a JSON object, since indexing an array by a key throws.
        nlohmann::json event = build();
        event["event"] = what;
        return event;
    });
}

// Null stands for success, so an event can carry its "error" field either way.
nlohmann::json outcome(const MaybeError &error) {
    return error ? nlohmann::json(error->code) : nlohmann::json();
}

// An identifier list: inline, or the name of a JSON file that holds it.
std::optional<nlohmann::json> list_or_file(const nlohmann::json &value, const fs::path &folder,
                                           const std::string &key, std::string *problems) {
    // An empty optional means "no list", which leaves every identifier accepted. That differs from
    // an inline [], which is a list with nothing in it and makes every identifier invalid.
    if (value.is_array())
        return value;
    if (!value.is_string()) {
        note_profile_problem(problems, "gamecenter." + key +
                                           " must be a list or a file name; every identifier "
                                           "is taken");
        return std::nullopt;
    }
    fs::path file = value.get<std::string>();
    // A relative name is looked up beside the profile, not in the working directory: "boards.json"
    // with the folder /p becomes /p/boards.json.
    if (file.is_relative())
        file = folder / file;
    nlohmann::json parsed;
    if (!read_json_file(file, parsed, nullptr) || !parsed.is_array()) {
        note_profile_problem(problems, "gamecenter." + key + ": " + file.string() +
                                           " does not hold a JSON list; every identifier is taken");
        return std::nullopt;
    }
    return parsed;
}

std::int64_t now_ms() {
    // The device clock counts in seconds; the cast drops what is below a millisecond, so 1.2345 s
    // gives 1234.
    return static_cast<std::int64_t>(device_clock().now() * 1000);
}

} // namespace

SandboxConfig sandbox_config(const nlohmann::json &section, const fs::path &folder,
                             std::string *problems) {
    // Starts from the defaults and overwrites only what the section states properly. A bad value
    // is noted and skipped, and the rest of the section is still read.
    SandboxConfig config;
    if (section.is_null())
        return config;
    if (!section.is_object()) {
        note_profile_problem(problems, "gamecenter must be an object; its defaults are used");
        return config;
    }
    if (auto it = section.find("signed_in"); it != section.end() && !it->is_null()) {
        if (it->is_boolean())
            config.signedIn = it->get<bool>();
        else
            note_profile_problem(problems, "gamecenter.signed_in must be true or false");
    }
    if (auto it = section.find("player"); it != section.end()) {
        // Read after signed_in and stronger than it: {"signed_in": true, "player": null} ends up
        // signed out.
        if (it->is_null()) {
            config.signedIn = false; // no player on this device
        } else if (it->is_object() && it->value("alias", nlohmann::json()).is_string() &&
                   it->value("id", nlohmann::json()).is_string() &&
                   !(*it)["id"].get<std::string>().empty()) {
            // Reached only after is_object() and both text checks, an order that matters because
            // value() throws on anything but an object. An empty id fails the test and leaves the
            // default player in place.
            config.player = {(*it)["alias"].get<std::string>(), (*it)["id"].get<std::string>()};
        } else {
            note_profile_problem(
                problems, "gamecenter.player must be {\"alias\": text, \"id\": text} or null");
        }
    }
    if (auto it = section.find("achievements"); it != section.end() && !it->is_null()) {
        if (auto list = list_or_file(*it, folder, "achievements", problems)) {
            // Creates the set before any entry is read, so a list that is empty, or whose entries
            // are all bad, still restricts the game to the names in it.
            config.achievements.emplace();
            for (const auto &id : *list) {
                if (id.is_string())
                    config.achievements->insert(id.get<std::string>());
                else
                    note_profile_problem(problems, "gamecenter.achievements: " + id.dump() +
                                                       " is not a text");
            }
        }
    }
    if (auto it = section.find("leaderboards"); it != section.end() && !it->is_null()) {
        if (auto list = list_or_file(*it, folder, "leaderboards", problems)) {
            config.leaderboards.emplace();
            for (const auto &board : *list) {
                // A bare text is a high-first board. So "wins" is stored with false, and {"id":
                // "time", "order": "low-first"} with true. When an id appears twice the first
                // entry stands, because emplace does not overwrite.
                if (board.is_string()) {
                    config.leaderboards->emplace(board.get<std::string>(), false);
                    continue;
                }
                // A missing order counts as high-first. An entry that is not an object gets null
                // here, as value() would throw on it, and then ends in the problem note below.
                nlohmann::json order = board.is_object()
                                           ? board.value("order", nlohmann::json("high-first"))
                                           : nlohmann::json();
                if (board.is_object() && board.value("id", nlohmann::json()).is_string() &&
                    (order == "high-first" || order == "low-first"))
                    config.leaderboards->emplace(board["id"].get<std::string>(),
                                                 order == "low-first");
                else
                    note_profile_problem(problems,
                                         "gamecenter.leaderboards: " + board.dump() +
                                             " is not a text or {\"id\": text, \"order\": "
                                             "\"high-first\" or \"low-first\"}");
            }
        }
    }
    if (auto it = section.find("fail"); it != section.end() && !it->is_null()) {
        if (!it->is_object()) {
            note_profile_problem(problems, "gamecenter.fail must be an object");
        } else {
            // Each name is paired with the address of its flag in config, so writing through the
            // pointer changes config even though the loop copies the pair. A missing or null
            // switch keeps its default.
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
                    note_profile_problem(problems, std::string("gamecenter.fail.") + name +
                                                       " must be true or false");
            }
        }
    }
    return config;
}

// player_ and the flags are set from config_, not from the parameter, which has been moved from by
// then. Members are initialised in the order the class declares them, so config_ must stay
// declared ahead of them. The profile gives only the starting values; sign-ins and setFailure
// change the members, while config_ keeps the lists.
SandboxGameCenter::SandboxGameCenter(SandboxConfig config, const fs::path &deviceFolder)
    : config_(std::move(config)), store_(deviceFolder / "gamecenter"), player_(config_.player),
      authenticated_(config_.signedIn), failLoad_(config_.failLoad),
      failReport_(config_.failReport), failReset_(config_.failReset),
      failScore_(config_.failScore) {}

SandboxGameCenter::~SandboxGameCenter() {
    // Queued work holds `this` and uses the store and the flags, so it must finish before the
    // members go.
    worker_.wait_idle();
}

// Takes the id and the flag under one lock, so that a signIn() running at the same time cannot
// pair the old id with the new state. An empty result means that nobody is signed in.
std::optional<std::string> SandboxGameCenter::signedInPlayer() const {
    std::lock_guard lock(playerMutex_);
    if (!authenticated_.load())
        return std::nullopt;
    return player_.id;
}

Player SandboxGameCenter::player() const {
    // Gives the player whether signed in or not; the control descriptions use this to show
    // progress after a sign-out.
    std::lock_guard lock(playerMutex_);
    return player_;
}

// Runs a completion handler on the sandbox's thread. A handler that throws costs a line, not
// the thread.
template <class Work> void SandboxGameCenter::later(Work &&work) {
    // The work is moved into the queued closure, which must own it because later() returns before
    // it runs. `mutable` is needed since reportAchievements passes a lambda whose call operator is
    // not const.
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
    // Only the form of the identifier is checked here. Whether the profile lists it is decided by
    // reportAchievements.
    if (!identifier || identifier->empty() || !is_valid_utf8(*identifier))
        return std::nullopt;
    return Achievement{*identifier, 0.0, true};
}

Score SandboxGameCenter::scoreForLeaderboard(const std::optional<std::string> &identifier) {
    // Takes any identifier, even none; a score without a usable leaderboard is refused only when
    // reportScores gets it.
    Score score;
    score.leaderboardIdentifier = identifier;
    return score;
}

void SandboxGameCenter::reportAchievements(std::vector<Achievement> achievements,
                                           ErrorHandler handler) {
    // The player is fixed at the time of the call. A sign-out or a change of player before the
    // worker gets to it does not move the report to someone else or cancel it.
    std::optional<std::string> player = signedInPlayer();
    later([this, player, achievements = std::move(achievements),
           handler = std::move(handler)]() mutable {
        // Each path below ends in exactly one call of `done`, so the handler runs once. The event
        // goes out before the handler does. Capturing by reference is fine because `done` does not
        // outlive this run of the lambda.
        auto done = [&](MaybeError error) {
            tell("report", [&] {
                nlohmann::json list = nlohmann::json::array();
                for (const Achievement &a : achievements)
                    list.push_back({{"id", a.identifier}, {"percent", a.percentComplete}});
                return nlohmann::json{{"what", "achievements"},
                                      {"achievements", std::move(list)},
                                      {"error", outcome(error)}};
            });
            handler(error);
        };
        // The order of the tests decides which error the game sees: not signed in first, then the
        // network, then the identifiers. An unknown identifier reported offline is therefore a
        // communications failure, not an invalid parameter.
        if (!player)
            return done(make_error(kErrorNotAuthenticated));
        if (failReport_ || !device_network_online())
            return done(make_error(kErrorCommunicationsFailure));
        // The whole list is checked before the first write, so one unknown identifier means that
        // nothing of the list is kept. An empty list passes and succeeds.
        for (const Achievement &a : achievements)
            if (config_.achievements && !config_.achievements->count(a.identifier))
                return done(make_error(kErrorInvalidParameter));
        // A write that fails ends the loop, but achievements already written stay. Sending the
        // same list again does no harm, as the store ignores a percentage that is not higher.
        for (const Achievement &a : achievements) {
            std::string why;
            if (!store_.reportAchievement(*player, a, now_ms(), &why)) {
                log_plain("game centre: %s", why.c_str());
                return done(make_error(kErrorCommunicationsFailure));
            }
        }
        done(std::nullopt);
    });
}

void SandboxGameCenter::loadAchievements(LoadHandler handler) {
    std::optional<std::string> player = signedInPlayer();
    later([this, player, handler = std::move(handler)] {
        auto done = [&](std::optional<std::vector<Achievement>> list, MaybeError error) {
            // Built before the list is moved into the handler; the other way round the count would
            // come from a moved-from list. On failure the count is null, which keeps it apart from
            // a player with 0 achievements.
            tell("load", [&] {
                return nlohmann::json{{"count", list ? nlohmann::json(list->size()) : nullptr},
                                      {"error", outcome(error)}};
            });
            handler(std::move(list), error);
        };
        if (!player)
            return done(std::nullopt, make_error(kErrorNotAuthenticated));
        if (failLoad_ || !device_network_online())
            return done(std::nullopt, make_error(kErrorCommunicationsFailure));
        std::string why;
        std::optional<std::vector<Achievement>> list = store_.achievements(*player, &why);
        // The game gets the general communications error, while the store's own reason goes to the
        // log.
        if (!list) {
            log_plain("game centre: %s", why.c_str());
            return done(std::nullopt, make_error(kErrorCommunicationsFailure));
        }
        done(std::move(list), std::nullopt);
    });
}

void SandboxGameCenter::resetAchievements(ErrorHandler handler) {
    std::optional<std::string> player = signedInPlayer();
    later([this, player, handler = std::move(handler)] {
        auto done = [&](MaybeError error) {
            tell("reset", [&] { return nlohmann::json{{"error", outcome(error)}}; });
            handler(error);
        };
        if (!player)
            return done(make_error(kErrorNotAuthenticated));
        // The switches are read on the worker, not at the time of the call, so one set in between
        // still affects a request that is waiting.
        if (failReset_ || !device_network_online())
            return done(make_error(kErrorCommunicationsFailure));
        std::string why;
        if (!store_.resetAchievements(*player, &why)) {
            log_plain("game centre: %s", why.c_str());
            return done(make_error(kErrorCommunicationsFailure));
        }
        done(std::nullopt);
    });
}

void SandboxGameCenter::reportScores(std::vector<Score> scores, ErrorHandler handler) {
    std::optional<std::string> player = signedInPlayer();
    later([this, player, scores = std::move(scores), handler = std::move(handler)] {
        auto done = [&](MaybeError error) {
            tell("report", [&] {
                nlohmann::json list = nlohmann::json::array();
                for (const Score &s : scores)
                    list.push_back({{"leaderboard", s.leaderboardIdentifier
                                                        ? nlohmann::json(*s.leaderboardIdentifier)
                                                        : nlohmann::json()},
                                    {"value", s.value}});
                return nlohmann::json{
                    {"what", "scores"}, {"scores", std::move(list)}, {"error", outcome(error)}};
            });
            handler(error);
        };
        if (!player)
            return done(make_error(kErrorNotAuthenticated));
        if (failScore_ || !device_network_online())
            return done(make_error(kErrorCommunicationsFailure));
        for (const Score &s : scores) {
            // The tests run left to right, so the name is read only once it is known to be there.
            // With no list in the profile, any name that is not empty and is valid UTF-8 will do.
            const auto &board = s.leaderboardIdentifier;
            if (!board || board->empty() || !is_valid_utf8(*board) ||
                (config_.leaderboards && !config_.leaderboards->count(*board)))
                return done(make_error(kErrorInvalidParameter));
        }
        for (const Score &s : scores) {
            std::string why;
            // Reading the identifier without a test is allowed here because the loop above has
            // returned for any score that lacks one.
            if (!store_.reportScore(*player, *s.leaderboardIdentifier, s, now_ms(), &why)) {
                log_plain("game centre: %s", why.c_str());
                return done(make_error(kErrorCommunicationsFailure));
            }
        }
        done(std::nullopt);
    });
}

std::shared_ptr<GameCenterViewController> SandboxGameCenter::makeViewController() {
    return std::make_shared<SandboxGameCenterScreen>();
}

void SandboxGameCenter::callHandler(const std::shared_ptr<ViewController> &screen,
                                    const MaybeError &error) {
    // A sign-in before the game has set its handler calls nothing. The game still learns of it,
    // since setAuthenticateHandler looks at the state when its queued turn comes.
    if (handler_)
        handler_(screen, error);
}

std::shared_ptr<SystemScreen> SandboxGameCenter::makeSignInScreen() {
    // A copy for the text on the screen, taken when the screen is made.
    Player who = player();
    return std::make_shared<SystemScreen>(
        "game-center-sign-in", "Game Center",
        std::vector<ScreenButton>{
            {"sign in",
             [this] {
                 authenticated_.store(true);
                 tell("sign-in", [&] {
                     // Read again when the button is pressed, so the event names the player of
                     // that moment even if signIn() has changed it while the screen was up.
                     Player now = player();
                     return nlohmann::json{{"signed_in", true},
                                           {"alias", now.alias},
                                           {"id", now.id},
                                           {"by", "screen"}};
                 });
                 callHandler(nullptr, std::nullopt);
             }},
            {"cancel", [this] { callHandler(nullptr, make_error(kErrorCancelled)); }}},
        "sign in", "player: " + who.alias + " (" + who.id + ")");
}

// As on the device, the handler first runs at the main run loop's next turn: with the sign-in
// screen when nobody is signed in, else with neither screen nor error.
// Offline, a player who is not signed in gets no sign-in screen: the handler runs with the
// communications error alone, and the player stays signed out until the next sign-in starts.
void SandboxGameCenter::setAuthenticateHandler(AuthenticateHandler handler) {
    handler_ = std::move(handler);
    // The handler and the sign-in state are both read inside the queued turn. A sign-in that
    // happens before it is seen, and a handler set again before it replaces the earlier one for
    // that turn too.
    main_queue().async([this] {
        if (isAuthenticated()) {
            callHandler(nullptr, std::nullopt);
        } else if (!device_network_online()) {
            tell("sign-in", [] {
                return nlohmann::json{{"signed_in", false},
                                      {"error", kErrorCommunicationsFailure},
                                      {"by", "network"}};
            });
            callHandler(nullptr, make_error(kErrorCommunicationsFailure));
        } else {
            callHandler(makeSignInScreen(), std::nullopt);
        }
    });
}

void SandboxGameCenter::signIn(Player who) {
    {
        // Id and flag change together under the lock. The block ends before the event and the
        // handler, because player() takes the same lock, and so would a handler that starts a
        // report.
        std::lock_guard lock(playerMutex_);
        player_ = std::move(who);
        authenticated_.store(true);
    }
    tell("sign-in", [&] {
        Player now = player();
        return nlohmann::json{
            {"signed_in", true}, {"alias", now.alias}, {"id", now.id}, {"by", "control"}};
    });
    // Runs on the calling thread, with no screen and no error, which is how the handler is told
    // that the player is signed in.
    callHandler(nullptr, std::nullopt);
}

void SandboxGameCenter::signOut() {
    {
        // player_ is kept, so its progress can still be described. The handler is not called; the
        // game's later calls get the not-authenticated error.
        std::lock_guard lock(playerMutex_);
        authenticated_.store(false);
    }
    tell("sign-in", [] { return nlohmann::json{{"signed_in", false}, {"by", "control"}}; });
}

bool SandboxGameCenter::lowFirst(const std::string &leaderboard) const {
    // High-first is the answer for a board the profile does not list as well as for a profile
    // without a list.
    if (!config_.leaderboards)
        return false;
    auto it = config_.leaderboards->find(leaderboard);
    return it != config_.leaderboards->end() && it->second;
}

nlohmann::json SandboxGameCenter::describeProgress() {
    Player who = player();
    nlohmann::json out = {{"alias", who.alias}, {"id", who.id}, {"signed_in", isAuthenticated()}};
    std::string why;
    // Reads the store directly, so neither a sign-out, the network nor the "load" switch hides the
    // achievements from control.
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
    // With a list in the profile, a name outside it is an error that spells out the known ones,
    // joined as "a, b", or "none" for an empty list. A listed board without scores passes and
    // gives an empty list.
    if (config_.leaderboards && !config_.leaderboards->contains(leaderboard)) {
        std::string known;
        for (const auto &[id, low] : *config_.leaderboards)
            known += (known.empty() ? "" : ", ") + id;
        throw ControlError(
            "no leaderboard \"" + leaderboard +
            "\" on this device (its leaderboards: " + (known.empty() ? "none" : known) + ")");
    }
    std::string why;
    auto list = store_.scores(player().id, leaderboard, lowFirst(leaderboard), &why);
    if (!list)
        throw ControlError(why);
    // With no list in the profile every name is taken, so a name nobody reported to is most
    // likely a typing error: say so rather than print an empty list.
    if (!config_.leaderboards && list->empty())
        throw ControlError("the player has no score on leaderboard \"" + leaderboard +
                           "\"; the profile lists no leaderboards (gamecenter.leaderboards), so "
                           "a name is known only once a score was reported to it");
    nlohmann::json out = nlohmann::json::array();
    for (const KeptScore &s : *list)
        out.push_back({{"value", s.value}, {"context", s.context}, {"reported_ms", s.reportedMs}});
    return out;
}

nlohmann::json SandboxGameCenter::describeState() {
    Player who = player();
    std::string why;
    auto achievements = store_.achievementRecords(who.id, &why);
    // Asked only when the first read worked, so `why` still holds the first failure's reason when
    // it is thrown.
    auto boards = achievements ? store_.leaderboards(who.id, &why) : std::nullopt;
    if (!achievements || !boards)
        throw ControlError(why);
    // The stored milliseconds become seconds with a fraction, so 1500 gives a date of 1.5. An
    // achievement counts as completed from 100 percent on; 99.9 is not enough.
    nlohmann::json list = nlohmann::json::array();
    for (const KeptAchievement &a : *achievements)
        list.push_back({{"id", a.identifier},
                        {"percent", a.percent},
                        {"completed", a.percent >= 100.0},
                        {"date", static_cast<double>(a.reportedMs) / 1000.0}});
    // The game's leaderboards first, in its order, then any other with scores.
    std::vector<std::string> names;
    if (config_.leaderboards)
        for (const auto &[name, low] : *config_.leaderboards)
            names.push_back(name);
    for (const std::string &name : *boards)
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    nlohmann::json leaderboards = nlohmann::json::array();
    for (const std::string &name : names)
        leaderboards.push_back({{"id", name},
                                {"order", lowFirst(name) ? "low-first" : "high-first"},
                                {"scores", describeScores(name)}});
    // Null says that the profile has no list and any identifier is accepted, while an empty array
    // says that none is.
    nlohmann::json declared = nullptr;
    if (config_.achievements)
        declared = nlohmann::json(
            std::vector<std::string>(config_.achievements->begin(), config_.achievements->end()));
    return {{"alias", who.alias},
            {"id", who.id},
            {"signed_in", isAuthenticated()},
            {"achievements", std::move(list)},
            {"declared_achievements", std::move(declared)},
            {"leaderboards", std::move(leaderboards)},
            {"fail",
             {{"load", failLoad_.load()},
              {"report", failReport_.load()},
              {"reset", failReset_.load()},
              {"score", failScore_.load()}}}};
}

void SandboxGameCenter::resetProgress() {
    // Unlike the game's resetAchievements, this does the work before returning and looks at
    // neither the "reset" switch nor the network, so control can clear progress while failures are
    // being simulated.
    std::optional<std::string> who = signedInPlayer();
    if (!who)
        throw ControlError("no player is signed in");
    std::string why;
    if (!store_.resetAchievements(*who, &why))
        throw ControlError(why);
    tell("reset", [] { return nlohmann::json{{"error", nullptr}, {"by", "control"}}; });
}

void SandboxGameCenter::setFailure(const std::string &operation, bool fail) {
    // Maps the name to its switch; a name that matches none gives a null pointer, which is refused
    // before anything is stored. The flags are atomic because the worker reads them while control
    // sets them.
    std::atomic<bool> *target = operation == "load"     ? &failLoad_
                                : operation == "report" ? &failReport_
                                : operation == "reset"  ? &failReset_
                                : operation == "score"  ? &failScore_
                                                        : nullptr;
    if (!target)
        throw ControlError("no operation " + operation + "; one of load, report, reset, score");
    target->store(fail);
    tell("fail", [&] { return nlohmann::json{{"operation", operation}, {"fail", fail}}; });
}

} // namespace trel::platform::gamecenter

namespace trel::platform {

namespace {
// Lets gamecenter_settled look at the game centre without building it; null until the first use
// has finished making it.
std::atomic<gamecenter::SandboxGameCenter *> g_made{nullptr};
}

gamecenter::SandboxGameCenter &sandbox_game_center() {
    // A local static is initialised once even when several threads arrive together; the others
    // wait for it. The object is never deleted, so its destructor does not run at exit.
    static gamecenter::SandboxGameCenter *instance = [] {
        const DeviceProfile &profile = device_profile();
        // A bad value is said at start (check_gamecenter_profile).
        gamecenter::SandboxConfig config =
            gamecenter::sandbox_config(profile.section("gamecenter"), profile.folder(), nullptr);
        // The network switch is read with the rest of the profile, here, rather than by the
        // first report on the game centre's thread.
        device_network_online();
        auto *made = new gamecenter::SandboxGameCenter(std::move(config), profile.folder());
        // The release store pairs with the acquire load in gamecenter_settled: a thread that sees
        // the pointer also sees the finished object.
        g_made.store(made, std::memory_order_release);
        return made;
    }();
    return *instance;
}

void gamecenter_settled(SettleReport &report) {
    const gamecenter::SandboxGameCenter *gc = g_made.load(std::memory_order_acquire);
    // A game centre that was never made counts as 0 handlers and adds no line. With 1 the text
    // reads "1 completion handler", with 2 "2 completion handlers".
    if (std::size_t n = gc ? gc->handlersInFlight() : 0)
        report.busy.push_back(std::to_string(n) + " completion handler" + (n == 1 ? "" : "s") +
                              " on the game centre's thread");
}

gamecenter::GameCenter &device_game_center() {
    return sandbox_game_center();
}

void check_gamecenter_profile(const DeviceProfile &profile, std::vector<std::string> &problems) {
    // Parses the section only for its complaints and drops the config. It uses the same function
    // as the real set-up, so what is reported here is what is skipped there, and it does not build
    // the game centre.
    std::string problem;
    (void)gamecenter::sandbox_config(profile.section("gamecenter"), profile.folder(), &problem);
    if (!problem.empty())
        problems.push_back(std::move(problem));
}

} // namespace trel::platform
