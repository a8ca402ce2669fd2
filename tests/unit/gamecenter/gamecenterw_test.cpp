// GameCenterW over the fake game centre: sign-in, unlock, reset, the achievements sync and its
// text, scores, and the game-centre screens.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/application/application.hpp"
#include "platform/application/sandbox_application.hpp"
#include "platform/application/system_screen.hpp"
#include "platform/core/dispatch.hpp"
#include "platform/gamecenter/fake_game_center.hpp"
#include "platform/gamecenter/game_center_screen.hpp"
#include "services/qogamekit/GameCenterW.hpp"
#include "support/test_support.hpp"

namespace trel {
namespace {

namespace gc = platform::gamecenter;
using gc::FakeGameCenter;
using platform::SystemScreen;

// These four strings are what the tests hand to LogCapture::count as its first argument, next to
// the expected message. They are compared as text, so a rename of the logged method must be
// repeated here.
const char kSubmit[] = "-[GameCenterW submitAchievement:percentComplete:completionBanner:]";
const char kLoad[] = "-[GameCenterW asyncLoadAchievements]";
const char kReset[] = "-[GameCenterW resetAchievements]";
const char kScore[] = "-[GameCenterW submitScore:forLeaderboard:]";
// The text that a kErrorCommunicationsFailure must add after each "Error ...: " prefix checked
// below. The score tests look for the line's opening words only and do not use it.
const char kNetError[] = "Error Domain=GKErrorDomain Code=3 \"The requested operation could not "
                         "be completed due to an error communicating with the server.\"";

// Builds a load result in the order given, each entry at 100 percent with no banner. The ids are
// taken by value and walked by non-const reference because each one is moved into its achievement.
std::vector<gc::Achievement> named(std::vector<std::string> ids) {
    std::vector<gc::Achievement> list;
    for (auto &id : ids)
        list.push_back({std::move(id), 100.0, false});
    return list;
}

// The order of the members matters. The service is built from the fake, the registry and the
// application, so it is declared last and destroyed first, while the things it was given still
// exist.
class GameCenterWTest : public ::testing::Test {
  protected:
    // GoogleTest calls this before the fixture's members are destroyed, so blocks still waiting on
    // the main queue run against a live service and do not spill into the next test.
    void TearDown() override {
        // Close whatever is still shown and run what is queued, before the service goes.
        for (auto &screen : platform::shown_system_screens(app))
            screen->dismissViewControllerAnimated(false, {});
        platform::main_queue().drain();
    }
    std::vector<std::shared_ptr<SystemScreen>> shown() {
        return platform::shown_system_screens(app);
    }

    FakeGameCenter fake;
    QoRequestManager registry;
    // With "manual" for each kind of screen, nothing answers a screen by itself: it stays up until
    // the test presses a button or TearDown dismisses it.
    platform::ScreenAnswers manual{nlohmann::json::parse(
        R"({"game-center-sign-in": {"button": "manual"},
            "game-center-achievements": {"button": "manual"},
            "game-center-leaderboard": {"button": "manual"}})")};
    platform::SandboxApplication app{&manual};
    GameCenterW service{fake, registry, app, platform::main_queue()};
};

TEST_F(GameCenterWTest, InitializeLogsThePlainLineAndSignsInAtTheNextTurnOfTheMainQueue) {
    test::LogCapture logs;
    // Empties the queue first, so that the later drain runs only what initialize() put there.
    platform::main_queue().drain();
    EXPECT_TRUE(service.initialize());
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0], "@gkw_initialize");
    EXPECT_EQ(fake.handlerInstalls(), 0); // not before the main queue turns
    // The install count goes from 0 to 1 across this drain, which shows that initialize() only
    // queues the sign-in.
    platform::main_queue().drain();
    EXPECT_EQ(fake.handlerInstalls(), 1);
}

TEST_F(GameCenterWTest, APlayerAlreadySignedInGetsNoHandlerAndNoScreen) {
    fake.setAuthenticated(true);
    service.initialize();
    // The drain is needed for the zero below to mean anything: without it the count would be 0
    // even if a handler were about to be installed.
    platform::main_queue().drain();
    EXPECT_EQ(fake.handlerInstalls(), 0);
    EXPECT_TRUE(shown().empty());
    EXPECT_EQ(service.getStatus(), 1);
}

