// System screens and who answers them.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/application/application_verbs.hpp"
#include "platform/application/sandbox_application.hpp"
#include "platform/application/system_screen.hpp"
#include "platform/clock/device_clock.hpp"
#include "platform/core/dispatch.hpp"
#include "support/test_support.hpp"

namespace trel::platform {
namespace {

using namespace std::chrono_literals;

// System screens are shown on an application made anew for each test, and their buttons note their
// names in `pressed`, so a test reads from that list who was answered and in what order. An
// automatic answer doesn't come while a screen is being presented: it comes through the main
// queue, which the tests drain by hand, after a timer if the answers ask for a delay. A manual
// screen stays up until press() is called. The answers come from JSON written in the test or from
// the device's live answers, which the device-control verb changes. LogCapture holds the lines
// that say what was shown, refused, put off or answered.
struct Screens : ::testing::Test {
    SandboxApplication app;
    std::vector<std::string> pressed;
    test::LogCapture log;

    // The main queue isn't part of the fixture. Work queued before this test runs here, ahead of
    // the body, and not in the middle of the drains that the body counts on.
    void SetUp() override { main_queue().drain(); }

    // Gives a new screen with two buttons, of which "ok", the last argument, is the default. The
    // actions hold `this`, so a button may be pressed only while the fixture lives.
    std::shared_ptr<SystemScreen> screen(const std::string &kind = "test-screen") {
        return std::make_shared<SystemScreen>(
            kind, "Title",
            std::vector<ScreenButton>{{"ok", [this] { pressed.push_back("ok"); }},
                                      {"cancel", [this] { pressed.push_back("cancel"); }}},
            "ok");
    }
    // A typing error in the JSON makes parse throw and fails the test; it can't pass for a profile
    // without answers.
    static ScreenAnswers answers(const char *json) {
        return ScreenAnswers(nlohmann::json::parse(json));
    }
};

TEST_F(Screens, AnswersComeOnTheMainQueueAsTheProfileSays) {
    struct Case {
        const char *profile;
        std::vector<std::string> pressed;
    } cases[] = {
        {R"({})", {"ok"}}, // absent: the default button
        {R"({"test-screen": {"button": "cancel"}})", {"cancel"}},
        {R"({"test-screen": {"button": null}})", {"ok"}},
        {R"({"test-screen": {"button": "nonsense"}})", {"ok"}}, // not a button: the default
        {R"({"test-screen": "cancel"})", {"ok"}},               // wrong shape: the default
        {R"({"test-screen": {"after_ms": -4}})", {"ok"}},
        {R"({"other-kind": {"button": "manual"}})", {"ok"}},
    };
    for (const Case &c : cases) {
        // The cases share one fixture, so the presses of the case before must go first. The log is
        // not cleared and gathers lines from the whole loop.
        pressed.clear();
        auto s = screen();
        ASSERT_TRUE(present_system_screen(app, s, answers(c.profile))) << c.profile;
        EXPECT_TRUE(s->isShown());
        EXPECT_TRUE(pressed.empty()) << "nothing is pressed before the main queue runs";
        main_queue().drain();
        EXPECT_EQ(pressed, c.pressed) << c.profile;
        EXPECT_FALSE(s->isShown()) << c.profile;
        EXPECT_TRUE(shown_system_screens(app).empty());
    }
    // Read after the loop, as the lines come from different cases: the answer "cancel" from the
    // second, the complaint about "nonsense" from the fourth.
    EXPECT_TRUE(log.contains("screen shown: test-screen: \"Title\" [ok, cancel]"));
    EXPECT_TRUE(log.contains("screen answered: test-screen: cancel"));
    EXPECT_TRUE(log.contains("screens.test-screen.button \"nonsense\" is not a button"));
}

TEST_F(Screens, ADelayedAnswerWaitsItsTime) {
    auto s = screen();
    // Read before presenting, so that it bounds the timer from below. If this gives 10.000 and the
    // screen is presented at 10.001, the timer is due at 10.041, between 10.040 and the 10.042
    // reckoned from a later reading of 10.002.
    const double before = device_clock().now();
    ASSERT_TRUE(present_system_screen(app, s, answers(R"({"test-screen": {"after_ms": 40}})")));
    // The wait is a timer of the device clock, named for settle.
    std::vector<ClockTimer> timers = device_clock().timers("application");
    // Stops the test here if there is no timer, because timers[0] is read next.
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0].what, "the ok answer of the test-screen screen");
    EXPECT_GE(timers[0].due, before + 0.040);
    EXPECT_LE(timers[0].due, device_clock().now() + 0.040);
    auto start = std::chrono::steady_clock::now();
    main_queue().drain();
    EXPECT_TRUE(s->isShown());
    // The answer arrives through the main queue, so the loop has to drain as well as sleep. After
    // 5 s it gives up, and a lost answer fails the check below instead of hanging the test.
    while (pressed.empty() && std::chrono::steady_clock::now() - start < 5s) {
        std::this_thread::sleep_for(5ms);
        main_queue().drain();
    }
    EXPECT_EQ(pressed, std::vector<std::string>{"ok"});
    EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
}

