// Push messaging: the service's set-up, token and notification callbacks over the fakes, and
// the sandbox's device token, registration report, notification prompt and payload checks.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/application/sandbox_application.hpp"
#include "platform/backend/fake_backend.hpp"
#include "platform/backend/push.hpp"
#include "platform/core/dispatch.hpp"
#include "platform/network/network.hpp"
#include "platform/notifications/fake_notifications.hpp"
#include "platform/notifications/sandbox_notifications.hpp"
#include "services/qofirebase/QoFirebase.hpp"
#include "support/test_support.hpp"

namespace trel {
namespace {

using platform::FakeBackend;

struct Service {
    FakeBackend backend;
    platform::FakeNotificationCenter notifications;
    QoRequestManager registry;
    platform::SandboxApplication app;
    QoFirebase service{backend.clients(), notifications, registry, app};
};

TEST(QoFirebaseMessaging, EverySetUpRunsAgainButTheClientsAreConfiguredOnce) {
    for (bool center : {true, false}) {
        Service s;
        s.notifications.setAvailable(center);
        EXPECT_TRUE(s.service.mInitService());
        EXPECT_TRUE(s.service.mInitService());
        EXPECT_EQ(s.backend.configureCount(), 1);
        EXPECT_TRUE(s.backend.autoInitEnabled());
        EXPECT_EQ(s.backend.messagingDelegate(), &s.service);
        EXPECT_EQ(s.app.remoteNotificationRegistrations(), 2);
        if (center) {
            EXPECT_EQ(s.notifications.authorizationRequests(), (std::vector<int>{7, 7}));
            EXPECT_EQ(s.notifications.delegate(), &s.service);
            EXPECT_EQ(s.app.notificationTypes(), 0);
        } else {
            EXPECT_TRUE(s.notifications.authorizationRequests().empty());
            EXPECT_EQ(s.app.notificationTypes(), 7);
        }
    }
}

TEST(QoFirebaseMessaging, TheTokenIsEmptyThenEachReportedOneThenNullAfterAReportWithout) {
    Service s;
    const char *before = s.service.mGetMessagingToken();
    ASSERT_NE(before, nullptr);
    EXPECT_STREQ(before, "");
    test::LogCapture logs;
    std::thread([&] { s.service.didReceiveRegistrationToken(std::string("tok:1")); }).join();
    EXPECT_STREQ(s.service.mGetMessagingToken(), "tok:1");
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"FCM registration token: tok:1"});
    s.service.didReceiveRegistrationToken(std::nullopt);
    EXPECT_EQ(s.service.mGetMessagingToken(), nullptr);
}

TEST(QoFirebaseMessaging, NotificationsAreShownWithAlertAndBadgeAndTapsLogTheMessageId) {
    Service s;
    int options = -1;
    s.service.willPresentNotification({{"aps", {{"alert", "hi"}}}}, [&](int o) { options = o; });
    EXPECT_EQ(options, 5);
    struct Case {
        nlohmann::json userInfo;
        const char *line; // null: none
    } cases[] = {
        {{{"aps", nlohmann::json::object()}, {"gcm.message_id", "0:123"}}, "Message ID: 0:123"},
        {{{"aps", nlohmann::json::object()}, {"gcm.message_id", 42}}, "Message ID: 42"},
        {{{"aps", nlohmann::json::object()}}, nullptr},
    };
    for (const Case &c : cases) {
        test::LogCapture logs;
        bool completed = false;
        s.service.didReceiveNotificationResponse(c.userInfo, [&] { completed = true; });
        EXPECT_TRUE(completed);
        EXPECT_EQ(logs.lines(),
                  c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
    }
}

} // namespace

