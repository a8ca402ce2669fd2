// The sandbox device's game centre: its profile section, the progress it keeps per player in
// SQLite, its failure switches, and the sign-in screen with the service on top.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/application/application.hpp"
#include "platform/application/sandbox_application.hpp"
#include "platform/control/verbs.hpp"
#include "platform/core/dispatch.hpp"
#include "platform/gamecenter/gamecenter_verbs.hpp"
#include "platform/gamecenter/sandbox_game_center.hpp"
#include "platform/network/network.hpp"
#include "services/qogamekit/GameCenterW.hpp"
#include "support/test_support.hpp"

namespace trel {
namespace {

namespace gc = platform::gamecenter;
using gc::SandboxConfig;
using gc::SandboxGameCenter;
using nlohmann::json;

// Parses a profile section written as JSON text. A file name inside the section is looked up in
// folder, and complaints are gathered in problems when the caller passes a string for them.
SandboxConfig config_of(const char *text, const std::filesystem::path &folder = {},
                        std::string *problems = nullptr) {
    return gc::sandbox_config(json::parse(text), folder, problems);
}

// Runs an operation and waits for its handler; gives the error it reported.
gc::MaybeError report(SandboxGameCenter &center, const std::string &id, double percent = 100.0) {
    // The handler runs on another thread and writes here by reference. waitIdle() must come before
    // the return: it keeps this local alive until the handler is done and makes the result ready
    // to read.
    gc::MaybeError result;
    center.reportAchievements({{id, percent, false}}, [&](const gc::MaybeError &e) { result = e; });
    center.waitIdle();
    return result;
}
// The score is made by the centre itself, which fills in the leaderboard, and only the value is
// set afterwards. A missing board is passed on as it is, so the refusal comes from reportScores.
gc::MaybeError score(SandboxGameCenter &center, std::optional<std::string> board,
                     std::int64_t value) {
    gc::MaybeError result;
    gc::Score s = center.scoreForLeaderboard(std::move(board));
    s.value = value;
    center.reportScores({s}, [&](const gc::MaybeError &e) { result = e; });
    center.waitIdle();
    return result;
}
// Follows the same start, wait and return pattern as report(); an empty result means the reset
// succeeded.
gc::MaybeError reset(SandboxGameCenter &center) {
    gc::MaybeError result;
    center.resetAchievements([&](const gc::MaybeError &e) { result = e; });
    center.waitIdle();
    return result;
}
// Keeps "no list" apart from "an empty list". ids() gives an empty vector for both, so tests that
// care about the difference look at list itself.
struct Loaded {
    std::optional<std::vector<gc::Achievement>> list;
    gc::MaybeError error;
    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (const auto &a : list.value_or(std::vector<gc::Achievement>{}))
            out.push_back(a.identifier);
        return out;
    }
};
// Copies the list and the error out of the handler, because both are read after it has returned.
Loaded load(SandboxGameCenter &center) {
    Loaded result;
    center.loadAchievements([&](const auto &list, const gc::MaybeError &e) {
        result.list = list;
        result.error = e;
    });
    center.waitIdle();
    return result;
}
// Turns "no error" into 0, so success and failure can be compared with a single number.
int code(const gc::MaybeError &e) {
    return e ? e->code : 0;
}

TEST(GameCenterProfile, DefaultsAndAFullSection) {
    // A section of null counts as no section: the player is signed in, no failure is switched on,
    // and the two lists are unset, which means that names are not restricted.
    SandboxConfig defaults = config_of("null");
    EXPECT_TRUE(defaults.signedIn);
    EXPECT_FALSE(defaults.achievements);
    EXPECT_FALSE(defaults.leaderboards);
    EXPECT_FALSE(defaults.failLoad || defaults.failReport || defaults.failReset ||
                 defaults.failScore);

    test::TempDir dir;
    dir.write("ids.json", R"(["a", "b"])");
    std::string problems;
    // Here "achievements" is a file name, resolved against the temporary folder passed below,
    // while the leaderboards mix a plain name with an object.
    SandboxConfig c = config_of(R"({"signed_in": false, "player": {"alias": "Ann", "id": "G:7"},
        "achievements": "ids.json",
        "leaderboards": ["high", {"id": "speedrun", "order": "low-first"}],
        "fail": {"load": true, "score": true}})",
                                dir.path(), &problems);
    EXPECT_EQ(problems, "");
    EXPECT_FALSE(c.signedIn);
    EXPECT_EQ(c.player.alias, "Ann");
    EXPECT_EQ(c.player.id, "G:7");
    EXPECT_EQ(*c.achievements, (std::set<std::string, std::less<>>{"a", "b"}));
    ASSERT_TRUE(c.leaderboards);
    // The stored flag is true for a low-first leaderboard. "high" gives no order and gets false,
    // so the highest score leads.
    EXPECT_FALSE(c.leaderboards->at("high"));
    EXPECT_TRUE(c.leaderboards->at("speedrun"));
    EXPECT_TRUE(c.failLoad && c.failScore && !c.failReport && !c.failReset);
    // A null player overrides the default of being signed in, though signed_in is not given.
    EXPECT_FALSE(config_of(R"({"player": null})").signedIn); // no player on the device
}