TEST_F(Screens, AManualScreenWaitsForSomebodyToPressAButton) {
    auto s = screen();
    ASSERT_TRUE(present_system_screen(app, s, answers(R"({"test-screen": {"button": "manual"}})")));
    main_queue().drain();
    // Still listed after a drain, whereas a screen with an automatic answer and no delay would be
    // closed by now.
    ASSERT_EQ(shown_system_screens(app).size(), 1u);
    EXPECT_EQ(shown_system_screens(app)[0]->describe(),
              nlohmann::json::parse(
                  R"({"kind": "test-screen", "title": "Title", "buttons": ["ok", "cancel"]})"));
    // A name that is no button is turned down without closing the screen, so the right one can
    // still be pressed afterwards.
    EXPECT_FALSE(s->press("maybe"));
    EXPECT_TRUE(s->isShown());
    EXPECT_TRUE(s->press("cancel"));
    EXPECT_EQ(pressed, std::vector<std::string>{"cancel"});
    EXPECT_FALSE(s->press("ok")) << "a closed screen takes no second answer";
    EXPECT_EQ(pressed.size(), 1u);
}

TEST_F(Screens, OneScreenAtATime) {
    auto first = screen();
    auto second = screen("other-kind");
    // These answers hold just test-screen open. The other kind is refused because a screen is up,
    // whatever its own answer would have been.
    ScreenAnswers manual = answers(R"({"test-screen": {"button": "manual"}})");
    ASSERT_TRUE(present_system_screen(app, first, manual));
    EXPECT_FALSE(present_system_screen(app, second, manual));
    EXPECT_FALSE(second->isShown());
    EXPECT_TRUE(log.contains("screen not shown: other-kind: another screen is up (test-screen)"));
    ASSERT_TRUE(first->press("ok"));
    EXPECT_TRUE(present_system_screen(app, second, manual)) << "free again once answered";
}

TEST_F(Screens, ASystemAlertWaitsItsTurnInsteadOfBeingRefused) {
    auto first = screen();
    ASSERT_TRUE(
        present_system_screen(app, first, answers(R"({"test-screen": {"button": "manual"}})")));
    auto alert = screen("other-kind");
    // With no answers given, the alert gets its default button, but not before it has been shown.
    // The drain that follows proves that queued work alone doesn't bring it up while the first
    // screen stands.
    present_system_screen_when_free(app, alert, ScreenAnswers());
    main_queue().drain();
    EXPECT_FALSE(alert->isShown());
    EXPECT_TRUE(log.contains("screen waiting: other-kind: another screen is up (test-screen)"));
    ASSERT_TRUE(first->press("cancel"));
    auto start = std::chrono::steady_clock::now();
    // "cancel" is already in the list, so a second entry can only be the alert's own answer. The
    // alert comes up some time after the first screen closes, hence the polling.
    while (pressed.size() < 2 && std::chrono::steady_clock::now() - start < 5s) {
        std::this_thread::sleep_for(5ms);
        main_queue().drain();
    }
    // Shown once the first was answered, then answered by default like any other.
    EXPECT_EQ(pressed, (std::vector<std::string>{"cancel", "ok"}));
    EXPECT_TRUE(log.contains("screen answered: other-kind: ok"));
}