TEST_F(GameCenterWTest, TheHandlerPresentsTheSignInScreenAndIgnoresCallsWithoutOne) {
    service.initialize();
    platform::main_queue().drain();
    // The button's action stands for the player signing in. Pressing it flips the fake's state,
    // and getStatus() goes from 0 to 1 with no further call to the handler.
    auto signIn = std::make_shared<SystemScreen>(
        "game-center-sign-in", "Game Center",
        std::vector<platform::ScreenButton>{{"sign in", [this] { fake.setAuthenticated(true); }}},
        "sign in");
    ASSERT_TRUE(fake.callHandler(signIn, std::nullopt));
    ASSERT_EQ(shown().size(), 1u);
    EXPECT_EQ(shown()[0], signIn);
    // The screen must be presented by the root controller of the key window, not merely be listed
    // as shown.
    EXPECT_EQ(signIn->presentingViewController(), app.keyWindow()->rootViewController.get());
    EXPECT_EQ(service.getStatus(), 0);
    ASSERT_TRUE(signIn->press("sign in"));
    EXPECT_EQ(service.getStatus(), 1);
    // Called again without a screen, with or without an error: nothing happens.
    EXPECT_TRUE(fake.callHandler(nullptr, gc::make_error(gc::kErrorCancelled)));
    EXPECT_TRUE(fake.callHandler(nullptr, std::nullopt));
    EXPECT_TRUE(shown().empty());
}

TEST_F(GameCenterWTest, UnlockReportsOneAchievementAtOneHundredPercentWithoutABanner) {
    test::LogCapture logs;
    service.submitAchievement("first_win", GameCenterW::kUnlockPercent, false);
    // One entry per report call, each holding the list of achievements passed in that call, hence
    // the two size checks before the fields are read.
    auto reports = fake.reportedAchievements();
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_EQ(reports[0].size(), 1u);
    EXPECT_EQ(reports[0][0].identifier, "first_win");
    EXPECT_EQ(reports[0][0].percentComplete, 100.0);
    EXPECT_FALSE(reports[0][0].showsCompletionBanner);
    // Completes the pending report without an error, so the empty log covers the completion as
    // well as the submission.
    ASSERT_TRUE(fake.finishReport());
    EXPECT_TRUE(logs.lines().empty()) << logs.text(); // success is not reported
}

TEST_F(GameCenterWTest, ARefusedIdentifierIsLoggedAndNothingIsReported) {
    fake.refuseIdentifier("refused");
    // A missing identifier is printed as "(null)", while an empty one leaves the line ending in a
    // space, so the two stay distinguishable in the log.
    struct Case {
        std::optional<std::string> identifier;
        const char *line;
    } cases[] = {
        {std::nullopt, "invalid achievement id (null)"},
        {"", "invalid achievement id "},
        {"refused", "invalid achievement id refused"},
    };
    for (const Case &c : cases) {
        // A fresh capture for each case, so a count of 1 can come only from this identifier.
        test::LogCapture logs;
        service.submitAchievement(c.identifier, 100.0, false);
        EXPECT_EQ(logs.count(kSubmit, c.line), 1) << logs.text();
    }
    // Checked after all three cases: a refused identifier must stop the submission before it
    // reaches the game centre.
    EXPECT_TRUE(fake.reportedAchievements().empty());
}

TEST_F(GameCenterWTest, FailuresReportedLaterGoToTheLogOnly) {
    test::LogCapture logs;
    // All four operations are started before one is finished. The fake holds each completion until
    // the matching finish call, so the errors arrive after the service's methods have returned.
    service.submitAchievement("a", 100.0, false);
    service.resetAchievements();
    service.submitScore(-5, "board");
    service.submitScore(7, std::nullopt);
    ASSERT_TRUE(fake.finishReport(gc::make_error(gc::kErrorCommunicationsFailure)));
    ASSERT_TRUE(fake.finishReset(gc::make_error(gc::kErrorCommunicationsFailure)));
    ASSERT_TRUE(fake.finishScore(gc::make_error(gc::kErrorCommunicationsFailure)));
    // The second finishScore ends the other pending score, the one sent without a leaderboard,
    // which the log names as "(null)".
    ASSERT_TRUE(fake.finishScore(gc::make_error(gc::kErrorInvalidParameter)));
    EXPECT_EQ(logs.count(kSubmit, std::string("Error submitting achievements: ") + kNetError, true),
              1)
        << logs.text();
    EXPECT_EQ(logs.count(kReset, std::string("Error resetting achievements: ") + kNetError, true),
              1);
    EXPECT_EQ(logs.count(kScore, "Error submitting score of -5 to board", true), 1);
    EXPECT_EQ(logs.count(kScore, "Error submitting score of 7 to (null)", true), 1);
    // Four failures give four lines in total, so no failure is logged twice and starting the
    // operations logs nothing.
    EXPECT_EQ(logs.lines().size(), 4u) << logs.text();
}

