// The sandbox consent SDK: how it decides, the test-device rule, the stored decision and the
// keys ad SDKs read, the forms as system screens, failures on demand, device control.
#include <gtest/gtest.h>

#include <chrono>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/application/sandbox_application.hpp"
#include "platform/application/system_screen.hpp"
#include "platform/consent/consent_verbs.hpp"
#include "platform/consent/sandbox_consent.hpp"
#include "platform/consent/tc_string.hpp"
#include "platform/core/dispatch.hpp"
#include "platform/device/device.hpp"
#include "platform/device/user_defaults.hpp"
#include "services/qogump/QoGump.hpp"
#include "support/test_support.hpp"

namespace trel::platform {
namespace {

using Decision = SandboxConsent::Decision;
namespace fs = std::filesystem;

// Records what one completion reports. An empty error alone cannot tell success from a completion
// that has not run yet, so tests read called along with it. The callback captures this, so the
// Outcome must stay in place and alive until the callback has run.
struct Outcome {
    bool called = false;
    std::optional<ConsentError> error;
    ConsentCompletion completion() {
        return [this](std::optional<ConsentError> e) {
            called = true;
            error = std::move(e);
        };
    }
};

// The settings take the device list first and the geography second, the reverse of this helper's
// arguments. Leaving devices out passes no list at all, which is enough on a simulator.
ConsentRequestParameters debug(std::optional<DebugGeography> geography,
                               std::optional<std::vector<std::string>> devices = {}) {
    return {ConsentDebugSettings{std::move(devices), geography}};
}

// Gives each test its own folder, user defaults, application and scripted screen answers, while
// the main queue is shared with the other tests in the process. Nothing runs on that queue by
// itself: a test calls the SDK, looks at what happened at once, then calls settle to let the
// queued work and the completions through.
class SandboxConsentTest : public ::testing::Test {
  protected:
    // The queue outlives the fixture, so tasks left by an earlier test are run off here instead of
    // in the middle of this one.
    void SetUp() override { main_queue().drain(); }
    void TearDown() override {
        // A test may end with a form still up. It is dismissed while the application and the
        // queue's users still exist, and the drain after it runs whatever the dismissal queued.
        for (auto &screen : shown_system_screens(app))
            screen->dismissViewControllerAnimated(false, nullptr);
        main_queue().drain();
    }

    // Each SDK made in one test shares the same folder and user defaults, so a second call acts as
    // a restart over what the first one stored. A test that needs particular answers sets them
    // before this call.
    std::unique_ptr<SandboxConsent> make(ConsentConfig config) {
        return std::make_unique<SandboxConsent>(config, dir.path() / "consent", defaults, app,
                                                main_queue(), answers);
    }
    // The simulator default makes the debug geography count without registering a device. The
    // failure switches keep their ConsentConfig defaults, and the tests that want a failure turn
    // them on afterwards.
    ConsentConfig config(ConsentGeography geography, bool simulator = true) {
        ConsentConfig c;
        c.geography = geography;
        c.simulator = simulator;
        return c;
    }
    // Runs the main queue until what the SDK was doing has ended: the tasks queued, the writes
    // they queued, and the completions that follow the writes.
    void settle(SandboxConsent &sdk) {
        main_queue().drain();
        sdk.waitForWrites();
        main_queue().drain();
    }
    // Runs one update to its completion.
    Outcome update(SandboxConsent &sdk, std::optional<ConsentRequestParameters> p = {}) {
        // The completion points at this local, so it has to run before the function returns.
        // settle sees to that, and the checks on both sides of it prove that the completion came
        // neither during the call nor too late.
        Outcome o;
        sdk.requestConsentInfoUpdate(std::move(p), o.completion());
        EXPECT_FALSE(o.called) << "completions come through the main queue";
        settle(sdk);
        EXPECT_TRUE(o.called);
        return o;
    }
    // A key that is absent and a key that holds another type both give nullopt, so a comparison
    // with a text fails if the SDK wrote, say, a number under that key.
    std::optional<std::string> stringDefault(const char *key) {
        Plist value = defaults.objectForKey(key);
        if (!value || plist_get_node_type(value.get()) != PLIST_STRING)
            return std::nullopt;
        // plist_get_string_val hands out an allocated copy that the caller has to free, which is
        // why the text is moved into a std::string first.
        char *text = nullptr;
        plist_get_string_val(value.get(), &text);
        std::string out = text ? text : "";
        std::free(text);
        return out;
    }
    // Like stringDefault, this treats a value of another type as missing. A 0 that was written
    // therefore differs from no value, and tests of the gdprApplies key depend on that.
    std::optional<std::uint64_t> numberDefault(const char *key) {
        Plist value = defaults.objectForKey(key);
        if (!value || plist_get_node_type(value.get()) != PLIST_UINT)
            return std::nullopt;
        std::uint64_t n = 0;
        plist_get_uint_val(value.get(), &n);
        return n;
    }

