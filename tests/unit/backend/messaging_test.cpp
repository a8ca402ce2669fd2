// Push messaging: the service's set-up, token and notification callbacks over the fakes, and
// the sandbox's device token, registration report, notification prompt and payload checks.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "platform/application/sandbox_application.hpp"
#include "platform/backend/fake_backend.hpp"
#include "platform/backend/push.hpp"
#include "platform/clock/device_clock.hpp"
#include "platform/core/dispatch.hpp"
#include "platform/network/network.hpp"
#include "platform/notifications/fake_notifications.hpp"
#include "platform/notifications/sandbox_notifications.hpp"
#include "services/qofirebase/QoFirebase.hpp"
#include "support/test_support.hpp"

namespace trel {
namespace {

using platform::FakeBackend;

// The order of the members matters: the service is given the four above it, so it must be declared
// last, to be built after them and destroyed before them.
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
        // This is set before the first set-up, because the set-up chooses by it between the
        // notification center and the application's own notification types.
        s.notifications.setAvailable(center);
        EXPECT_TRUE(s.service.mInitService());
        EXPECT_TRUE(s.service.mInitService());
        // Two set-ups configure the clients once but register for remote notifications twice, so
        // only the configuring is guarded against repetition.
        EXPECT_EQ(s.backend.configureCount(), 1);
        EXPECT_TRUE(s.backend.autoInitEnabled());
        EXPECT_EQ(s.backend.messagingDelegate(), &s.service);
        EXPECT_EQ(s.app.remoteNotificationRegistrations(), 2);
        if (center) {
            EXPECT_EQ(s.notifications.authorizationRequests(), (std::vector<int>{7, 7}));
            EXPECT_EQ(s.notifications.delegate(), &s.service);
            // The application's types stay untouched when the center is there: the permission is
            // asked for in one way or the other, not both.
            EXPECT_EQ(s.app.notificationTypes(), 0);
        } else {
            EXPECT_TRUE(s.notifications.authorizationRequests().empty());
            EXPECT_EQ(s.app.notificationTypes(), 7);
        }
    }
}

TEST(QoFirebaseMessaging, TheTokenIsEmptyThenEachReportedOneThenNullAfterAReportWithout) {
    Service s;
    // Before a report the token is an empty string and not null; null is kept for a report that
    // came without a token.
    const char *before = s.service.mGetMessagingToken();
    ASSERT_NE(before, nullptr);
    EXPECT_STREQ(before, "");
    test::LogCapture logs;
    // The token is reported from a thread of its own and read on this one after the join, so it
    // must be held where other threads can see it.
    std::thread([&] { s.service.didReceiveRegistrationToken(std::string("tok:1")); }).join();
    EXPECT_STREQ(s.service.mGetMessagingToken(), "tok:1");
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"FCM registration token: tok:1"});
    s.service.didReceiveRegistrationToken(std::nullopt);
    EXPECT_EQ(s.service.mGetMessagingToken(), nullptr);
}