TEST(GameCenterProfile, WrongTypesAreReportedAndKeepTheirDefaults) {
    // Each section holds one mistake. The problem is matched as a part of the reported text, so
    // the rest of the wording may change.
    struct Case {
        const char *section;
        const char *problem;
    } cases[] = {
        {R"(7)", "gamecenter must be an object"},
        {R"({"signed_in": "yes"})", "gamecenter.signed_in must be true or false"},
        {R"({"player": {"alias": 1, "id": "x"}})", "gamecenter.player must be"},
        {R"({"player": {"alias": "a", "id": ""}})", "gamecenter.player must be"},
        {R"({"achievements": 5})", "gamecenter.achievements must be a list or a file name"},
        {R"({"achievements": "missing.json"})", "does not hold a JSON list"},
        {R"({"leaderboards": [{"id": "x", "order": "sideways"}]})", "gamecenter.leaderboards:"},
        {R"({"fail": {"load": 1}})", "gamecenter.fail.load must be true or false"},
        {R"({"fail": []})", "gamecenter.fail must be an object"},
    };
    SandboxConfig defaults;
    for (const Case &c : cases) {
        std::string problems;
        // The folder does not exist, which is what makes "missing.json" unreadable. The other
        // cases do not depend on it.
        SandboxConfig got = config_of(c.section, "/nonexistent", &problems);
        EXPECT_NE(problems.find(c.problem), std::string::npos) << c.section << ": " << problems;
        EXPECT_EQ(got.signedIn, defaults.signedIn) << c.section;
        EXPECT_EQ(got.player.id, defaults.player.id) << c.section;
        EXPECT_FALSE(got.failLoad) << c.section;
        // After a mistake the achievement list may be unset or empty, but it must not hold names.
        EXPECT_FALSE(got.achievements && !got.achievements->empty()) << c.section;
    }
}

// The inner block destroys the first centre before another one opens the same folder, so what is
// read back can come only from the database.
TEST(SandboxGameCenter, ProgressSurvivesARestartAndPlayersAreKeptApart) {
    test::TempDir dir;
    {
        SandboxGameCenter center({}, dir.path());
        EXPECT_EQ(code(report(center, "second")), 0);
        EXPECT_EQ(code(report(center, "first", 50.0)), 0);
        // The stored percentage only rises: 50 and then 20 leaves 50, which is read back after the
        // restart.
        EXPECT_EQ(code(report(center, "first", 20.0)), 0); // a lower percentage does not stick
        EXPECT_EQ(code(score(center, "board", -3)), 0);
        // Signing in over another player switches to the new one without a sign-out, and from here
        // on reports belong to G:2.
        center.signIn({"Bea", "G:2"});
        EXPECT_EQ(code(report(center, "bea_only")), 0);
    }
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "gamecenter" / "gamecenter.sqlite"));
    SandboxGameCenter again({}, dir.path());
    Loaded mine = load(again);
    EXPECT_EQ(code(mine.error), 0);
    // The list comes back in the order of first report. Sorting by name would put "first" ahead of
    // "second".
    EXPECT_EQ(mine.ids(), (std::vector<std::string>{"second", "first"}));
    EXPECT_EQ(mine.list->at(1).percentComplete, 50.0);
    again.signIn({"Bea", "G:2"});
    EXPECT_EQ(load(again).ids(), (std::vector<std::string>{"bea_only"}));
    // A reset clears this player's progress only.
    EXPECT_EQ(code(reset(again)), 0);
    EXPECT_TRUE(load(again).ids().empty());
    // Progress is found by the player's id, so signing in with the default id returns to the first
    // player. Both achievements are still there after the other player's reset.
    again.signIn({"Player", SandboxConfig().player.id});
    EXPECT_EQ(load(again).ids().size(), 2u);
    EXPECT_EQ(again.describeScores("board").at(0).at("value"), -3);
}