    // The declaration order matters: the defaults file lies inside this folder, so the folder must
    // be constructed before defaults and destroyed after it.
    test::TempDir dir{"trel-consent"};
    FileUserDefaults defaults{dir.path() / "Library" / "Preferences" / "trel.plist"};
    SandboxApplication app;
    ScreenAnswers answers;
    test::LogCapture logs;
};

// The cases run on a simulator, so a debug geography of EEA or NotEEA replaces the one in the
// config: a NotEEA device asked with EEA ends as required. Disabled, or no debug geography, leaves
// the config's own in force, so an EEA device asked with Disabled is still required.
TEST_F(SandboxConsentTest, DecidesByGeographyAndDebugGeographyOnATestDevice) {
    struct Case {
        ConsentGeography device;
        std::optional<ConsentRequestParameters> parameters;
        int status;
    } cases[] = {
        {ConsentGeography::EEA, {}, kConsentRequired},
        {ConsentGeography::NotEEA, {}, kConsentNotRequired},
        {ConsentGeography::Other, {}, kConsentNotRequired},
        {ConsentGeography::NotEEA, debug(DebugGeography::EEA), kConsentRequired},
        {ConsentGeography::EEA, debug(DebugGeography::NotEEA), kConsentNotRequired},
        {ConsentGeography::EEA, debug(DebugGeography::Disabled), kConsentRequired},
        {ConsentGeography::NotEEA, debug(std::nullopt), kConsentNotRequired},
    };
    for (const Case &c : cases) {
        auto sdk = make(config(c.device));
        // The cases share one folder, so the status stored by the case before would still be
        // there. After the reset the status must be unknown until the update decides it.
        sdk->reset();
        EXPECT_EQ(sdk->consentStatus(), kConsentUnknown);
        EXPECT_FALSE(update(*sdk, c.parameters).error);
        EXPECT_EQ(sdk->consentStatus(), c.status);
        EXPECT_EQ(sdk->privacyOptionsRequired(), c.status == kConsentRequired);
    }
}

// The device is not a simulator, so the debug geography counts only when the request lists this
// device's own identifier. Without that the config's NotEEA stands and consent is not required.
TEST_F(SandboxConsentTest, DebugGeographyActsOnlyOnATestDevice) {
    auto sdk = make(config(ConsentGeography::NotEEA, /*simulator=*/false));
    std::string me = sdk->deviceIdentifier();
    ASSERT_EQ(me.size(), 36u);
    struct Case {
        std::optional<std::vector<std::string>> devices;
        int status;
    } cases[] = {
        {std::nullopt, kConsentNotRequired},
        {std::vector<std::string>{"SOMEONE-ELSE"}, kConsentNotRequired},
        {std::vector<std::string>{std::string(1 << 20, 'A')}, kConsentNotRequired},
        {std::vector<std::string>{"\xff\xfe"}, kConsentNotRequired},
        {std::vector<std::string>{me}, kConsentRequired},
    };
    // One SDK takes all five requests, so each update has to decide anew. A missing list, a
    // stranger, a text of 1,048,576 characters and bytes that are not UTF-8 simply do not match;
    // the last list holds the real identifier and turns the status to required.
    for (const Case &c : cases) {
        update(*sdk, debug(DebugGeography::EEA, c.devices));
        EXPECT_EQ(sdk->consentStatus(), c.status);
    }
    // The first update told the developer the identifier to register, once.
    EXPECT_EQ(logs.text().find(me), logs.text().rfind(me)) << logs.text();
    // Equal first and last positions would also hold if the identifier were never logged, since
    // both searches would give npos. This check rules that out and pins the exact hint shown to
    // the developer.
    EXPECT_TRUE(logs.contains("qogump_add_consent_test_device(\"" + me + "\")")) << logs.text();

    auto simulator = make(config(ConsentGeography::NotEEA, /*simulator=*/true));
    update(*simulator, debug(DebugGeography::EEA));
    EXPECT_EQ(simulator->consentStatus(), kConsentRequired) << "a simulator is a test device";
}

// Each button leads to a different stored result. Consent and refusal both count as obtained and
// differ in the decision and the purposes; closing the form answers nothing, so the status stays
// required and neither the purposes nor the TC string is written.
TEST_F(SandboxConsentTest, AnswersOfTheFormAreStoredAndWrittenForAdSdks) {
    struct Case {
        const char *button;
        int status;
        Decision decision;
        const char *purposes;
    } cases[] = {
        {"consent", kConsentObtained, Decision::Consented, "1111111111"},
        {"do-not-consent", kConsentObtained, Decision::Refused, "0000000000"},
        {"close", kConsentRequired, Decision::None, nullptr},
    };
    for (const Case &c : cases) {
        answers = ScreenAnswers(nlohmann::json{{"consent-form", {{"button", c.button}}}});
        auto sdk = make(config(ConsentGeography::EEA));
        sdk->reset();
        update(*sdk);
        Outcome shown;
        sdk->loadAndPresentIfRequired(app.keyWindow()->rootViewController, shown.completion());
        // The form is up as soon as the call returns, before the queue is drained. The scripted
        // button takes effect in settle, which is why the screen can still be inspected here and
        // is gone afterwards.
        ASSERT_EQ(shown_system_screens(app).size(), 1u) << c.button;
        EXPECT_EQ(shown_system_screens(app).front()->kind(), "consent-form");
        settle(*sdk);
        EXPECT_TRUE(shown.called && !shown.error) << c.button;
        EXPECT_TRUE(shown_system_screens(app).empty());
        EXPECT_EQ(sdk->consentStatus(), c.status) << c.button;
        EXPECT_EQ(sdk->decision(), c.decision) << c.button;
        // This holds for the closed form too: the key says that the rules apply here, which the
        // update already settled, and not what the player answered.
        EXPECT_EQ(numberDefault(kGdprAppliesKey), 1u) << c.button;
        EXPECT_EQ(stringDefault(kPurposeConsentsKey),
                  c.purposes ? std::optional<std::string>(c.purposes) : std::nullopt)
            << c.button;
        std::optional<std::string> tc = stringDefault(kTCStringKey);
        EXPECT_EQ(tc.has_value(), c.purposes != nullptr) << c.button;
        // The decoded string must tell the same story as the plain key: ten purposes for
        // 1111111111 and none for 0000000000. The creation time is in seconds since the epoch and
        // may differ from now by up to a minute, so a slow run does not fail.
        if (tc) {
            EXPECT_EQ(tc->front(), 'C') << "a version 2 string: " << *tc;
            nlohmann::json decoded = decode_tc_string(*tc);
            ASSERT_FALSE(decoded.is_null()) << *tc;
            EXPECT_EQ(decoded["version"], 2);
            EXPECT_EQ(decoded["purposes_consented"].size(),
                      c.decision == Decision::Consented ? 10u : 0u)
                << c.button;
            EXPECT_NEAR(
                decoded["created"].get<double>(),
                std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                    .count(),
                60.0);
        }
    }
}

// Bad input must give a null value and not an exception. The first character carries the version
// in base64 order, A being 0: the last text starts with B, which is 1, while a version 2 string
// starts with C.
TEST(TcString, TextsThatAreNoCoreSegmentDecodeToNull) {
    for (const char *text : {"", "C", "not base64!", "BAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})
        EXPECT_TRUE(decode_tc_string(text).is_null()) << text;
    // A string with further segments decodes its core segment.
    std::string made = tc_string(true, 17659000000);
    // The encoder takes tenths of a second and the decoder gives seconds, so 17659000000 comes
    // back as 1765900000.0. The part after the dot must not disturb the result.
    EXPECT_EQ(decode_tc_string(made + ".YAAAAAAAAAAA")["created"], 1765900000.0);
}

// With nothing to ask, the completion still has to run, without an error, or a caller waiting for
// it would hang. The key is written as 0 and not left out, so a reader can tell that the rules do
// not apply from a decision not made yet.
TEST_F(SandboxConsentTest, NoFormWhenConsentIsNotRequired) {
    auto sdk = make(config(ConsentGeography::NotEEA));
    update(*sdk);
    Outcome o;
    sdk->loadAndPresentIfRequired(app.keyWindow()->rootViewController, o.completion());
    EXPECT_TRUE(shown_system_screens(app).empty());
    settle(*sdk);
    EXPECT_TRUE(o.called && !o.error);
    EXPECT_EQ(numberDefault(kGdprAppliesKey), 0u);
}

TEST_F(SandboxConsentTest, TheDecisionSurvivesARestartAndResetForgetsIt) {
    std::string id;
    {
        auto sdk = make(config(ConsentGeography::EEA));
        id = sdk->deviceIdentifier();
        update(*sdk);
        Outcome o;
        sdk->loadAndPresentIfRequired(app.keyWindow()->rootViewController, o.completion());
        settle(*sdk);
        ASSERT_EQ(sdk->decision(), Decision::Consented);
    }
    auto again = make(config(ConsentGeography::EEA));
    EXPECT_EQ(again->deviceIdentifier(), id);
    EXPECT_EQ(again->consentStatus(), kConsentObtained);
    EXPECT_EQ(again->decision(), Decision::Consented);
    update(*again);
    EXPECT_EQ(again->consentStatus(), kConsentObtained) << "the answer is not asked again";

    // A reset clears the status, the decision and the three keys. The third SDK is made with no
    // settle in between, so the reset must already be visible in the store by then. The device
    // identifier stays, so a device registered for testing remains registered.
    again->reset();
    EXPECT_EQ(again->consentStatus(), kConsentUnknown);
    EXPECT_EQ(again->decision(), Decision::None);
    for (const char *key : {kGdprAppliesKey, kPurposeConsentsKey, kTCStringKey})
        EXPECT_FALSE(defaults.objectForKey(key)) << key;
    auto third = make(config(ConsentGeography::EEA));
    EXPECT_EQ(third->consentStatus(), kConsentUnknown);
    EXPECT_EQ(third->deviceIdentifier(), id) << "reset keeps the device";
    update(*third);
    EXPECT_EQ(third->consentStatus(), kConsentRequired);
}

// A kill between the store's write and the keys' leaves the keys of the answer before (or
// none): the next start writes them again from the stored decision, before anything reads
// them; keys that agree are left as they are.
TEST_F(SandboxConsentTest, TheNextStartPutsTheKeysRightAfterAKillBetweenTheWrites) {
    // A refusal is stored here so that the purposes of an earlier consent, 1111111111, are plainly
    // wrong when the first case puts them back.
    answers = ScreenAnswers(nlohmann::json{{"consent-form", {{"button", "do-not-consent"}}}});
    {
        auto sdk = make(config(ConsentGeography::EEA));
        update(*sdk);
        Outcome o;
        sdk->loadAndPresentIfRequired(app.keyWindow()->rootViewController, o.completion());
        settle(*sdk);
        ASSERT_EQ(sdk->decision(), Decision::Refused);
    }
    const fs::path folder = dir.path() / "consent";
    EXPECT_TRUE(ConsentStore::keysMarkedAgreeing(folder)) << "both writes done";
    const std::optional<std::string> tc = stringDefault(kTCStringKey);
    ASSERT_TRUE(tc);
    // The cases build on each other: each one spoils the keys that the restart of the case before
    // put right. The last one touches nothing, so it also proves that the earlier repairs left
    // both the keys and the mark in agreement.
    struct Case {
        const char *left; // what the kill left in the user defaults
        std::function<void()> leave;
        bool rewritten;
    } cases[] = {
        {"the consent given before",
         [&] {
             defaults.setObject(kPurposeConsentsKey, Plist(plist_new_string("1111111111")).get());
         },
         true},
        {"no keys yet",
         [&] {
             for (const char *key : {kGdprAppliesKey, kPurposeConsentsKey, kTCStringKey})
                 defaults.setObject(key, nullptr);
         },
         true},
        {"gdprApplies 0",
         [&] { defaults.setObject(kGdprAppliesKey, Plist(plist_new_uint(0)).get()); }, true},
        {"the keys of the stored decision", [] {}, false},
    };
    for (const Case &c : cases) {
        c.leave();
        // The setup ended with both writes done and the mark set, and so does each restart. The
        // mark must be cleared by hand, or the state would not be the one a kill between the two
        // writes leaves.
        if (c.rewritten) { // a kill between the writes leaves no mark
            ASSERT_TRUE(ConsentStore::markKeysAgreeing(folder, false));
        }
        // What the start-up reads, without starting the SDK, to decide whether it must.
        EXPECT_EQ(ConsentStore::storedKeysAgree(dir.path() / "consent" / "consent.db", defaults),
                  !c.rewritten)
            << c.left;
        // Read after the case has spoiled the keys and before the restart. It is compared only
        // where nothing was spoiled, to show that agreeing keys are not written anew with a fresh
        // TC string.
        std::string before = stringDefault(kTCStringKey).value_or("");
        // A capture per case, hiding the fixture's own, so the message logged by an earlier repair
        // cannot count for a later case.
        test::LogCapture logs;
        // Construction alone has to repair the keys: no update is requested and the queue is not
        // drained before the checks below.
        auto restarted = make(config(ConsentGeography::EEA));
        EXPECT_EQ(numberDefault(kGdprAppliesKey), 1u) << c.left;
        EXPECT_EQ(stringDefault(kPurposeConsentsKey), "0000000000") << c.left;
        ASSERT_TRUE(stringDefault(kTCStringKey)) << c.left;
        EXPECT_EQ(logs.contains("did not match the stored decision"), c.rewritten)
            << c.left << ": " << logs.text();
        if (!c.rewritten) {
            EXPECT_EQ(stringDefault(kTCStringKey), before) << "left as it was";
        }
        EXPECT_TRUE(ConsentStore::keysMarkedAgreeing(folder)) << c.left;
    }
}

// An update that changes nothing writes nothing (the user defaults stay as a person left them);
// one that changes the answer's scope writes again.
TEST_F(SandboxConsentTest, AnUpdateThatChangesNothingWritesNothing) {
    auto sdk = make(config(ConsentGeography::EEA));
    update(*sdk);
    ASSERT_EQ(numberDefault(kGdprAppliesKey), 1u);
    const fs::path file = dir.path() / "Library" / "Preferences" / "trel.plist";
    // The file serves as a probe: a write of the user defaults would create it again, so its
    // absence after three updates shows that none of them wrote.
    ASSERT_TRUE(fs::remove(file));
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(update(*sdk).error);
        EXPECT_EQ(sdk->consentStatus(), kConsentRequired);
    }
    EXPECT_FALSE(fs::exists(file)) << "an update that changed nothing wrote the user defaults";
    // Moving the scope from EEA to NotEEA is a real change, so this update must write, and the key
    // goes from 1 to 0.
    update(*sdk, debug(DebugGeography::NotEEA));
    EXPECT_EQ(sdk->consentStatus(), kConsentNotRequired);
    EXPECT_EQ(numberDefault(kGdprAppliesKey), 0u);
}

// A failed update must leave the status unknown and not guess one. A failed form load comes after
// an update that worked, so there the status stays required and the form can be asked for again
// later.
TEST_F(SandboxConsentTest, FailuresOnDemand) {
    ConsentConfig offline = config(ConsentGeography::EEA);
    offline.failUpdate = true;
    auto sdk = make(offline);
    Outcome o = update(*sdk);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->localizedDescription, "The Internet connection appears to be offline.");
    EXPECT_EQ(sdk->consentStatus(), kConsentUnknown);

    ConsentConfig noForms = config(ConsentGeography::EEA);
    noForms.failFormLoad = true;
    auto forms = make(noForms);
    update(*forms);
    Outcome form, options;
    forms->loadAndPresentIfRequired(app.keyWindow()->rootViewController, form.completion());
    forms->presentPrivacyOptionsForm(app.keyWindow()->rootViewController, options.completion());
    // Checked before settle, so a form that showed briefly and was then taken down would be
    // caught.
    EXPECT_TRUE(shown_system_screens(app).empty());
    settle(*forms);
    ASSERT_TRUE(form.error && options.error);
    EXPECT_FALSE(form.error->localizedDescription.empty());
    EXPECT_EQ(forms->consentStatus(), kConsentRequired);
}

TEST_F(SandboxConsentTest, PrivacyOptionsOnlyWhereRequiredAndChangeFlipsTheAnswer) {
    auto outside = make(config(ConsentGeography::NotEEA));
    update(*outside);
    Outcome refused;
    outside->presentPrivacyOptionsForm(app.keyWindow()->rootViewController, refused.completion());
    settle(*outside);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->localizedDescription, "Privacy options form is not required.");

