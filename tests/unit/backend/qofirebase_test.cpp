// QoFirebase over the fake clients: the shared initialisation, parameters, analytics events,
// the remote-configuration sync and getters, and the dynamic-link check.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/trel_api_list.hpp"
#include "platform/application/sandbox_application.hpp"
#include "platform/backend/fake_backend.hpp"
#include "platform/notifications/fake_notifications.hpp"
#include "services/qofirebase/QoFirebase.hpp"
#include "support/test_support.hpp"

namespace trel {
namespace {

using platform::DynamicLink;
using platform::FakeBackend;
using platform::RemoteConfigFetchStatus;

// The tests drive a QoFirebase built over fake clients and read the outcome back from the fakes:
// call counters, stored events and settings in the backend, request states in the registry. Tests
// that run a table of cases build a new Service for each case, so counters start afresh. Remote
// configuration needs more than initialize(): only after rcInitService does a sync start a fetch
// and do the getters return text. Captured log lines are looked up by the signatures held in these
// constants.
const char *const kSigInit = api::sig::qofb_initialize.c_str();
const char *const kSigSync = api::sig::qofb_rc_create_request_sync_remote_config.c_str();

// Members are built in this order and destroyed in reverse. The service stays last because its
// constructor takes the four above it, and so it is also gone before them.
struct Service {
    FakeBackend backend;
    platform::FakeNotificationCenter notifications;
    QoRequestManager registry;
    platform::SandboxApplication app;
    QoFirebase service{backend.clients(), notifications, registry, app};
};

TEST(QoFirebase, TheClientsAreConfiguredOnceWhicheverInitialisationComesFirst) {
    // Both settings are run to show that the logged digit follows the backend's state, which is
    // set before the first initialisation.
    for (bool collection : {true, false}) {
        Service s;
        s.backend.setCrashlyticsCollectionEnabled(collection);
        test::LogCapture logs;
        EXPECT_TRUE(s.service.aInitService());
        EXPECT_TRUE(s.service.initialize());
        EXPECT_TRUE(s.service.rcInitService());
        EXPECT_TRUE(s.service.dlInitService());
        EXPECT_TRUE(s.service.inited());
        // Four initialisation calls have been made, yet both counters stand at 1: the later calls
        // neither configure nor send again.
        EXPECT_EQ(s.backend.configureCount(), 1);
        EXPECT_EQ(s.backend.sendCount(), 1);
        std::string line =
            std::string("crashlytics collection enabled: ") + (collection ? "1" : "0");
        EXPECT_EQ(logs.count(kSigInit, line), 1) << logs.text();
        // Together with the count above, a total of one line means the repeated calls logged
        // nothing.
        EXPECT_EQ(logs.lines().size(), 1u) << logs.text();
    }
}

TEST(QoFirebase, ParametersAreKeptWithoutALogLine) {
    Service s;
    test::LogCapture logs;
    s.service.setServiceParam("firebase_rc_debug_on", "x");
    s.service.setServiceParam("firebase_rc_debug_on", "y");
    // The second value set under a name replaces the first, hence y and not x.
    EXPECT_EQ(s.service.params().get("firebase_rc_debug_on"), "y");
    EXPECT_TRUE(logs.lines().empty()) << logs.text();
}

TEST(QoFirebase, CollectionGoesToTheCrashReporter) {
    Service s;
    s.service.initialize();
    // Off comes first, so the later on has to be a change that reached the reporter and not its
    // starting state.
    s.service.crSetCollection(false);
    EXPECT_FALSE(s.backend.isCrashlyticsCollectionEnabled());
    s.service.crSetCollection(true);
    EXPECT_TRUE(s.backend.isCrashlyticsCollectionEnabled());
}

TEST(QoFirebase, AnAnalyticsEventCarriesAtMostOnePairTakenAsText) {
    using Params = std::optional<std::map<std::string, std::string>>;
    // Neither byte can occur in UTF-8, so this is text that cannot be decoded.
    const char notUtf8[] = "\xff\xfe";
    // A null key still logs the event, without parameters (nullopt), and an empty value makes a
    // pair like any other. A null name, a key with a null value, or undecodable bytes in any of
    // the three drop the whole event, not just the pair.
    struct Case {
        const char *name, *key, *value;
        bool logged;
        Params parameters;
    } cases[] = {
        {"level_up", nullptr, nullptr, true, std::nullopt},
        {"level_up", nullptr, "5", true, std::nullopt}, // the value is not read
        {"level_up", "level", "3", true,
         Params(std::map<std::string, std::string>{{"level", "3"}})},
        {"level_up", "level", "", true, Params(std::map<std::string, std::string>{{"level", ""}})},
        {nullptr, "level", "3", false, std::nullopt},
        {notUtf8, nullptr, nullptr, false, std::nullopt},
        {"level_up", "level", nullptr, false, std::nullopt},
        {"level_up", notUtf8, "3", false, std::nullopt},
        {"level_up", "level", notUtf8, false, std::nullopt},
    };
    for (const Case &c : cases) {
        Service s;
        s.service.aLogAnalyticsEvent(c.name, c.key, c.value);
        std::vector<FakeBackend::Event> events = s.backend.events();
        // Null is replaced by a word here because building a std::string from a null pointer is
        // undefined.
        SCOPED_TRACE(std::string(c.name ? c.name : "(null)") + " " + (c.key ? c.key : "(null)"));
        // An ASSERT, so that a missing event ends the test before events[0] reads from an empty
        // list.
        ASSERT_EQ(events.size(), c.logged ? 1u : 0u);
        if (c.logged) {
            EXPECT_EQ(events[0].name, c.name);
            EXPECT_EQ(events[0].parameters, c.parameters);
        }
    }
}

TEST(QoFirebase, TheCrashLogFunctionLogsThenRaisesTheNamedException) {
    // The reason is expected twice, as the exception's text and as the crash log's entry. A null
    // or undecodable message becomes empty text and the exception is raised all the same.
    struct Case {
        const char *message;
        const char *reason;
    } cases[] = {{"out of gold", "out of gold"}, {nullptr, ""}, {"\xff", ""}};
    for (const Case &c : cases) {
        Service s;
        s.service.initialize();
        try {
            s.service.aLogAndCrash(c.message);
            // Reached only if nothing was thrown; without it, a call that returned normally would
            // skip the handler's checks unnoticed.
            ADD_FAILURE() << "it returned";
        } catch (const platform::RaisedException &e) {
            EXPECT_EQ(e.name(), "QoFBALogAndCrash");
            EXPECT_STREQ(e.what(), c.reason);
        }
        // The whole list is compared: one entry, made before the throw, even when the message is
        // empty.
        EXPECT_EQ(s.backend.crashLog(), std::vector<std::string>{c.reason});
    }
}

TEST(QoFirebase, ASyncBeforeRemoteConfigurationIsSetUpStaysPending) {
    Service s;
    s.service.initialize();
    // The request gets an id although no fetch is started for it. Nothing will end it, so its
    // status stays 1 (pending) until the caller deletes it; the id then answers -1.
    int id = s.service.rcCreateRequestSyncRemoteConfig();
    EXPECT_GT(id, 0);
    EXPECT_EQ(s.backend.waitingFetches(), 0u);
    EXPECT_EQ(s.registry.getRequestStatus(id), 1);
    s.registry.deleteRequest(id);
    EXPECT_EQ(s.registry.getRequestStatus(id), -1);
}

TEST(QoFirebase, ASyncEndsWhenTheFetchEnds) {
    // Failure and throttling end in the same code, 9401; only success gives 0.
    struct Case {
        RemoteConfigFetchStatus status;
        int expected;
    } cases[] = {
        {RemoteConfigFetchStatus::success, 0},
        {RemoteConfigFetchStatus::failure, 9401},
        {RemoteConfigFetchStatus::throttled, 9401},
    };
    for (const Case &c : cases) {
        Service s;
        s.service.rcInitService();
        int id = s.service.rcCreateRequestSyncRemoteConfig();
        EXPECT_EQ(s.registry.getRequestStatus(id), 1);
        // Capturing starts after the request is made, so only what the end of the fetch logs is
        // counted.
        test::LogCapture logs;
        ASSERT_TRUE(s.backend.completeFetch(c.status, "The network is down."));
        EXPECT_EQ(s.registry.getRequestStatus(id), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(s.backend.activateCount(), 1);
            EXPECT_TRUE(logs.lines().empty()) << logs.text();
        } else {
            EXPECT_EQ(s.backend.activateCount(), 0);
            EXPECT_EQ(logs.count(kSigSync, "RC sync failed: The network is down.", true), 1)
                << logs.text();
            // The caller finds the same text in the request as in the log, with the client's own
            // message after the prefix.
            EXPECT_EQ(*s.registry.find(id)->mErrorMsg(), "RC sync failed: The network is down.");
        }
    }
}

TEST(QoFirebase, TheDebugParameterByPresenceMakesTheIntervalZeroOnEverySetUp) {
    // Only the parameter's presence counts: "false" and the empty string bring the interval to 0
    // just as "true" does. Without it the interval is 43200 seconds, 12 hours.
    struct Case {
        const char *value; // null: not set
        double interval;
    } cases[] = {{nullptr, 43200.0}, {"true", 0.0}, {"false", 0.0}, {"", 0.0}};
    for (const Case &c : cases) {
        Service s;
        if (c.value)
            s.service.setServiceParam(QoFirebase::kDebugParam, c.value);
        s.service.rcInitService();
        EXPECT_EQ(s.backend.configSettings().minimumFetchInterval, c.interval);
        // An odd value put in between shows that the second set-up writes the settings again
        // instead of keeping what it finds.
        s.backend.setConfigSettings({123.0});
        s.service.rcInitService(); // fresh settings again
        EXPECT_EQ(s.backend.configSettings().minimumFetchInterval, c.interval);
        // Three writes: the first set-up, the direct one above and the second set-up.
        EXPECT_EQ(s.backend.setSettingsCount(), 3);
    }
}

TEST(QoFirebase, KeysAndValuesAreNullBeforeSetUpThenText) {
    Service s;
    s.backend.setKeys(std::vector<std::string>{"b", "a"});
    s.backend.setValue("a", "1");
    s.service.initialize();
    // The general initialisation has run, but the getters still answer null, not empty text, until
    // remote configuration is set up.
    EXPECT_EQ(s.service.rcGetRemoteConfigKeys(), nullptr);
    EXPECT_EQ(s.service.rcGetRemoteConfigString("a"), nullptr);
    s.service.rcInitService();
    // Each key is followed by a comma, the last one included.
    EXPECT_STREQ(s.service.rcGetRemoteConfigKeys(), "b,a,"); // the client's order, not sorted
    EXPECT_STREQ(s.service.rcGetRemoteConfigString("a"), "1");
    EXPECT_STREQ(s.service.rcGetRemoteConfigString("unknown"), "");
    EXPECT_STREQ(s.service.rcGetRemoteConfigString(nullptr), "");
    EXPECT_STREQ(s.service.rcGetRemoteConfigString("\xff"), "");
    s.backend.setKeys(std::vector<std::string>{});
    EXPECT_STREQ(s.service.rcGetRemoteConfigKeys(), "");
    // No key list at all gives null, while the empty list above gives empty text.
    s.backend.setKeys(std::nullopt);
    EXPECT_EQ(s.service.rcGetRemoteConfigKeys(), nullptr);
}

TEST(QoFirebase, TheDynamicLinkCheckKeepsTheLastGoodTarget) {
    Service s;
    s.backend.setLink("game://a?deep_link_id=x", DynamicLink{"https://example.com/one"});
    // This link is known but has no target, so checking it must fail just like an unknown link.
    s.backend.setLink("game://b", DynamicLink{std::nullopt});
    s.service.dlInitService();
    EXPECT_STREQ(s.service.dlGetDeepLink(), "");
    EXPECT_TRUE(s.service.dlCheckLink("game://a?deep_link_id=x"));
    EXPECT_STREQ(s.service.dlGetDeepLink(), "https://example.com/one");
    // The cast keeps the list's elements of one type; a bare nullptr among string literals would
    // not let the loop deduce it.
    for (const char *bad :
         {"game://b", "game://unknown", "", "\xff", static_cast<const char *>(nullptr)})
        EXPECT_FALSE(s.service.dlCheckLink(bad));
    EXPECT_STREQ(s.service.dlGetDeepLink(), "https://example.com/one");
}

} // namespace
} // namespace trel