TEST(SandboxGameCenter, ScoresAreKeptBestFirstByTheLeaderboardsOrder) {
    test::TempDir dir;
    SandboxGameCenter center(config_of(R"({"leaderboards": ["high",
        {"id": "low", "order": "low-first"}]})"),
                             dir.path());
    // Reported out of order and with both ends of the int range, so the expected lists can come
    // only from sorting by value. All four scores are kept, not just the best one.
    const std::int64_t values[] = {5, INT_MIN, INT_MAX, -1};
    for (std::int64_t v : values) {
        EXPECT_EQ(code(score(center, "high", v)), 0);
        EXPECT_EQ(code(score(center, "low", v)), 0);
    }
    // Reads the values in the order that describeScores gives them; sorting here would hide a
    // wrong order.
    auto list = [&](const char *board) {
        std::vector<std::int64_t> out;
        for (const auto &s : center.describeScores(board))
            out.push_back(s.at("value").get<std::int64_t>());
        return out;
    };
    EXPECT_EQ(list("high"), (std::vector<std::int64_t>{INT_MAX, 5, -1, INT_MIN}));
    EXPECT_EQ(list("low"), (std::vector<std::int64_t>{INT_MIN, -1, 5, INT_MAX}));
}

// With no leaderboards in the profile every name is taken: a name the player never reported
// to is refused with the reason rather than shown as an empty list.
TEST(SandboxGameCenter, ScoresOfALeaderboardNobodyReportedToAreRefusedWhenTheProfileListsNone) {
    test::TempDir dir;
    SandboxGameCenter center({}, dir.path());
    // This score makes "board" known to the centre, and the misspelt "bord" is then the contrast.
    EXPECT_EQ(code(score(center, "board", 7)), 0);
    EXPECT_EQ(center.describeScores("board").size(), 1u);
    try {
        center.describeScores("bord");
        // Reached only if describeScores returns instead of throwing, so a missing refusal fails
        // the test.
        ADD_FAILURE() << "scores of a leaderboard nobody reported to";
    } catch (const platform::control::ControlError &e) {
        EXPECT_NE(std::string(e.what()).find("no score on leaderboard \"bord\""), std::string::npos)
            << e.what();
    }
}

TEST(SandboxGameCenter, UndefinedRefusedAndSignedOutAreFailuresOfThePlatform) {
    test::TempDir dir;
    SandboxGameCenter center(config_of(R"({"achievements": ["known"], "leaderboards": ["lb"]})"),
                             dir.path());
    EXPECT_EQ(code(report(center, "known")), 0);
    // The profile lists only "known", and any other name fails with the error of an invalid
    // parameter, delivered through the handler.
    EXPECT_EQ(code(report(center, "unknown")), gc::kErrorInvalidParameter);
    EXPECT_EQ(code(score(center, "lb", 1)), 0);
    EXPECT_EQ(code(score(center, "other", 1)), gc::kErrorInvalidParameter);
    EXPECT_EQ(code(score(center, std::nullopt, 1)), gc::kErrorInvalidParameter);
    // A missing name, an empty one and one that is not valid UTF-8 (the byte 0xff never occurs in
    // it) give no achievement object at all.
    for (std::optional<std::string> refused :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("\xff\xfe")})
        EXPECT_FALSE(center.achievementWithIdentifier(refused));
    // Length is no reason for refusal: 100 * 1024 makes a name of 102400 characters. It is not in
    // the profile's list either, since that check comes only when the achievement is reported.
    EXPECT_TRUE(center.achievementWithIdentifier(std::string(100 * 1024, 'x')));
    center.signOut();
    EXPECT_EQ(code(report(center, "known")), gc::kErrorNotAuthenticated);
    EXPECT_EQ(code(load(center).error), gc::kErrorNotAuthenticated);
    // A signed-out load gives no list, which callers can tell from a player with no progress.
    EXPECT_FALSE(load(center).list);
    EXPECT_EQ(code(reset(center)), gc::kErrorNotAuthenticated);
    EXPECT_EQ(code(score(center, "lb", 1)), gc::kErrorNotAuthenticated);
    center.signIn({"Player", SandboxConfig().player.id});
    // Signing out erased nothing, and the refused "unknown" left no trace in the progress.
    EXPECT_EQ(load(center).ids(), (std::vector<std::string>{"known"}));
}