    // The answers are keyed by the kind of screen: the first form is answered with consent, and
    // each later privacy options screen with change.
    answers = ScreenAnswers(nlohmann::json{{"privacy-options", {{"button", "change"}}},
                                           {"consent-form", {{"button", "consent"}}}});
    auto sdk = make(config(ConsentGeography::EEA));
    update(*sdk);
    Outcome form;
    sdk->loadAndPresentIfRequired(app.keyWindow()->rootViewController, form.completion());
    settle(*sdk);
    // The stored answer starts as consented, so the first change gives refused and the second
    // consented again. The second round depends on the decision stored by the first, and the
    // purposes key has to follow each time.
    for (auto [decision, purposes] : {std::pair{Decision::Refused, "0000000000"},
                                      std::pair{Decision::Consented, "1111111111"}}) {
        Outcome o;
        sdk->presentPrivacyOptionsForm(app.keyWindow()->rootViewController, o.completion());
        ASSERT_EQ(shown_system_screens(app).size(), 1u);
        EXPECT_EQ(shown_system_screens(app).front()->kind(), "privacy-options");
        settle(*sdk);
        EXPECT_TRUE(o.called && !o.error);
        EXPECT_EQ(sdk->decision(), decision);
        EXPECT_EQ(stringDefault(kPurposeConsentsKey), purposes);
    }
}

TEST_F(SandboxConsentTest, ASecondFormWhileOneIsUpFailsCleanly) {
    // With manual the form stays up until the test presses a button itself, which gives the other
    // two requests something to collide with.
    answers = ScreenAnswers(nlohmann::json{{"consent-form", {{"button", "manual"}}}});
    auto sdk = make(config(ConsentGeography::EEA));
    update(*sdk);
    Outcome first, second, options;
    // All three calls come before the queue is drained. The first takes the screen, the other two
    // must fail through their own completions, and the first must neither be replaced nor be ended
    // by their failure.
    sdk->loadAndPresentIfRequired(app.keyWindow()->rootViewController, first.completion());
    sdk->loadAndPresentIfRequired(app.keyWindow()->rootViewController, second.completion());
    sdk->presentPrivacyOptionsForm(app.keyWindow()->rootViewController, options.completion());
    settle(*sdk);
    EXPECT_FALSE(first.called) << "the first form waits for its answer";
    ASSERT_TRUE(second.error && options.error);
    ASSERT_EQ(shown_system_screens(app).size(), 1u);
    EXPECT_TRUE(shown_system_screens(app).front()->press("do-not-consent"));
    settle(*sdk);
    EXPECT_TRUE(first.called && !first.error);
    EXPECT_EQ(sdk->decision(), Decision::Refused);
}

// An entry that is missing or of the wrong type falls back on its own: the geography to the one of
// the locale, simulator to true and fail_update to false. With fr_FR and a geography of 5 the
// result is EEA. Only the wrong entries are reported as a problem, missing ones are not, and the
// value is matched by case, so "EEA" in capitals is refused.
TEST_F(SandboxConsentTest, ProfileEntriesOfTheWrongTypeTakeTheirDefaults) {
    struct Case {
        const char *profile;
        ConsentGeography geography;
        bool simulator, failUpdate, problem;
    } cases[] = {
        {R"({"locale": "de_DE"})", ConsentGeography::EEA, true, false, false},
        {R"({"locale": "en_US"})", ConsentGeography::NotEEA, true, false, false},
        {R"({"locale": "en"})", ConsentGeography::Other, true, false, false},
        {R"({"locale": "en_US", "consent": {"geography": "eea", "simulator": false,
             "fail_update": true}})",
         ConsentGeography::EEA, false, true, false},
        {R"({"locale": "fr_FR", "consent": {"geography": 5, "simulator": "no",
             "fail_update": 1}})",
         ConsentGeography::EEA, true, false, true},
        {R"({"locale": "en_US", "consent": {"geography": "EEA"}})", ConsentGeography::NotEEA, true,
         false, true},
        {R"({"locale": "en_US", "consent": []})", ConsentGeography::NotEEA, true, false, true},
    };
    for (const Case &c : cases) {
        test::TempDir device;
        device.write("device.json", c.profile);
        std::string problem;
        ConsentConfig got = consent_config(DeviceProfile(device.path()), &problem);
        EXPECT_EQ(got.geography, c.geography) << c.profile;
        EXPECT_EQ(got.simulator, c.simulator) << c.profile;
        EXPECT_EQ(got.failUpdate, c.failUpdate) << c.profile;
        EXPECT_EQ(!problem.empty(), c.problem) << c.profile << ": " << problem;
    }
}