TEST_F(Screens, DeviceControlChangesTheAnswerOfTheNextScreensOfAKind) {
    control::Verbs verbs;
    add_application_verbs(verbs);
    // Puts "answer" in front of the arguments, so each case below lists just what follows `screens
    // answer`.
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "answer");
        return verbs.handle({{"verb", "screens"}, {"args", args}});
    };
    // A reference, so the checks below see the answers as each command leaves them, without
    // fetching them again.
    const ScreenAnswers &live = device_screen_answers();
    // `error` is a part of the message, which lets the list of kinds grow without touching the
    // test. 86400001 is one millisecond more than a day, 24 × 3600 × 1000 = 86400000.
    struct Bad {
        std::vector<std::string> args;
        const char *error;
    } bad[] = {
        {{"nosuch-screen", "ok"}, "unknown screen kind \"nosuch-screen\"; the kinds: "},
        {{"purchase-sheet", "approve"},
         "purchase-sheet has no button \"approve\"; its buttons: buy, cancel (or manual)"},
        {{"purchase-sheet", "buy", "--after", "soon"}, "not a time: \"soon\""},
        {{"purchase-sheet", "buy", "--after", "-5"}, "not a time"},
        {{"purchase-sheet", "buy", "--after", "86400001"}, "not a time"},
        {{"purchase-sheet", "buy", "--later", "5"}, "usage: screens answer KIND BUTTON"},
        {{"purchase-sheet", "buy", "--after"}, "usage: screens answer KIND BUTTON"},
        {{"purchase-sheet", "manual", "--after", "5"}, "takes no --after"},
        {{"purchase-sheet"}, "usage: screens answer KIND BUTTON [--after MS]"},
    };
    // The purchase-sheet answer is looked at after each refusal, so a command that stored the
    // button before finding its time bad would show. This needs a process in which nothing has set
    // that answer earlier.
    for (const Bad &b : bad) {
        nlohmann::json reply = run(b.args);
        EXPECT_FALSE(reply["ok"].get<bool>()) << nlohmann::json(b.args).dump();
        const std::string error = reply.value("error", "");
        EXPECT_NE(error.find(b.error), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        EXPECT_EQ(live.answerFor("purchase-sheet").button, "") << "nothing changed";
    }
    nlohmann::json done = run({"purchase-sheet", "cancel", "--after", "250"});
    ASSERT_TRUE(done["ok"].get<bool>()) << done.dump();
    EXPECT_EQ(done["result"],
              nlohmann::json::parse(
                  R"({"screen": "purchase-sheet", "button": "cancel", "after_ms": 250})"));
    EXPECT_EQ(live.answerFor("purchase-sheet").button, "cancel");
    EXPECT_EQ(live.answerFor("purchase-sheet").after, 250ms);
    // "manual" is taken when it stands alone; with --after it was refused above. It replaces the
    // "cancel" set just before.
    ASSERT_TRUE(run({"purchase-sheet", "manual"})["ok"].get<bool>());
    EXPECT_TRUE(live.answerFor("purchase-sheet").manual());

    // The next screen of a kind takes the new answer; the test screen takes any button.
    ASSERT_TRUE(run({"test-screen", "cancel"})["ok"].get<bool>());
    auto s = screen();
    ASSERT_TRUE(present_system_screen(app, s, live));
    main_queue().drain();
    EXPECT_EQ(pressed, std::vector<std::string>{"cancel"});
    // The live answers outlast this test. "ok" is also the default button of screen(), so a later
    // test screen that reads them is answered as if nothing had been set.
    ASSERT_TRUE(run({"test-screen", "ok"})["ok"].get<bool>());
}

TEST_F(Screens, AnActionMayShowTheNextScreen) {
    auto next = screen("other-kind");
    // Presenting is refused while another screen is up, so success inside the action means that
    // the first screen already counts as closed when its action runs. "go" adds nothing to
    // `pressed`.
    auto s = std::make_shared<SystemScreen>(
        "test-screen", "First",
        std::vector<ScreenButton>{
            {"go", [&] { EXPECT_TRUE(present_system_screen(app, next, ScreenAnswers())); }}},
        "go");
    ASSERT_TRUE(present_system_screen(app, s, ScreenAnswers()));
    main_queue().drain(); // presses "go", which shows the next one
    EXPECT_TRUE(next->isShown());
    // The drain before left the next screen's answer waiting, so a second one is needed to press
    // its default button.
    main_queue().drain();
    EXPECT_EQ(pressed, std::vector<std::string>{"ok"});
}

