// The sandbox's notification centre: the prompt asked once per device and its answer kept, and
// a notification delivered to the delegate only once the player has allowed notifications.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/application/application.hpp"
#include "platform/application/sandbox_application.hpp"
#include "platform/application/system_screen.hpp"
#include "platform/core/dispatch.hpp"
#include "platform/notifications/sandbox_notifications.hpp"
#include "support/test_support.hpp"

namespace trel::platform {
namespace {

TEST(SandboxNotificationCenter, ThePromptIsShownOncePerDeviceAndItsAnswerKept) {
    for (const char *button : {"allow", "dont-allow"}) {
        // A new folder for each button, so the first round's kept answer cannot suppress the
        // second round's prompt.
        test::TempDir dir;
        SandboxApplication app;
        ScreenAnswers answers(nlohmann::json{{"notification-prompt", {{"button", button}}}});
        SandboxNotificationCenter center(dir.path(), app, &answers);
        // Keeps every callback in order, so a missing or repeated call fails as clearly as a wrong
        // answer.
        std::vector<bool> got;
        center.requestAuthorization(7, [&](bool g) { got.push_back(g); });
        // The screen is still up although its button is scripted: the answer takes effect through
        // the main queue, which has not been drained yet. The assertion also guards the [0] below.
        ASSERT_EQ(shown_system_screens(app).size(), 1u);
        EXPECT_EQ(shown_system_screens(app)[0]->kind(), "notification-prompt");
        // One drain leaves work that was queued while it ran, so this repeats until a pass runs
        // nothing.
        while (main_queue().drain() > 0) {
        }
        bool granted = std::string(button) == "allow";
        EXPECT_EQ(got, std::vector<bool>{granted});
        EXPECT_EQ(center.keptAnswer(), granted);
        // A second centre over the same folder plays a later launch: it can learn the answer only
        // from what the first one kept there. No screen appears, yet its callback still runs with
        // the same answer.
        SandboxNotificationCenter later(dir.path(), app, &answers);
        later.requestAuthorization(7, [&](bool g) { got.push_back(g); });
        EXPECT_TRUE(shown_system_screens(app).empty());
        while (main_queue().drain() > 0) {
        }
        EXPECT_EQ(got, (std::vector<bool>{granted, granted}));
    }
}

// Records what it is told and answers with the options it is given.
struct RecordingDelegate final : NotificationCenterDelegate {
    int options = kNotifyAlert;
    std::vector<std::string> told;
    void willPresentNotification(const nlohmann::json &userInfo,
                                 std::function<void(int)> completion) override {
        told.push_back("present " + userInfo.dump());
        // Answers before returning, so the centre has the options while deliver is still running.
        completion(options);
    }
    void didReceiveNotificationResponse(const nlohmann::json &userInfo,
                                        std::function<void()> completion) override {
        told.push_back("response " + userInfo.dump());
        completion();
    }
};

void drain() {
    while (main_queue().drain() > 0) {
    }
}

// Nothing reaches the delegate before the player has allowed notifications, nor after a
// refusal; once allowed, a foreground notification is presented with the delegate's options
// and a tap is delivered as a response, each logged.
TEST(SandboxNotificationCenter, ADelegateIsToldOnlyOnceNotificationsAreAllowed) {
    // Folder, application and delegate are shared by both rounds, so whatever one round leaves
    // behind is seen by the next.
    test::TempDir dir;
    SandboxApplication app;
    const nlohmann::json payload = {{"aps", {{"alert", "hi"}}}};
    RecordingDelegate delegate;
    delegate.options = kNotifySound | kNotifyAlert;
    // The refusal goes first because the delegate's record is never cleared: it must still be
    // empty after that round, and then hold just the two entries of the allowed one.
    for (const char *button : {"dont-allow", "allow"}) {
        // Forgets the previous round's answer so that the prompt is shown again. In the first
        // round there is no such file, which remove reports by returning false, not as an error.
        std::filesystem::remove(dir.path() / "authorization.json");
        // With "manual" the prompt stays up until the test presses a button, which leaves time to
        // try a delivery while it is unanswered.
        ScreenAnswers answers(nlohmann::json{{"notification-prompt", {{"button", "manual"}}}});
        SandboxNotificationCenter centre(dir.path(), app, &answers);
        EXPECT_FALSE(centre.hasDelegate());
        // Without a delegate, deliver returns a reason; an empty string means the notification was
        // delivered.
        EXPECT_NE(centre.deliver(payload, false), "");
        centre.setDelegate(&delegate);
        EXPECT_TRUE(centre.hasDelegate());
        // The callback is an empty std::function, so the centre has to cope with a caller that
        // does not want the answer.
        centre.requestAuthorization(kNotifyAlert, {});
        EXPECT_NE(centre.deliver(payload, false).find("not answered the notification prompt"),
                  std::string::npos);
        ASSERT_EQ(shown_system_screens(app).size(), 1u);
        ASSERT_TRUE(shown_system_screens(app)[0]->press(button));
        drain();
        // Begins after the prompt has been answered, so only lines logged by the deliveries below
        // are counted.
        test::LogCapture logs;
        bool allowed = std::string(button) == "allow";
        // False delivers in the foreground and true as a tap, which fixes the order of the
        // delegate's record and of the log lines: present, then response.
        for (bool tap : {false, true}) {
            std::string why = centre.deliver(payload, tap);
            if (allowed)
                EXPECT_EQ(why, "") << tap;
            else
                EXPECT_NE(why.find("did not allow notifications"), std::string::npos) << why;
        }
        if (!allowed) {
            EXPECT_TRUE(delegate.told.empty());
            EXPECT_TRUE(logs.lines().empty()) << logs.text();
            continue;
        }
        EXPECT_EQ(delegate.told, (std::vector<std::string>{"present " + payload.dump(),
                                                           "response " + payload.dump()}));
        // The 6 is the delegate's own kNotifySound | kNotifyAlert, passed through its completion;
        // badge is not among them and so reads 0.
        EXPECT_EQ(logs.lines(),
                  (std::vector<std::string>{
                      "Notification presented with options 6 (badge 0, sound 1, alert 1)",
                      "Notification response handled"}));
    }
}

} // namespace
} // namespace trel::platform