TEST_F(GameCenterWTest, ResetLeavesTheAchievementsTextAlone) {
    int id = service.asyncLoadAchievements();
    ASSERT_TRUE(fake.finishLoad(named({"a"})));
    EXPECT_EQ(registry.getRequestStatus(id), 0);
    service.resetAchievements();
    ASSERT_TRUE(fake.finishReset());
    EXPECT_EQ(fake.resetCount(), 1);
    // The text is a copy made by the last sync. A successful reset on the game centre does not
    // touch it, so it still reads "a," until another sync starts.
    EXPECT_STREQ(service.getCachedAchievements(), "a,");
}

TEST_F(GameCenterWTest, ASyncListsEveryIdentifierEachFollowedByAComma) {
    struct Case {
        std::optional<std::vector<gc::Achievement>> loaded;
        const char *text;
    } cases[] = {
        {named({"first_win", "ten_wins"}), "first_win,ten_wins,"},
        {named({}), ""},
        {std::nullopt, ""},                                             // no array
        {std::vector<gc::Achievement>{{"half", 50.0, false}}, "half,"}, // whatever its percentage
    };
    // The cases share one service, so each sync starts with the text of the case before. For the
    // second case "first_win,ten_wins," must be gone while the load is pending, then stay empty
    // because the list is empty.
    for (const Case &c : cases) {
        // Compares the contents of the two accessors, not their addresses.
        EXPECT_STREQ(service.getCachedAchievements(), service.cachedAchievements().c_str());
        int id = service.asyncLoadAchievements();
        EXPECT_EQ(registry.find(id)->mType(), 101);
        // Status 1 means the request is still running. It turns 0 once the load is finished, even
        // when the load brings no array at all.
        EXPECT_EQ(registry.getRequestStatus(id), 1);
        const char *during = service.getCachedAchievements();
        // An empty text is still a valid string: callers get a pointer to "" and not null.
        ASSERT_NE(during, nullptr);
        EXPECT_STREQ(during, "");
        ASSERT_TRUE(fake.finishLoad(c.loaded));
        EXPECT_EQ(registry.getRequestStatus(id), 0);
        EXPECT_STREQ(service.getCachedAchievements(), c.text);
    }
}

TEST_F(GameCenterWTest, AFailedSyncFailsItsRequestWith9101AndLeavesTheTextEmpty) {
    test::LogCapture logs;
    const char *before = service.getCachedAchievements();
    ASSERT_NE(before, nullptr);
    EXPECT_STREQ(before, "");
    int first = service.asyncLoadAchievements();
    ASSERT_TRUE(fake.finishLoad(named({"a"})));
    int id = service.asyncLoadAchievements();
    // Both a list and an error are passed. The error decides: "ignored" must not appear in the
    // text.
    ASSERT_TRUE(
        fake.finishLoad(named({"ignored"}), gc::make_error(gc::kErrorCommunicationsFailure)));
    std::string message = std::string("Error loading achievements: ") + kNetError;
    // The request carries 9101, not the Code=3 that appears inside the message.
    EXPECT_EQ(registry.getRequestStatus(id), 9101);
    ASSERT_TRUE(registry.find(id)->mErrorMsg());
    EXPECT_EQ(*registry.find(id)->mErrorMsg(), message);
    EXPECT_EQ(logs.count(kLoad, message, true), 1) << logs.text();
    const char *after = service.getCachedAchievements();
    ASSERT_NE(after, nullptr);
    // The "a," of the first sync does not come back after the failure, because the second sync
    // emptied the text when it started.
    EXPECT_STREQ(after, "");
    // The failure belongs to the second request alone; the finished one keeps its status.
    EXPECT_EQ(registry.getRequestStatus(first), 0);
}

TEST_F(GameCenterWTest, OverlappingSyncsEachEndOnTheirOwnAndTheLastToCompleteStays) {
    // Each finishLoad ends one pending load, the oldest first. After the first one the text is
    // "from_a," while b is still at 1; after the second, b's list replaces the text rather than
    // being added to it.
    int a = service.asyncLoadAchievements();
    int b = service.asyncLoadAchievements();
    ASSERT_NE(a, b);
    ASSERT_TRUE(fake.finishLoad(named({"from_a"})));
    EXPECT_STREQ(service.getCachedAchievements(), "from_a,");
    EXPECT_EQ(registry.getRequestStatus(b), 1);
    ASSERT_TRUE(fake.finishLoad(named({"from_b"})));
    EXPECT_EQ(registry.getRequestStatus(a), 0);
    EXPECT_EQ(registry.getRequestStatus(b), 0);
    EXPECT_STREQ(service.getCachedAchievements(), "from_b,");
    // A sync that starts empties the text of the one before.
    int c = service.asyncLoadAchievements();
    EXPECT_STREQ(service.getCachedAchievements(), "");
    // Deleted while its load is still pending, so the completion below finds no request. The
    // status of an unknown id is -1.
    service.deleteRequest(c);
    ASSERT_TRUE(fake.finishLoad(named({"late"}))); // finishing a deleted request is harmless
    EXPECT_EQ(registry.getRequestStatus(c), -1);
}