TEST(SandboxGameCenter, EachFailureSwitchFailsItsOperationOnly) {
    struct Case {
        const char *fail;
        bool load, report, reset, score;
    } cases[] = {
        {"load", true, false, false, false},
        {"report", false, true, false, false},
        {"reset", false, false, true, false},
        {"score", false, false, false, true},
    };
    // All four operations run in each case, so a switch that also broke a neighbouring operation
    // would show. With "load", for example, only the second check expects the network error and
    // the others expect 0.
    for (const Case &c : cases) {
        // A new folder for each case keeps the progress of one from reaching the next.
        test::TempDir dir;
        SandboxGameCenter center(
            config_of(("{\"fail\": {\"" + std::string(c.fail) + "\": true}}").c_str()), dir.path());
        const int net = gc::kErrorCommunicationsFailure;
        EXPECT_EQ(code(report(center, "a")), c.report ? net : 0) << c.fail;
        EXPECT_EQ(code(load(center).error), c.load ? net : 0) << c.fail;
        EXPECT_EQ(code(reset(center)), c.reset ? net : 0) << c.fail;
        EXPECT_EQ(code(score(center, "b", 1)), c.score ? net : 0) << c.fail;
    }
}

// Offline, every operation fails as a lost connection fails it and keeps nothing; a player
// who is not signed in gets the error and no sign-in screen. Back online, all works.
TEST(SandboxGameCenter, OfflineEveryOperationFailsAsALostConnection) {
    test::TempDir dir;
    SandboxGameCenter center({}, dir.path());
    // The network switch is shared by the whole process. The destructor turns it back on even when
    // an ASSERT leaves the test early, so later tests do not run offline.
    struct BackOnline {
        ~BackOnline() { platform::set_device_network_online(true); }
    } backOnline;
    // Stored while online, so that the end of the test can show that the offline reset did not
    // clear it.
    ASSERT_EQ(code(report(center, "kept")), 0);
    platform::set_device_network_online(false);
    const int net = gc::kErrorCommunicationsFailure;
    EXPECT_EQ(code(report(center, "lost")), net);
    EXPECT_EQ(code(score(center, "b", 1)), net);
    EXPECT_EQ(code(reset(center)), net);
    EXPECT_EQ(code(load(center).error), net);
    EXPECT_FALSE(load(center).list);

    center.signOut();
    std::vector<std::pair<bool, int>> calls; // (a screen came, the error's code)
    // Installing the handler only queues its first call, so the drain below is needed before the
    // list of calls is read.
    center.setAuthenticateHandler([&](auto screen, const gc::MaybeError &e) {
        calls.emplace_back(screen != nullptr, code(e));
    });
    platform::main_queue().drain();
    // Exactly one call, with no screen and the network error. A sign-in screen would have made the
    // first value true.
    EXPECT_EQ(calls, (std::vector<std::pair<bool, int>>{{false, net}}));
    EXPECT_FALSE(center.isAuthenticated());

    platform::set_device_network_online(true);
    center.signIn({"Player", SandboxConfig().player.id});
    // "lost" is not sent later on: an operation that failed offline is dropped, not kept for when
    // the network returns.
    EXPECT_EQ(load(center).ids(), (std::vector<std::string>{"kept"}));
    EXPECT_EQ(code(score(center, "b", 1)), 0);
}