TEST(QoFirebaseMessaging, NotificationsAreShownWithAlertAndBadgeAndTapsLogTheMessageId) {
    Service s;
    // The value -1 cannot come from a set of option bits, so it would show that the callback was
    // not called before the method returned.
    int options = -1;
    s.service.willPresentNotification({{"aps", {{"alert", "hi"}}}}, [&](int o) { options = o; });
    // The options are a sum of bits: badge is 1, sound is 2 and alert is 4, so 5 shows the alert
    // and the badge without a sound.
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
        // The completion has to be called whether or not the payload has a message id, as the last
        // case checks.
        EXPECT_TRUE(completed);
        // The whole list is compared, so an extra line fails too. An id given as text is logged
        // without quotes, and the number 42 is logged as its digits.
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
    // The last two cases are sized to meet different checks. The long text makes the payload 4116
    // bytes, over the limit of 4096. The 4000 brackets make it 4018 bytes, within the limit, so
    // only the nesting can be the problem.
    for (const Case &c : cases) {
        nlohmann::json payload;
        std::string problem = push_payload_problem(c.text, payload);
        // The good cases need a branch of their own: a search for "" succeeds in any text, so it
        // would pass even when a problem was reported.
        if (!*c.problem)
            EXPECT_EQ(problem, "") << c.text;
        else
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
}

// Records each report and the thread it came on; both lists grow together, so the same index in
// each belongs to the same call.
struct Receiver : MessagingDelegate {
    std::vector<std::optional<std::string>> tokens;
    std::vector<std::thread::id> threads;
    void didReceiveRegistrationToken(const std::optional<std::string> &t) override {
        tokens.push_back(t);
        threads.push_back(std::this_thread::get_id());
    }
};

// A private device clock over a queue of the test's own, stopped: a fetch is due at once, so
// it runs at the queue's next drain, and at no other time.
struct Clocked {
    // The queue is declared before the clock, which is given its address, so it is built first and
    // outlives the clock.
    platform::MainQueue queue;
    platform::DeviceClock clock{std::filesystem::path(), &queue};
    Clocked() {
        std::string why;
        clock.stop(&why);
    }
    std::size_t drain() {
        std::size_t ran = 0;
        // Work that runs may queue more work, so the queue is drained until a pass runs nothing.
        // Passes that run 2, 1 and 0 give 3.
        while (std::size_t n = queue.drain())
            ran += n;
        return ran;
    }
};

TEST(SandboxMessaging, TheTokenIsStablePerDeviceAndReportedOnTheMainQueueWhenItsFetchIsDue) {
    test::TempDir dir;
    Clocked c;
    std::string first;
    {
        // The block ends this client before the next is made over the same folder, so the token
        // compared below must have been stored there.
        SandboxMessaging messaging(dir.path(), std::nullopt, &c.clock);
        messaging.enable();
        first = messaging.deviceToken();
        EXPECT_EQ(first.size(), 64u);
        Receiver receiver;
        messaging.setDelegate(&receiver); // automatic initialisation is off: no fetch
        EXPECT_EQ(c.clock.armed(), 0u);
        messaging.setAutoInitEnabled(true);
        // Setting the same delegate again is a set-up of its own, and now that initialisation is
        // on it leaves exactly one fetch armed.
        messaging.setDelegate(&receiver);
        ASSERT_EQ(c.clock.timers("backend").size(), 1u) << "a fetch, on the device clock";
        EXPECT_TRUE(receiver.tokens.empty()) << "nothing before the fetch runs";
        c.drain();
        ASSERT_EQ(receiver.tokens.size(), 1u);
        // The registration token is derived from the device token, so the test can work out the
        // expected value for itself.
        EXPECT_EQ(receiver.tokens[0], SandboxMessaging::registrationTokenFor(first));
        EXPECT_EQ(receiver.threads[0], std::this_thread::get_id()) << "the queue's drainer";
        EXPECT_EQ(c.clock.armed(), 0u);
    }
    SandboxMessaging again(dir.path(), std::nullopt, &c.clock);
    EXPECT_EQ(again.deviceToken(), first);
    // A token given to the constructor is used in place of the one already stored in this folder.
    SandboxMessaging pinned(dir.path(), std::string("ab12"), &c.clock);
    EXPECT_EQ(pinned.deviceToken(), "ab12");
}

TEST(SandboxMessaging, EverySetUpReportsAgainAndAFetchNotYetRunEndsWithTheClient) {
    test::TempDir dir;
    Clocked c;
    Receiver receiver;
    {
        SandboxMessaging messaging(dir.path(), std::string("ab12"), &c.clock);
        messaging.enable();
        messaging.setAutoInitEnabled(true);
        // Fetches that are only waiting to run are not merged: three set-ups give three reports,
        // even with the same delegate.
        for (int i = 0; i < 3; ++i)
            messaging.setDelegate(&receiver);
        c.drain();
        EXPECT_EQ(receiver.tokens.size(), 3u);
        // A fourth fetch is armed and deliberately left undrained, so that the client ends while
        // it is pending.
        messaging.setDelegate(&receiver);
        EXPECT_EQ(c.clock.armed(), 1u);
    }
    EXPECT_EQ(c.clock.armed(), 0u) << "the client's end forgets its fetch";
    c.drain();
    // The receiver is declared outside the block and outlives the client, so a late report would
    // be counted here and not lost.
    EXPECT_EQ(receiver.tokens.size(), 3u);
}

// Offline the token cannot be fetched: a line says so and nothing is reported until the
// network is back, when the token comes without another set-up. A set-up made meanwhile
// takes the waiting fetch's place: one report, not two.
TEST(SandboxMessaging, OfflineTheTokenWaitsForTheNetwork) {
    test::TempDir dir;
    test::LogCapture log;
    Clocked c;
    // The network state is shared by the whole process. The destructor restores it even when an
    // ASSERT leaves the test early, so later tests do not start offline.
    struct BackOnline {
        ~BackOnline() { platform::set_device_network_online(true); }
    } backOnline;
    Receiver receiver;
    {
        SandboxMessaging messaging(dir.path(), std::string("ab12"), &c.clock);
        messaging.enable();
        messaging.setAutoInitEnabled(true);
        // The device goes offline before the delegate is set, so the fetch is armed as usual and
        // fails only when the drain runs it.
        platform::set_device_network_online(false);
        messaging.setDelegate(&receiver);
        c.drain();
        EXPECT_NE(log.text().find("Messaging: the registration token cannot be fetched: The "
                                  "Internet connection appears to be offline."),
                  std::string::npos)
            << log.text();
        EXPECT_TRUE(messaging.waitingForNetwork());
        // A second set-up while the first fetch is waiting. The single report at the end shows
        // that it took the other's place and did not join it.
        messaging.setDelegate(&receiver);
        c.drain();
        EXPECT_TRUE(receiver.tokens.empty());
        EXPECT_EQ(c.clock.armed(), 0u) << "nothing armed while it waits for the network";
        platform::set_device_network_online(true);
        // The waiting ends as soon as the network is back, but the report itself still needs the
        // queue to be drained.
        EXPECT_FALSE(messaging.waitingForNetwork());
        c.drain();
        ASSERT_EQ(receiver.tokens.size(), 1u);
        EXPECT_EQ(receiver.tokens[0], SandboxMessaging::registrationTokenFor("ab12"));
    }
    // The client is gone by now; this drain shows that neither the replaced fetch nor another one
    // was left behind.
    c.drain();
    EXPECT_EQ(receiver.tokens.size(), 1u);
}

// A messaging client that ends while its fetch waits for the network is never called.
TEST(SandboxMessaging, AFetchWaitingForTheNetworkEndsWithTheClient) {
    test::TempDir dir;
    test::LogCapture log;
    Clocked c;
    struct BackOnline {
        ~BackOnline() { platform::set_device_network_online(true); }
    } backOnline;
    Receiver receiver;
    platform::set_device_network_online(false);
    {
        SandboxMessaging messaging(dir.path(), std::string("ab12"), &c.clock);
        messaging.enable();
        messaging.setAutoInitEnabled(true);
        messaging.setDelegate(&receiver);
        c.drain();
        // This makes sure that the fetch really is waiting when the block ends; otherwise the test
        // would pass without trying anything.
        EXPECT_TRUE(messaging.waitingForNetwork());
    }
    // The return of the network is what would start the waiting fetch again, so it is brought
    // about after the client has ended.
    platform::set_device_network_online(true);
    c.drain();
    EXPECT_TRUE(receiver.tokens.empty());
    EXPECT_EQ(c.clock.armed(), 0u);
}

// A push reaches the delegate only once the player has allowed notifications; before, and
// after a refusal, nothing is presented and the reason says why.
TEST(SandboxNotificationCenter, APushGoesToTheDelegateOnlyOnceNotificationsAreAllowed) {
    test::TempDir dir;
    SandboxApplication app;
    // The answer "manual" leaves the prompt on the screen, so that the test can try a push before
    // it is answered and then press a button itself.
    ScreenAnswers manual(nlohmann::json{{"notification-prompt", {{"button", "manual"}}}});
    SandboxNotificationCenter center(dir.path(), app, &manual);
    nlohmann::json payload = {{"aps", {{"alert", "hi"}}}, {"gcm.message_id", "7"}};
    // With no delegate set yet, this reason comes before any question of permission.
    EXPECT_NE(center.deliver(payload, false).find("has not set up messaging"), std::string::npos);
    FakeBackend backend;
    // The service gets this fake as its own center. The sandbox center under test is joined to it
    // only by setDelegate below, so its prompt is asked for by hand.
    FakeNotificationCenter notifications;
    QoRequestManager registry;
    QoFirebase service(backend.clients(), notifications, registry, app);
    center.setDelegate(&service);
    test::LogCapture logs;

    center.requestAuthorization(7, {});
    ASSERT_EQ(shown_system_screens(app).size(), 1u) << "the prompt is up, unanswered";
    // Neither the arrival of a push nor a tap on it may get past an unanswered prompt.
    for (bool tap : {false, true})
        EXPECT_NE(center.deliver(payload, tap).find("not answered the notification prompt"),
                  std::string::npos);
    EXPECT_FALSE(logs.contains("Notification presented")) << logs.text();

    ASSERT_TRUE(shown_system_screens(app)[0]->press("dont-allow"));
    // The press is followed up on the main queue, so the queue is drained until it is empty before
    // the refusal can be seen.
    while (main_queue().drain() > 0) {
    }
    // A refusal has a reason of its own, different from that of a prompt not yet answered.
    EXPECT_NE(center.deliver(payload, false).find("did not allow notifications"),
              std::string::npos);
    EXPECT_FALSE(logs.contains("Notification presented")) << logs.text();

    // The refusal is kept in this file, and the next center uses the same folder. Without the
    // removal it would start from the stored answer instead of asking again.
    std::filesystem::remove(dir.path() / "authorization.json");
    ScreenAnswers allow(nlohmann::json{{"notification-prompt", {{"button", "allow"}}}});
    SandboxNotificationCenter allowed(dir.path(), app, &allow);
    allowed.setDelegate(&service);
    allowed.requestAuthorization(7, {});
    while (main_queue().drain() > 0) {
    }
    // An empty text means that the push was delivered; otherwise the text is the reason it was
    // not.
    EXPECT_EQ(allowed.deliver(payload, false), "");
    EXPECT_TRUE(logs.contains("Notification presented with options 5 (badge 1, sound 0, alert 1)"))
        << logs.text();
    // A tap takes the other path through the delegate, the one that logs the message id taken from
    // the payload.
    EXPECT_EQ(allowed.deliver(payload, true), "");
    EXPECT_TRUE(logs.contains("Message ID: 7")) << logs.text();
}

} // namespace
} // namespace platform
} // namespace trel