TEST_F(GameCenterWTest, ScoresAreWidenedWithTheirSignAndCarryContextZero) {
    // The ends of the int range are included because the value is widened to 64 bits on its way
    // into the report.
    const int values[] = {INT_MIN, -1, 0, 42, INT_MAX};
    for (int v : values)
        service.submitScore(v, "board");
    auto reports = fake.reportedScores();
    ASSERT_EQ(reports.size(), std::size(values));
    for (std::size_t i = 0; i < reports.size(); ++i) {
        ASSERT_EQ(reports[i].size(), 1u);
        EXPECT_EQ(reports[i][0].value, static_cast<std::int64_t>(values[i]));
        EXPECT_EQ(reports[i][0].context, 0u);
        EXPECT_EQ(reports[i][0].leaderboardIdentifier, std::optional<std::string>("board"));
    }
    // Written as a literal so the sign is checked apart from the cast above: a widening through
    // unsigned would give 2147483648 here.
    EXPECT_EQ(reports[0][0].value, -2147483648LL);
}

TEST_F(GameCenterWTest, TheScreensAreConfiguredPresentedOverTheRootAndClosedByTheDelegate) {
    // The achievements screen expects view state 1 and no detail. The leaderboard screen expects
    // view state 0, and a missing board is described as "(default)" while its identifier stays
    // unset.
    struct Case {
        bool leaderboard;
        std::optional<std::string> board;
        const char *kind;
        const char *detail;
    } cases[] = {
        {false, std::nullopt, "game-center-achievements", ""},
        {true, "weekly_high", "game-center-leaderboard",
         "leaderboard: weekly_high, time scope: today"},
        {true, std::nullopt, "game-center-leaderboard",
         "leaderboard: (default), time scope: today"},
    };
    for (const Case &c : cases) {
        if (c.leaderboard)
            service.showLeaderboard(c.board);
        else
            service.showAchievements();
        ASSERT_EQ(shown().size(), 1u) << c.kind;
        // shown() gives the general screen type. The delegate, view state and leaderboard fields
        // exist on the game-centre screen, so a failed cast stops the test.
        auto screen = std::dynamic_pointer_cast<gc::SandboxGameCenterScreen>(shown()[0]);
        ASSERT_TRUE(screen);
        EXPECT_EQ(screen->kind(), c.kind);
        EXPECT_EQ(screen->detail(), c.detail);
        EXPECT_EQ(screen->gameCenterDelegate(), &service);
        EXPECT_EQ(screen->viewState(), c.leaderboard ? 0 : 1);
        if (c.leaderboard) {
            EXPECT_EQ(screen->leaderboardTimeScope(), 0);
            EXPECT_EQ(screen->leaderboardIdentifier(), c.board);
        }
        EXPECT_EQ(screen->presentingViewController(), app.keyWindow()->rootViewController.get());
        // The service is the screen's delegate, and pressing "done" must lead it to close the
        // screen. The next case relies on that, since it expects exactly one screen.
        ASSERT_TRUE(screen->press("done"));
        EXPECT_FALSE(screen->isShown()) << c.kind;
    }
}

TEST_F(GameCenterWTest, NoScreenIsShownWhenThePlatformGivesNone) {
    // With no view controller to present, both calls must return quietly and leave the screen list
    // empty.
    fake.setGivesViewControllers(false);
    service.showAchievements();
    service.showLeaderboard("board");
    EXPECT_TRUE(shown().empty());
}

// The completion handlers run on another thread while the main thread reads the text.
TEST_F(GameCenterWTest, TheTextIsReadSafelyWhileASyncCompletesElsewhere) {
    // All twenty loads are pending before the thread starts, so each finishLoad on it has a load
    // to complete and none can empty the text again.
    std::vector<int> ids;
    for (int i = 0; i < 20; ++i)
        ids.push_back(service.asyncLoadAchievements());
    std::thread finisher([&] {
        for (int i = 0; i < 20; ++i)
            fake.finishLoad(named({"a", "b"}));
    });
    for (int i = 0; i < 200; ++i) {
        // Copied into a string once, so both comparisons judge the same text. Only the empty text
        // or the full "a,b," is allowed, never a half-built one such as "a,".
        std::string text = service.getCachedAchievements();
        EXPECT_TRUE(text.empty() || text == "a,b,") << text;
    }
    // The statuses are final only after the join; before it some loads could still be pending.
    finisher.join();
    for (int id : ids)
        EXPECT_EQ(registry.getRequestStatus(id), 0);
    EXPECT_STREQ(service.getCachedAchievements(), "a,b,");
}

} // namespace
} // namespace trel