TEST(SandboxGameCenter, HandlersRunOnTheSandboxsOwnThread) {
    test::TempDir dir;
    SandboxGameCenter center({}, dir.path());
    // Starts as the id of no thread, so the first check below proves that the handler ran and the
    // second that it ran somewhere other than here.
    std::thread::id ran;
    center.loadAchievements(
        [&](const auto &, const gc::MaybeError &) { ran = std::this_thread::get_id(); });
    // The handler writes to a local of this test, so the wait must come before the value is read
    // and before the test ends.
    center.waitIdle();
    EXPECT_NE(ran, std::thread::id());
    EXPECT_NE(ran, std::this_thread::get_id());
}

// The service over the sandbox: the sign-in screen appears, is answered, and the status
// follows with no call from the scripts.
TEST(SandboxGameCenter, TheSignInScreenIsAnsweredAndTheStatusFollows) {
    struct Case {
        const char *button;
        int status;
    } cases[] = {{"sign in", 1}, {"cancel", 0}};
    for (const Case &c : cases) {
        test::TempDir dir;
        SandboxGameCenter center(config_of(R"({"signed_in": false})"), dir.path());
        QoRequestManager registry;
        // With after_ms at 0 the answer still does not come during presentation: the screen can be
        // inspected after the second drain and is answered in the third.
        platform::ScreenAnswers answers(
            json{{"game-center-sign-in", {{"button", c.button}, {"after_ms", 0}}}});
        platform::SandboxApplication app(&answers);
        GameCenterW service(center, registry, app, platform::main_queue());
        test::LogCapture logs;
        service.initialize();
        // Still 0 in both cases, as initialize() has only queued its work and nobody has answered
        // yet.
        EXPECT_EQ(service.getStatus(), 0);
        platform::main_queue().drain(); // authenticateLocalUser installs the handler
        platform::main_queue().drain(); // the handler gets the sign-in screen
        auto shown = platform::shown_system_screens(app);
        ASSERT_EQ(shown.size(), 1u) << c.button;
        EXPECT_EQ(shown[0]->kind(), "game-center-sign-in");
        EXPECT_EQ(shown[0]->buttonNames(), (std::vector<std::string>{"sign in", "cancel"}));
        platform::main_queue().drain(); // the answer
        EXPECT_TRUE(platform::shown_system_screens(app).empty());
        // The service is not called between the answer and this check. The same steps end in 1 for
        // "sign in" and 0 for "cancel".
        EXPECT_EQ(service.getStatus(), c.status) << c.button;
        EXPECT_TRUE(
            logs.contains(std::string("screen answered: game-center-sign-in: ") + c.button));
    }
}

TEST(SandboxGameCenter, DeviceControlSignsInWhileTheGameRuns) {
    test::TempDir dir;
    SandboxGameCenter center(config_of(R"({"signed_in": false})"), dir.path());
    int calls = 0;
    // Counts only calls that bring neither a screen nor an error, which is how a finished sign-in
    // is told. The call that offers the sign-in screen is left out.
    center.setAuthenticateHandler([&](auto screen, const gc::MaybeError &e) {
        if (!screen && !e)
            ++calls;
    });
    center.signIn({"Cy", "G:3"});
    EXPECT_TRUE(center.isAuthenticated());
    // The queue has not been drained since the handler was installed, so signIn() must call the
    // handler itself and not through the main queue.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(center.describeProgress().at("alias"), "Cy");
    center.signOut();
    EXPECT_FALSE(center.isAuthenticated());
    // The handler's first call (the sign-in screen) was queued when it was installed.
    platform::main_queue().drain();
}