// What a service presents over the root goes through the application: a system screen of the
// device is shown and answered as the application's answers say (one at a time), any other
// screen is presented over the root as it is; the completion runs only for what was shown.
TEST_F(Screens, WhatAServicePresentsFromTheRootGoesThroughTheApplication) {
    // The application gets a pointer to these answers, so they are declared before it and
    // destroyed after it.
    ScreenAnswers manual = answers(R"({"test-screen": {"button": "manual"},
                                      "other-screen": {"button": "cancel"}})");
    SandboxApplication answered(&manual);
    std::shared_ptr<ViewController> root = answered.keyWindow()->rootViewController;
    int completions = 0;
    auto count = [&completions] { ++completions; };

    std::shared_ptr<SystemScreen> first = screen();
    answered.presentFromRootViewController(first, true, count);
    EXPECT_EQ(completions, 1);
    ASSERT_EQ(shown_system_screens(answered), std::vector<std::shared_ptr<SystemScreen>>{first});
    main_queue().drain();
    EXPECT_TRUE(first->isShown()) << "a manual screen waits for somebody";

    answered.presentFromRootViewController(screen("other-screen"), true, count);
    EXPECT_EQ(completions, 1) << "a second system screen is refused";
    ASSERT_TRUE(first->press("ok"));
    EXPECT_EQ(pressed, std::vector<std::string>{"ok"});

    // A new screen of the kind that was refused above. Now that the first is answered it is shown,
    // and its completion runs.
    answered.presentFromRootViewController(screen("other-screen"), true, count);
    EXPECT_EQ(completions, 2);
    main_queue().drain();
    // One "cancel" for two attempts: the refused screen was not kept back to be answered later.
    EXPECT_EQ(pressed, (std::vector<std::string>{"ok", "cancel"}));

    // Not a SystemScreen, so the answers have no say in it. It becomes the root's presented
    // controller and doesn't appear among the shown system screens.
    auto plain = std::make_shared<ViewController>("a service's own view");
    answered.presentFromRootViewController(plain, true, count);
    EXPECT_EQ(completions, 3);
    EXPECT_EQ(root->presentedViewController(), plain);
    EXPECT_TRUE(shown_system_screens(answered).empty());
    plain->dismissViewControllerAnimated(false, {});
}

// The profile's answers are held to the screens the pieces registered when the profile is
// read (at start, and by `trelctl profile`), not first when the screen comes up.
TEST(ScreenProfile, AKindNoPieceShowsOrAButtonItsScreenLacksIsSaidWhenTheProfileIsRead) {
    // "consent-from" is misspelt on purpose, as a kind that no screen has. Its expected text stops
    // at the bracket, so the list of known kinds may change.
    const struct {
        const char *section;
        const char *problem; // a part of the problem said, or "" for none
    } cases[] = {
        {R"({"consent-form": {"button": "accept"}})",
         "screens.consent-form.button \"accept\" is not a button of this screen (consent, "
         "do-not-consent, close); it gets its default answer"},
        {R"({"consent-from": {"button": "consent"}})",
         "screens.consent-from: no screen is of that kind ("},
        {R"({"consent-form": {"button": "do-not-consent", "after_ms": 5}})", ""},
        {R"({"purchase-sheet": {"button": "manual"}, "review-prompt": {"after_ms": 0}})", ""},
        {R"({"test-screen": {"button": "any button at all"}})", ""},
    };
    for (const auto &c : cases) {
        std::string problem;
        ScreenAnswers answers(nlohmann::json::parse(c.section), &problem);
        // The empty part needs a check of its own: find("") succeeds at position 0 of any text, so
        // the other branch would accept any problem at all.
        if (*c.problem == '\0')
            EXPECT_EQ(problem, "") << c.section;
        else
            EXPECT_NE(problem.find(c.problem), std::string::npos) << c.section << ": " << problem;
    }
}

} // namespace
} // namespace trel::platform
