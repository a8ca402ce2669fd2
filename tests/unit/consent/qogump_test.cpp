// The consent service over a fake SDK: the status numbers, the request parameters an update
// passes, the test settings, and how each completion finishes its request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/trel_api_list.hpp"
#include "platform/application/sandbox_application.hpp"
#include "platform/consent/fake_consent.hpp"
#include "services/qogump/QoGump.hpp"
#include "support/test_support.hpp"

namespace trel {
namespace {

using platform::ConsentError;
using platform::DebugGeography;
using Op = platform::FakeConsentSdk::Op;

// Drives the consent service against a fake SDK whose status and completions the test controls. A
// call on gump creates a request in registry and hands the work to sdk, where it waits until the
// test calls complete(); that finishes the request with success or an error. The service works on
// the very sdk, app and registry declared before it, so a test can change sdk.status at any time.
// Test settings and status depend on initService(), while requests do not.
class QoGumpTest : public ::testing::Test {
  protected:
    platform::FakeConsentSdk sdk;
    platform::SandboxApplication app;
    QoRequestManager registry;
    QoGump gump{sdk, app, registry};
    test::LogCapture logs;
};

// Statuses 1 and 2 change places, 0 and 3 stay, and numbers outside that range, such as 4 and -7,
// become 0. Before init the answer is -1 whatever the SDK says.
TEST_F(QoGumpTest, StatusIsMinusOneBeforeInitThenTheSwappedNumbers) {
    struct Case {
        int sdkStatus;
        int returned;
    } cases[] = {{0, 0}, {1, 2}, {2, 1}, {3, 3}, {4, 0}, {-7, 0}};
    for (const Case &c : cases) {
        sdk.status = c.sdkStatus;
        EXPECT_EQ(gump.getConsentStatus(), -1) << "before init, SDK status " << c.sdkStatus;
    }
    EXPECT_TRUE(gump.initService());
    for (const Case &c : cases) {
        // The status changes after init and the new number is still seen, so the service asks the
        // SDK at each call and does not keep a value from init.
        sdk.status = c.sdkStatus;
        EXPECT_EQ(gump.getConsentStatus(), c.returned) << "SDK status " << c.sdkStatus;
    }
}

TEST_F(QoGumpTest, SecondInitLogsAlreadyInittedAndStillReturnsTrue) {
    const char *sig = api::sig::qogump_init_service.c_str();
    EXPECT_TRUE(gump.initService());
    EXPECT_TRUE(gump.initService());
    EXPECT_EQ(logs.count(sig, "qogump_init_service, finished"), 1) << logs.text();
    EXPECT_EQ(logs.count(sig, "qogump_init_service, service GUMP already initted. skipping"), 1)
        << logs.text();
}

// A second value under the same name replaces the first, so "app" ends as "two" and the snapshot
// holds one entry.
TEST_F(QoGumpTest, ServiceParamIsLoggedThenStored) {
    gump.setServiceParam("app", "one");
    gump.setServiceParam("app", "two");
    EXPECT_EQ(gump.params().get("app"), "two");
    EXPECT_EQ(logs.count(api::sig::qogump_set_service_param.c_str(),
                         "qogump_set_service_param:app with value:two"),
              1)
        << logs.text();
    gump.setServiceParam(nullptr, "x"); // no crash, nothing stored
    EXPECT_EQ(gump.params().snapshot().size(), 1u);
}

TEST_F(QoGumpTest, UpdatePassesParametersFromTheTestSettings) {
    gump.initService();
    // An empty optional in devices or debugGeography means that the update must leave that setting
    // unset. The flag says whether the update carries a parameters object at all: it does as soon
    // as either text is not empty, even when the geography matches none of the known words.
    struct Case {
        const char *device;
        const char *geography;
        bool parameters;
        std::optional<std::vector<std::string>> devices;
        std::optional<DebugGeography> debugGeography;
    } cases[] = {
        {"", "", false, {}, {}},
        {"ABC-123", "", true, std::vector<std::string>{"ABC-123"}, {}},
        {"", "eea", true, {}, DebugGeography::EEA},
        {"", "not_eea", true, {}, DebugGeography::NotEEA},
        {"", "disabled", true, {}, DebugGeography::Disabled},
        {"", "EEA", true, {}, {}},      // case-sensitive: matches none
        {"", "eea ", true, {}, {}},     // exact
        {"", "\xff\xfe", true, {}, {}}, // 8-bit bytes are no geography
        {"D\xe9vice", "eea", true, std::vector<std::string>{"D\xe9vice"}, DebugGeography::EEA},
    };
    for (const Case &c : cases) {
        // Both settings are written in every case, and an empty text clears the one before. That
        // is why "ABC-123" from the second case no longer appears in the third.
        gump.addConsentTestDevice(c.device);
        gump.addConsentTestGeography(c.geography);
        gump.createRequestSyncConsentStatus();
        ASSERT_FALSE(sdk.updates.empty());
        const auto &passed = sdk.updates.back();
        std::string label =
            std::string("device \"") + c.device + "\" geography \"" + c.geography + "\"";
        // Stops the test on a mismatch, and the check after it skips the cases without parameters,
        // so the optional is read only when it holds something.
        ASSERT_EQ(passed.has_value(), c.parameters) << label;
        if (!passed)
            continue;
        ASSERT_TRUE(passed->debugSettings) << label;
        EXPECT_EQ(passed->debugSettings->testDeviceIdentifiers, c.devices) << label;
        EXPECT_EQ(passed->debugSettings->geography, c.debugGeography) << label;
    }
}

// Settings given before init are dropped, not kept for later: the early "eea" is still missing
// once the service is initialised. A null leaves the current value as it was.
TEST_F(QoGumpTest, TestSettingsNeedInitAndIgnoreNull) {
    gump.addConsentTestDevice("early");
    gump.addConsentTestGeography("eea");
    EXPECT_EQ(gump.testDeviceId(), "");
    EXPECT_EQ(gump.testGeography(), "");
    gump.createRequestSyncConsentStatus();
    EXPECT_FALSE(sdk.updates.back().has_value()) << "settings before init have no effect";

    gump.initService();
    gump.addConsentTestDevice("kept");
    gump.addConsentTestDevice(nullptr);
    gump.addConsentTestGeography(nullptr);
    EXPECT_EQ(gump.testDeviceId(), "kept");
    EXPECT_EQ(gump.testGeography(), "");

    // 1048576 characters, to show that a long device id reaches the SDK whole and is not cut to
    // some buffer size.
    std::string big(1 << 20, 'x');
    gump.addConsentTestDevice(big.c_str());
    EXPECT_EQ(gump.testDeviceId().size(), big.size());
    gump.createRequestSyncConsentStatus();
    EXPECT_EQ(sdk.updates.back()->debugSettings->testDeviceIdentifiers->front(), big);
    EXPECT_EQ(logs.lines().size(), 1u) << "only init logs; neither setting does\n" << logs.text();
}

// A reset before init is dropped and not made up for later: the count is 1 after the second call,
// not 2.
TEST_F(QoGumpTest, ResetReachesTheSdkOnlyAfterInit) {
    gump.resetConsentStatus();
    EXPECT_EQ(sdk.resets, 0);
    gump.initService();
    gump.resetConsentStatus();
    EXPECT_EQ(sdk.resets, 1);
}

// A refused form leaves no trace but the log line: no request is registered and nothing waits in
// the SDK. The -1 it returns is no valid id, and asking for the status of that id gives -1 as
// well.
TEST_F(QoGumpTest, ConsentFormNeedsAKnownStatus) {
    sdk.status = platform::kConsentUnknown;
    std::size_t before = registry.size();
    EXPECT_EQ(gump.createRequestShowConsentForm(), -1);
    EXPECT_EQ(registry.size(), before);
    EXPECT_EQ(registry.getRequestStatus(-1), -1);
    EXPECT_EQ(logs.count(api::sig::qogump_create_request_show_consent_form.c_str(),
                         "GUMP: must call qogump_create_request_sync_consent_status() before "
                         "calling this method"),
              1)
        << logs.text();
    EXPECT_EQ(sdk.waiting(Op::ConsentForm), 0u);
}

// The form asks the SDK, not the service's own status: an initialised service whose SDK does
// not know the status yet (its own status 0, not -1) still refuses, and a service never
// initialised (its own status -1) shows the form once the SDK knows.
TEST_F(QoGumpTest, TheConsentFormGoesByTheSdksStatusNotByInit) {
    // serviceStatus is what getConsentStatus() should return, and made tells whether a request is
    // created. The second and third cases share the service status -1 but differ in the outcome,
    // which shows that the service's own number does not decide.
    struct Case {
        bool init;
        int sdkStatus;
        int serviceStatus;
        bool made;
    } cases[] = {
        {true, platform::kConsentUnknown, 0, false},
        {false, platform::kConsentUnknown, -1, false},
        {false, platform::kConsentRequired, -1, true},
        {true, platform::kConsentObtained, 3, true},
    };
    const char *sig = api::sig::qogump_create_request_show_consent_form.c_str();
    for (const Case &c : cases) {
        // Each case gets its own SDK and registry, so the sizes checked below count only the
        // requests of that case.
        platform::FakeConsentSdk caseSdk;
        QoRequestManager caseRegistry;
        QoGump service{caseSdk, app, caseRegistry};
        if (c.init)
            service.initService();
        caseSdk.status = c.sdkStatus;
        // Starts after initService(), so the line that init logs is not captured here.
        test::LogCapture caseLogs;
        ASSERT_EQ(service.getConsentStatus(), c.serviceStatus);
        int id = service.createRequestShowConsentForm();
        EXPECT_EQ(id > 0, c.made) << "init " << c.init << ", SDK status " << c.sdkStatus;
        EXPECT_EQ(caseRegistry.size(), c.made ? 1u : 0u);
        EXPECT_EQ(caseSdk.waiting(Op::ConsentForm), c.made ? 1u : 0u);
        EXPECT_EQ(caseLogs.count(sig, "GUMP: must call qogump_create_request_sync_consent_status() "
                                      "before calling this method"),
                  c.made ? 0 : 1)
            << caseLogs.text();
    }
}

TEST_F(QoGumpTest, OptionsAndUpdateWorkWithoutInitAndWhateverTheStatus) {
    sdk.status = platform::kConsentUnknown;
    int options = gump.createRequestShowConsentOptions();
    int sync = gump.createRequestSyncConsentStatus();
    EXPECT_GT(options, 0);
    // Both kinds of request take their ids from the one registry, so two requests made in a row
    // have consecutive ids.
    EXPECT_EQ(sync, options + 1);
    EXPECT_EQ(registry.find(options)->mType(), 803);
    EXPECT_EQ(registry.find(sync)->mType(), 801);
    EXPECT_EQ(sdk.presentedFrom.back(), app.keyWindow()->rootViewController)
        << "forms come from the key window's root view controller";
}

// Each request kind, finished without and with an error: its status, message and log line.
TEST_F(QoGumpTest, CompletionsFinishTheRequestTheyHold) {
    // The consent form is refused while the status is unknown, so a known one is needed for all
    // three kinds to create a request.
    sdk.status = platform::kConsentRequired;
    // One row for each kind of request. create points to the member function that makes it, so the
    // same steps can run for all three. A failed request ends with its type plus 9000, as 801
    // gives 9801.
    struct Kind {
        Op op;
        int (QoGump::*create)();
        const char *signature;
        int type, code;
        const char *success, *failurePrefix;
    } kinds[] = {
        {Op::Update, &QoGump::createRequestSyncConsentStatus,
         api::sig::qogump_create_request_sync_consent_status.c_str(), 801, 9801,
         "GUMP: get consent status success", "GUMP: failed to get consent status :"},
        {Op::ConsentForm, &QoGump::createRequestShowConsentForm,
         api::sig::qogump_create_request_show_consent_form.c_str(), 802, 9802,
         "GUMP: request show consent form success", "GUMP: failed to show consent form : "},
        {Op::PrivacyOptions, &QoGump::createRequestShowConsentOptions,
         api::sig::qogump_create_request_show_consent_options.c_str(), 803, 9803,
         "GUMP: request show consent options success", "GUMP: failed to show consent options : "},
    };
    for (const Kind &k : kinds) {
        // Two requests of the same kind wait at once. The fake completes them in the order they
        // were made, so the success below goes to the first and the error to the second, and
        // neither may touch the other.
        int ok = (gump.*k.create)();
        int bad = (gump.*k.create)();
        EXPECT_EQ(registry.find(ok)->mType(), k.type);
        EXPECT_EQ(registry.getRequestStatus(ok), 1);
        EXPECT_EQ(registry.getRequestStatus(bad), 1);
        // Fetched while the request is pending, so that its message can be read from the object
        // itself after the completion.
        auto badRequest = registry.find(bad);
        ASSERT_TRUE(sdk.complete(k.op));
        // The SDK's own code 3 does not become the request's status, which is the fixed code of
        // the kind; only the error's text is passed on, after the prefix.
        ASSERT_TRUE(sdk.complete(k.op, ConsentError{3, "The Internet connection is offline."}));
        EXPECT_EQ(registry.getRequestStatus(ok), 0) << k.type;
        EXPECT_EQ(registry.getRequestStatus(bad), k.code) << k.type;
        std::string message = std::string(k.failurePrefix) + "The Internet connection is offline.";
        EXPECT_EQ(*badRequest->mErrorMsg(), message);
        EXPECT_EQ(logs.count(k.signature, k.success, true), 1) << logs.text();
        EXPECT_EQ(logs.count(k.signature, message, true), 1) << logs.text();
    }
}

// The completion holds the request itself and does not look it up by id, so it can finish one that
// the registry has already forgotten. The handle taken before the deletion shows it is no longer
// pending, while the id stays unknown and is not registered again.
TEST_F(QoGumpTest, ARequestDeletedBeforeItsCompletionIsStillFinishedUnseen) {
    int id = gump.createRequestSyncConsentStatus();
    auto held = registry.find(id);
    registry.deleteRequest(id);
    ASSERT_TRUE(sdk.complete(Op::Update));
    EXPECT_EQ(held->mPending(), 0);
    EXPECT_EQ(registry.getRequestStatus(id), -1);
}

} // namespace
} // namespace trel