// The region is found even behind a script: sr_Latn_RS is read as RS, not Latn. An @ suffix is
// ignored, so it_IT@currency=EUR is still Italy. A language without a region says nothing about
// the place and gives Other, not NotEEA.
TEST_F(SandboxConsentTest, LocaleRegions) {
    struct Case {
        const char *locale;
        ConsentGeography geography;
    } cases[] = {
        {"de_DE", ConsentGeography::EEA},         {"nb_NO", ConsentGeography::EEA},
        {"sr_Latn_RS", ConsentGeography::NotEEA}, {"zh_Hans_CN", ConsentGeography::NotEEA},
        {"en_GB", ConsentGeography::NotEEA},      {"it_IT@currency=EUR", ConsentGeography::EEA},
        {"en", ConsentGeography::Other},          {"", ConsentGeography::Other}};
    for (const Case &c : cases)
        EXPECT_EQ(geography_of_locale(c.locale), c.geography) << c.locale;
}

TEST_F(SandboxConsentTest, DeviceControlShowsAndResetsTheDecision) {
    auto sdk = make(config(ConsentGeography::EEA));
    update(*sdk);
    Outcome o;
    sdk->loadAndPresentIfRequired(app.keyWindow()->rootViewController, o.completion());
    settle(*sdk);
    control::Verbs verbs;
    add_consent_verbs(verbs, *sdk);

    // The verb is handled directly, without the socket server. One reply gathers the status, the
    // decision, the keys and the decoded TC string, so the checks below also show that these agree
    // with each other.
    nlohmann::json status = verbs.handle({{"verb", "consent"}, {"args", {"status"}}});
    ASSERT_TRUE(status.value("ok", false)) << status.dump();
    EXPECT_EQ(status["result"]["status"], 3);
    EXPECT_EQ(status["result"]["decision"], "consented");
    EXPECT_EQ(status["result"]["test_device_identifier"], sdk->deviceIdentifier());
    EXPECT_EQ(status["result"]["geography"]["profile"], "eea");
    EXPECT_EQ(status["result"]["keys"][kPurposeConsentsKey], "1111111111");
    EXPECT_EQ(status["result"]["tc_string"]["purposes_consented"],
              nlohmann::json({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

    // The reply to a reset describes the state after it, with no settle needed: status 0, a null
    // decision, no keys left and no TC string.
    nlohmann::json reset = verbs.handle({{"verb", "consent"}, {"args", {"reset"}}});
    ASSERT_TRUE(reset.value("ok", false)) << reset.dump();
    EXPECT_EQ(reset["result"]["status"], 0);
    EXPECT_TRUE(reset["result"]["decision"].is_null());
    EXPECT_EQ(sdk->consentStatus(), kConsentUnknown);
    EXPECT_TRUE(reset["result"]["keys"].empty()) << reset.dump();
    EXPECT_TRUE(reset["result"]["tc_string"].is_null());

    // An unknown word, no word and one word too many must all be refused. The default of true
    // makes a reply without an "ok" entry fail the check, just as false does for the replies that
    // should succeed.
    for (nlohmann::json args :
         {nlohmann::json{"forget"}, nlohmann::json::array(), nlohmann::json{"status", "extra"}}) {
        nlohmann::json bad = verbs.handle({{"verb", "consent"}, {"args", args}});
        EXPECT_FALSE(bad.value("ok", true)) << bad.dump();
    }
}

// trelctl consent status prints the number the game reads, whatever the SDK's own value is.
TEST_F(SandboxConsentTest, DeviceControlPrintsTheStatusTheGameReads) {
    struct Case {
        ConsentGeography geography;
        bool answer;
        int game;
        const char *name;
    };
    for (Case c : {Case{ConsentGeography::EEA, false, 2, "required"},
                   Case{ConsentGeography::NotEEA, false, 1, "not_required"},
                   Case{ConsentGeography::EEA, true, 3, "obtained"}}) {
        SCOPED_TRACE(c.name);
        // A folder per case keeps the answer stored by one case from being found by the next; the
        // user defaults are still the fixture's.
        test::TempDir own{"trel-consent-status"};
        SandboxConsent sdk(config(c.geography), own.path() / "consent", defaults, app, main_queue(),
                           answers);
        QoRequestManager registry;
        QoGump gump(sdk, app, registry);
        control::Verbs verbs;
        add_consent_verbs(verbs, sdk);
        // The verb and the service look at the same SDK. Before the update they are compared with
        // each other, and afterwards both with the expected number: 2 for required, 1 for not
        // required and 3 for obtained.
        gump.initService();
        nlohmann::json before = verbs.handle({{"verb", "consent"}, {"args", {"status"}}});
        EXPECT_EQ(before["result"]["status"], gump.getConsentStatus());
        EXPECT_EQ(before["result"]["status_name"], "unknown");
        update(sdk);
        if (c.answer) {
            Outcome o;
            sdk.loadAndPresentIfRequired(app.keyWindow()->rootViewController, o.completion());
            settle(sdk);
        }
        nlohmann::json status = verbs.handle({{"verb", "consent"}, {"args", {"status"}}});
        ASSERT_TRUE(status.value("ok", false)) << status.dump();
        EXPECT_EQ(gump.getConsentStatus(), c.game);
        EXPECT_EQ(status["result"]["status"], c.game);
        EXPECT_EQ(status["result"]["status_name"], c.name);
        EXPECT_EQ(status["result"]["sdk_status"], sdk.consentStatus());
    }
}

// The service over the sandbox: a second form asked for while the first is up fails with its
// code and the sandbox's description; the first ends when the player answers.
TEST_F(SandboxConsentTest, TheServiceOverTheSandboxRefusesASecondFormCleanly) {
    answers = ScreenAnswers(nlohmann::json{{"consent-form", {{"button", "manual"}}}});
    auto sdk = make(config(ConsentGeography::EEA));
    QoRequestManager registry;
    QoGump gump(*sdk, app, registry);
    gump.initService();
    int sync = gump.createRequestSyncConsentStatus();
    settle(*sdk);
    ASSERT_EQ(registry.getRequestStatus(sync), 0);
    EXPECT_EQ(gump.getConsentStatus(), 2);

    // The three requests are made before the queue runs. The first stays at 1 while its form is
    // up, and the other two end with different codes, 9802 for the consent form and 9803 for the
    // options, so the caller can tell which kind failed.
    int first = gump.createRequestShowConsentForm();
    int second = gump.createRequestShowConsentForm();
    int options = gump.createRequestShowConsentOptions();
    settle(*sdk);
    EXPECT_EQ(registry.getRequestStatus(first), 1);
    EXPECT_EQ(registry.getRequestStatus(second), 9802);
    EXPECT_EQ(registry.getRequestStatus(options), 9803);
    // The text is the service's own prefix followed by the sandbox's description, so a change to
    // either wording shows up here.
    EXPECT_EQ(*registry.find(second)->mErrorMsg(),
              "GUMP: failed to show consent form : The form could not be presented: another "
              "screen is shown.");
    ASSERT_EQ(shown_system_screens(app).size(), 1u);
    shown_system_screens(app).front()->press("consent");
    settle(*sdk);
    EXPECT_EQ(registry.getRequestStatus(first), 0);
    EXPECT_EQ(gump.getConsentStatus(), 3);
}

} // namespace
} // namespace trel::platform