// The "gamecenter" verb, on the device's own game centre (a device folder of the test's).
TEST(SandboxGameCenter, TheDeviceControlVerb) {
    test::TempDir dir;
    dir.write("device.json",
              R"({"gamecenter": {"signed_in": false, "leaderboards": ["board", "time"]}})");
    // TREL_DEVICE names the device folder, so it is set before the first verb runs. The last
    // argument replaces a value that is already set, and the variable stays set after this test.
    setenv("TREL_DEVICE", dir.path().c_str(), 1);
    platform::control::Verbs verbs;
    platform::add_gamecenter_verbs(verbs);
    // Wraps the words of a command as a control request. The reply holds "ok" with either "result"
    // or "error".
    auto call = [&](std::vector<std::string> args) {
        return verbs.handle(json{{"verb", "gamecenter"}, {"args", args}});
    };
    EXPECT_EQ(call({"status"}).at("result").at("signed_in"), false);
    // The alias comes first and the id second, as the status below confirms.
    json in = call({"signin", "Dee", "G:4"});
    ASSERT_EQ(in.at("ok"), true) << in.dump();
    EXPECT_TRUE(platform::sandbox_game_center().isAuthenticated());
    json status = call({"status"}).at("result");
    EXPECT_EQ(status.at("alias"), "Dee");
    EXPECT_EQ(status.at("id"), "G:4");
    EXPECT_EQ(status.at("achievements"), json::array());
    // A leaderboard from the profile without scores gives an empty list, while a name outside the
    // profile is refused with the known names.
    EXPECT_EQ(call({"scores", "board"}).at("result"), json::array());
    json unknown = call({"scores", "bord"});
    EXPECT_EQ(unknown.at("ok"), false);
    EXPECT_EQ(unknown.value("error", ""),
              "no leaderboard \"bord\" on this device (its leaderboards: board, time)");

    // What the inspector shows and switches: progress with dates, leaderboards, failures.
    SandboxGameCenter &center = platform::sandbox_game_center();
    // Reported directly on the centre that the verb also works on, so the state below must show it
    // at once.
    EXPECT_EQ(code(report(center, "first", 50.0)), 0);
    EXPECT_EQ(code(score(center, "board", 7)), 0);
    json state = call({"state"}).at("result");
    ASSERT_EQ(state.at("achievements").size(), 1u) << state.dump();
    // An achievement counts as completed by its percentage: 50 is listed with its progress but not
    // as completed.
    EXPECT_EQ(state["achievements"][0]["percent"], 50.0);
    EXPECT_EQ(state["achievements"][0]["completed"], false);
    EXPECT_GT(state["achievements"][0]["date"].get<double>(), 1.7e9);
    // Every leaderboard of the device, those without a score too.
    ASSERT_EQ(state.at("leaderboards").size(), 2u) << state.dump();
    // The boards are found by id, so the test does not depend on their order in the state.
    for (const json &board : state["leaderboards"]) {
        if (board["id"] == "board")
            EXPECT_EQ(board["scores"][0]["value"], 7);
        else
            EXPECT_EQ(board.at("scores"), json::array()) << board.dump();
    }
    EXPECT_EQ(state["fail"]["load"], false);
    // The switch works on the running centre: the next load fails, a report in between succeeds,
    // and "off" lets loads through again without a restart.
    EXPECT_EQ(call({"fail", "load", "on"}).at("ok"), true);
    EXPECT_EQ(code(load(center).error), gc::kErrorCommunicationsFailure);
    EXPECT_EQ(code(report(center, "first", 60.0)), 0) << "only the load fails";
    EXPECT_EQ(call({"fail", "load", "off"}).at("ok"), true);
    EXPECT_EQ(code(load(center).error), 0);
    // Resets the progress of the signed-in player, here the "first" that had reached 60 percent.
    EXPECT_EQ(call({"reset"}).at("ok"), true);
    EXPECT_EQ(call({"state"}).at("result").at("achievements"), json::array());

    EXPECT_EQ(call({"signout"}).at("ok"), true);
    EXPECT_FALSE(platform::sandbox_game_center().isAuthenticated());
    EXPECT_EQ(call({"reset"}).at("ok"), false) << "nobody is signed in";
    // Each row breaks one rule: no command, an unknown one, too few words, an empty id, a word too
    // many, an unknown operation, or a switch value other than on and off.
    const std::vector<std::string> bad[] = {{},
                                            {"dance"},
                                            {"signin", "Dee"},
                                            {"signin", "Dee", ""},
                                            {"scores"},
                                            {"signout", "x"},
                                            {"fail", "fly", "on"},
                                            {"fail", "load", "maybe"},
                                            {"fail", "load"},
                                            {"state", "x"}};
    for (const auto &args : bad) {
        json reply = call(args);
        // A bad command must come back as a reply with an error text and not as an exception out
        // of handle().
        EXPECT_EQ(reply.at("ok"), false) << json(args).dump();
        EXPECT_TRUE(reply.contains("error")) << json(args).dump();
    }
    // The player was signed out before the loop, so this shows that the two incomplete signin
    // commands signed nobody in.
    EXPECT_FALSE(platform::sandbox_game_center().isAuthenticated());
}

} // namespace
} // namespace trel