namespace platform {
namespace {

TEST(PushPayload, WhatTheSimulatorTakes) {
    struct Case {
        std::string text;
        const char *problem; // "" fine
    } cases[] = {
        {R"({"aps": {"alert": "hi"}, "gcm.message_id": "1"})", ""},
        {R"({"aps": {}})", ""},
        {"not json", "not JSON"},
        {R"({"aps": )", "not JSON"},
        {R"(["aps"])", "not a JSON object"},
        {R"({"alert": "hi"})", "no \"aps\" dictionary"},
        {R"({"aps": "hi"})", "no \"aps\" dictionary"},
        {R"({"aps": {}, "x": ")" + std::string(4096, 'a') + "\"}", "at most 4096"},
        {R"({"aps": {}, "x": )" + std::string(2000, '[') + std::string(2000, ']') + "}",
         "the payload is nested deeper than 256 levels"},
    };
    for (const Case &c : cases) {
        nlohmann::json payload;
        std::string problem = push_payload_problem(c.text, payload);
        if (!*c.problem)
            EXPECT_EQ(problem, "") << c.text;
        else
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
}

struct Receiver : MessagingDelegate {
    std::promise<std::optional<std::string>> token;
    void didReceiveRegistrationToken(const std::optional<std::string> &t) override {
        token.set_value(t);
    }
};

TEST(SandboxMessaging, TheTokenIsStablePerDeviceAndReportedFromAThreadOfItsOwn) {
    test::TempDir dir;
    std::string first;
    {
        SandboxMessaging messaging(dir.path(), std::nullopt);
        messaging.enable();
        first = messaging.deviceToken();
        EXPECT_EQ(first.size(), 64u);
        Receiver receiver;
        messaging.setDelegate(&receiver); // automatic initialisation is off: no report
        messaging.setAutoInitEnabled(true);
        std::thread::id caller = std::this_thread::get_id();
        struct Where : Receiver {
            std::thread::id id;
            void didReceiveRegistrationToken(const std::optional<std::string> &t) override {
                id = std::this_thread::get_id();
                Receiver::didReceiveRegistrationToken(t);
            }
        } where;
        messaging.setDelegate(&where);
        EXPECT_EQ(where.token.get_future().get(), SandboxMessaging::registrationTokenFor(first));
        EXPECT_NE(where.id, caller);
        EXPECT_NE(first, "");
    }
    SandboxMessaging again(dir.path(), std::nullopt);
    EXPECT_EQ(again.deviceToken(), first);
    SandboxMessaging pinned(dir.path(), std::string("ab12"));
    EXPECT_EQ(pinned.deviceToken(), "ab12");
}

TEST(SandboxMessaging, EverySetUpReportsAgain) {
    test::TempDir dir;
    struct Counter : MessagingDelegate {
        std::atomic<int> reports{0};
        void didReceiveRegistrationToken(const std::optional<std::string> &) override { ++reports; }
    } counter;
    {
        SandboxMessaging messaging(dir.path(), std::string("ab12"));
        messaging.enable();
        messaging.setAutoInitEnabled(true);
        for (int i = 0; i < 3; ++i)
            messaging.setDelegate(&counter);
    } // joins the last report
    EXPECT_EQ(counter.reports.load(), 3);
}

// Offline the token cannot be fetched: a line says so and nothing is reported until the
// network is back, when the token comes without another set-up. A set-up made meanwhile
// takes the waiting report's place: one report, not two.
TEST(SandboxMessaging, OfflineTheTokenWaitsForTheNetwork) {
    test::TempDir dir;
    test::LogCapture log;
    struct BackOnline {
        ~BackOnline() { platform::set_device_network_online(true); }
    } backOnline;
    struct Counter : MessagingDelegate {
        std::atomic<int> reports{0};
        std::promise<std::optional<std::string>> first;
        void didReceiveRegistrationToken(const std::optional<std::string> &t) override {
            if (reports.fetch_add(1) == 0)
                first.set_value(t);
        }
    } counter;
    {
        SandboxMessaging messaging(dir.path(), std::string("ab12"));
        messaging.enable();
        messaging.setAutoInitEnabled(true);
        platform::set_device_network_online(false);
        messaging.setDelegate(&counter);
        ASSERT_TRUE(log.wait_for("Messaging: the registration token cannot be fetched: The "
                                 "Internet connection appears to be offline."));
        messaging.setDelegate(&counter);
        EXPECT_EQ(counter.reports.load(), 0);
        std::future<std::optional<std::string>> token = counter.first.get_future();
        platform::set_device_network_online(true);
        ASSERT_EQ(token.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(token.get(), SandboxMessaging::registrationTokenFor("ab12"));
    } // joins the report
    EXPECT_EQ(counter.reports.load(), 1);
}

// A messaging client that ends while its report waits for the network ends at once.
TEST(SandboxMessaging, AReportWaitingForTheNetworkEndsWithTheClient) {
    test::TempDir dir;
    test::LogCapture log;
    struct BackOnline {
        ~BackOnline() { platform::set_device_network_online(true); }
    } backOnline;
    Receiver receiver;
    platform::set_device_network_online(false);
    {
        SandboxMessaging messaging(dir.path(), std::string("ab12"));
        messaging.enable();
        messaging.setAutoInitEnabled(true);
        messaging.setDelegate(&receiver);
        ASSERT_TRUE(log.wait_for("Messaging: the registration token cannot be fetched"));
    }
    platform::set_device_network_online(true);
    EXPECT_EQ(receiver.token.get_future().wait_for(std::chrono::seconds(0)),
              std::future_status::timeout);
}

// A push reaches the delegate only once the player has allowed notifications; before, and
// after a refusal, nothing is presented and the reason says why.
TEST(SandboxNotificationCenter, APushGoesToTheDelegateOnlyOnceNotificationsAreAllowed) {
    test::TempDir dir;
    SandboxApplication app;
    ScreenAnswers manual(nlohmann::json{{"notification-prompt", {{"button", "manual"}}}});
    SandboxNotificationCenter center(dir.path(), app, &manual);
    nlohmann::json payload = {{"aps", {{"alert", "hi"}}}, {"gcm.message_id", "7"}};
    EXPECT_NE(center.deliver(payload, false).find("has not set up messaging"), std::string::npos);
    FakeBackend backend;
    FakeNotificationCenter notifications;
    QoRequestManager registry;
    QoFirebase service(backend.clients(), notifications, registry, app);
    center.setDelegate(&service);
    test::LogCapture logs;

    center.requestAuthorization(7, {});
    ASSERT_EQ(shown_system_screens(app).size(), 1u) << "the prompt is up, unanswered";
    for (bool tap : {false, true})
        EXPECT_NE(center.deliver(payload, tap).find("not answered the notification prompt"),
                  std::string::npos);
    EXPECT_FALSE(logs.contains("Notification presented")) << logs.text();

    ASSERT_TRUE(shown_system_screens(app)[0]->press("dont-allow"));
    while (main_queue().drain() > 0) {
    }
    EXPECT_NE(center.deliver(payload, false).find("did not allow notifications"),
              std::string::npos);
    EXPECT_FALSE(logs.contains("Notification presented")) << logs.text();

    std::filesystem::remove(dir.path() / "authorization.json");
    ScreenAnswers allow(nlohmann::json{{"notification-prompt", {{"button", "allow"}}}});
    SandboxNotificationCenter allowed(dir.path(), app, &allow);
    allowed.setDelegate(&service);
    allowed.requestAuthorization(7, {});
    while (main_queue().drain() > 0) {
    }
    EXPECT_EQ(allowed.deliver(payload, false), "");
    EXPECT_TRUE(logs.contains("Notification presented with options 5 (badge 1, sound 0, alert 1)"))
        << logs.text();
    EXPECT_EQ(allowed.deliver(payload, true), "");
    EXPECT_TRUE(logs.contains("Message ID: 7")) << logs.text();
}

} // namespace
} // namespace platform
} // namespace trel
