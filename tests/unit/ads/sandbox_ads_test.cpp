// The sandbox's advertising SDK and tracking prompt: unit identifiers, fill, personalisation
// from the stored consent decision, the ad screens and their buttons, one show per ad, the
// tracking answer kept across restarts, and the profile's keys.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ads/ads_verbs.hpp"
#include "platform/ads/sandbox_ads.hpp"
#include "platform/application/sandbox_application.hpp"
#include "platform/application/system_screen.hpp"
#include "platform/core/dispatch.hpp"
#include "platform/device/device.hpp"
#include "platform/device/system_info.hpp"
#include "platform/device/user_defaults.hpp"
#include "services/qoadmob/QoAdMob.hpp"
#include "support/test_support.hpp"

namespace trel::platform::ads {
namespace {

using nlohmann::json;

// Runs the sandbox SDK, its screens and the tracking prompt on the real main queue, with the
// user's button presses scripted in advance as ScreenAnswers. Presenting puts a screen up at once,
// but handlers and delegate events arrive only when drain() runs the queue, so tests look once
// before it and once after. drain() repeats because one block may queue another; it stops at the
// first pass that runs nothing, and after 50 passes at the latest. The stored consent, the
// tracking answer and the device profile live in temporary folders, which lets a test play a
// restart by building a new object over the same folder.
void drain() {
    for (int i = 0; i < 50 && main_queue().drain() > 0; ++i) {
    }
}

// Records what an ad tells its delegate, in order.
struct RecordingDelegate : FullScreenContentDelegate {
    // Tests push "reward" into this list as well, so one comparison checks the order of the reward
    // and the dismissal.
    std::vector<std::string> events;
    void didFailToPresentFullScreenContentWithError(FullScreenAd &, const AdError &e) override {
        // The code and the text joined, as in "failed 20: The ad could not be played."
        events.push_back("failed " + std::to_string(e.code) + ": " + e.localizedDescription);
    }
    void adDidDismissFullScreenContent(FullScreenAd &) override { events.push_back("dismissed"); }
};

// Holds what the SDKs of one test share: the application with its windows, the scripted answers
// and the stored defaults. The SDK itself is built anew by each test or case.
class SandboxAdsTest : public ::testing::Test {
  protected:
    // Sets answers_ first, so that the SDK is built with the answers of the present case. An empty
    // object scripts nothing and leaves each screen to its default button.
    SandboxMobileAds makeSdk(const json &screens = json::object(), Fill fill = Fill::kFill) {
        answers_ = ScreenAnswers(screens);
        AdsConfig config;
        // With no delay the work is due at once, and drain() can finish it without waiting.
        config.startAfter = config.loadAfter = std::chrono::milliseconds(0);
        config.fill = fill;
        return SandboxMobileAds(config, app_, answers_, defaults_);
    }
    // What a load handler delivered. Both members stay empty if the handler did not run.
    template <class Ad> struct Result {
        std::shared_ptr<Ad> ad;
        std::optional<AdError> error;
    };
    // The handler writes into a local through a reference, so drain() has to run it before this
    // returns.
    Result<RewardedAd> loadRewarded(SandboxMobileAds &sdk, const std::string &unit) {
        Result<RewardedAd> out;
        sdk.loadRewarded(unit, AdRequest{},
                         [&](std::shared_ptr<RewardedAd> ad, std::optional<AdError> e) {
                             out.ad = std::move(ad);
                             out.error = std::move(e);
                         });
        drain();
        return out;
    }
    Result<InterstitialAd> loadInterstitial(SandboxMobileAds &sdk, const std::string &unit) {
        Result<InterstitialAd> out;
        sdk.loadInterstitial(unit, AdRequest{},
                             [&](std::shared_ptr<InterstitialAd> ad, std::optional<AdError> e) {
                                 out.ad = std::move(ad);
                                 out.error = std::move(e);
                             });
        drain();
        return out;
    }
    // The same view controller for each show, so a second one meets the screen the first put up.
    std::shared_ptr<ViewController> root() { return app_.windows()[0]->rootViewController; }

    // Declared before defaults_, which takes its file path from this folder when it is
    // constructed, and destroyed after it.
    test::TempDir dir_;
    SandboxApplication app_;
    ScreenAnswers answers_;
    FileUserDefaults defaults_{user_defaults_file(dir_.path())};
    test::LogCapture logs_;
};

// Even with a delay of zero the handler is queued and not called from within the start call.
TEST_F(SandboxAdsTest, StartCompletesOnTheMainQueue) {
    SandboxMobileAds sdk = makeSdk();
    int completions = 0;
    sdk.startWithCompletionHandler([&] { ++completions; });
    EXPECT_EQ(completions, 0) << "not before the main queue runs";
    drain();
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(sdk.status()["started"], true);
}

// A unit needs a number on both sides of the slash. The two test units also work only for their
// own kind, while another well-formed unit passes for either. The last case has a bad unit and no
// fill and expects the unit's error, so the unit is checked before the fill setting.
TEST_F(SandboxAdsTest, UnitIdentifiersAndFill) {
    struct Case {
        std::string unit;
        bool rewarded;
        Fill fill;
        std::optional<int> errorCode; // none: filled
    } cases[] = {
        {kTestRewardedUnit, true, Fill::kFill, std::nullopt},
        {kTestInterstitialUnit, false, Fill::kFill, std::nullopt},
        {"ca-app-pub-1234/5678", true, Fill::kFill, std::nullopt},
        {kTestInterstitialUnit, true, Fill::kFill, kAdErrorInvalidRequest},
        {kTestRewardedUnit, false, Fill::kFill, kAdErrorInvalidRequest},
        {"ca-app-pub-/5678", true, Fill::kFill, kAdErrorInvalidRequest},
        {"ca-app-pub-1234/", true, Fill::kFill, kAdErrorInvalidRequest},
        {"ca-app-pub-1234/56x", false, Fill::kFill, kAdErrorInvalidRequest},
        {"ca-app-pub-12345678", true, Fill::kFill, kAdErrorInvalidRequest},
        {"", true, Fill::kFill, kAdErrorInvalidRequest},
        {"ca-app-pub-1/" + std::string(1 << 20, 'x'), true, Fill::kFill, kAdErrorInvalidRequest},
        {"ca-app-pub-1234/5678", true, Fill::kNoFill, kAdErrorNoFill},
        {"ca-app-pub-1234/5678", false, Fill::kError, kAdErrorNetworkError},
        {"ca-app-pub-1234", false, Fill::kNoFill, kAdErrorInvalidRequest},
    };
    for (const Case &c : cases) {
        SandboxMobileAds sdk = makeSdk(json::object(), c.fill);
        // Cut to 40 characters, or a failure in the case with the very long unit would print a
        // megabyte.
        std::string what = c.unit.substr(0, 40) + (c.rewarded ? " rewarded" : " interstitial");
        // The common base type lets both kinds of ad go through the same checks below.
        std::shared_ptr<FullScreenAd> ad;
        std::optional<AdError> error;
        if (c.rewarded) {
            auto r = loadRewarded(sdk, c.unit);
            ad = r.ad;
            error = r.error;
        } else {
            auto r = loadInterstitial(sdk, c.unit);
            ad = r.ad;
            error = r.error;
        }
        EXPECT_EQ(ad == nullptr, error.has_value()) << what << ": an ad or an error";
        // A filled load becomes an empty optional, so one comparison covers both the code and the
        // absence of an error.
        EXPECT_EQ(error ? std::optional<int>(error->code) : std::nullopt, c.errorCode) << what;
        if (error) {
            EXPECT_EQ(error->domain, kAdErrorDomain);
        }
        if (ad) {
            EXPECT_EQ(ad->adUnitID(), c.unit);
        }
    }
    // Taken over the lines of all cases, one of which has a unit of more than a megabyte.
    EXPECT_LT(logs_.text().size(), 64u * 1024) << "a long unit is not logged whole";
}

// The stored decision counts only where gdprApplies is 1: with 0, even "0000" leaves ads
// personalised. Where it counts, "1110111111" fails on its fourth character, and "11" fails
// because it has none. Either tag is enough to turn personalisation off, even with the purposes
// granted.
TEST_F(SandboxAdsTest, PersonalisationFollowsTheTagsAndTheStoredConsentDecision) {
    struct Case {
        const char *what;
        bool childTag, underAgeTag;
        std::optional<int> gdprApplies;
        std::optional<std::string> purposes;
        bool personalized;
    } cases[] = {
        {"no decision", false, false, std::nullopt, std::nullopt, true},
        {"outside the rules", false, false, 0, std::string("0000"), true},
        {"all purposes", false, false, 1, std::string("1111111111"), true},
        {"purpose 4 refused", false, false, 1, std::string("1110111111"), false},
        {"no purposes stored", false, false, 1, std::nullopt, false},
        {"short text", false, false, 1, std::string("11"), false},
        {"child-directed tag", true, false, std::nullopt, std::nullopt, false},
        {"under-age tag", false, true, 1, std::string("1111"), false},
    };
    for (const Case &c : cases) {
        PlistFree free;
        if (c.gdprApplies) {
            plist_t v = plist_new_uint(static_cast<uint64_t>(*c.gdprApplies));
            defaults_.setObject("IABTCF_gdprApplies", v);
            // The node still belongs to the test after setObject() and is freed here.
            free(v);
        } else {
            // The defaults are shared by all cases, so a key left unset by this one must be
            // cleared, or the value of the case before would decide.
            defaults_.setObject("IABTCF_gdprApplies", nullptr);
        }
        if (c.purposes) {
            plist_t v = plist_new_string(c.purposes->c_str());
            defaults_.setObject("IABTCF_PurposeConsents", v);
            free(v);
        } else {
            defaults_.setObject("IABTCF_PurposeConsents", nullptr);
        }
        SandboxMobileAds sdk = makeSdk();
        sdk.setTagForChildDirectedTreatment(c.childTag);
        sdk.setTagForUnderAgeOfConsent(c.underAgeTag);
        test::LogCapture logs;
        auto r = loadRewarded(sdk, kTestRewardedUnit);
        ASSERT_TRUE(r.ad) << c.what;
        EXPECT_EQ(r.ad->personalized(), c.personalized) << c.what;
        // The leading comma keeps the two texts apart: ", personalised" does not occur inside ",
        // not personalised: ".
        EXPECT_TRUE(logs.contains(c.personalized ? ", personalised" : ", not personalised: "))
            << c.what << "\n"
            << logs.text();
    }
}

TEST_F(SandboxAdsTest, TheAdScreensAndTheirButtons) {
    struct Case {
        bool rewarded;
        const char *button;
        std::vector<std::string> events; // "reward" marks the reward handler
    } cases[] = {
        {true, nullptr, {"reward", "dismissed"}}, // the default: watch to the end
        {true, "watch", {"reward", "dismissed"}},
        {true, "close", {"dismissed"}},
        {true, "fail", {"failed 20: The ad could not be played."}},
        {false, nullptr, {"dismissed"}},
        {false, "fail", {"failed 20: The ad could not be played."}},
    };
    for (const Case &c : cases) {
        json screens = json::object();
        const char *kind = c.rewarded ? "rewarded-ad" : "interstitial-ad";
        // Without a button the kind is left out of the answers, which is how the default is
        // reached.
        if (c.button)
            screens[kind] = {{"button", c.button}};
        SandboxMobileAds sdk = makeSdk(screens);
        auto delegate = std::make_shared<RecordingDelegate>();
        std::string what = std::string(kind) + " " + (c.button ? c.button : "(default)");
        if (c.rewarded) {
            auto ad = loadRewarded(sdk, kTestRewardedUnit).ad;
            ASSERT_TRUE(ad);
            // Set before presenting, so that no event of the show can be missed.
            ad->setFullScreenContentDelegate(delegate);
            ad->presentFromRootViewController(root(),
                                              [&] { delegate->events.push_back("reward"); });
        } else {
            auto ad = loadInterstitial(sdk, kTestInterstitialUnit).ad;
            ASSERT_TRUE(ad);
            ad->setFullScreenContentDelegate(delegate);
            ad->presentFromRootViewController(root());
        }
        // The test's pointer to the ad went out of scope above, before any event was delivered.
        // The show has to finish without the caller holding the ad.
        auto shown = shown_system_screens(app_);
        ASSERT_EQ(shown.size(), 1u) << what;
        // The screen is up before the queue has run, even in the cases where the show then fails.
        EXPECT_EQ(shown[0]->kind(), kind);
        EXPECT_TRUE(delegate->events.empty()) << what << ": nothing before the main queue runs";
        drain();
        EXPECT_EQ(delegate->events, c.events) << what;
        EXPECT_TRUE(shown_system_screens(app_).empty()) << what;
    }
}

TEST_F(SandboxAdsTest, AnAdShowsOnceAndNotOverAnotherScreen) {
    // "manual" presses nothing, so the screen stays up until the test presses a button itself.
    SandboxMobileAds sdk = makeSdk({{"rewarded-ad", {{"button", "manual"}}}});
    auto delegate = std::make_shared<RecordingDelegate>();
    auto first = loadRewarded(sdk, kTestRewardedUnit).ad;
    auto second = loadRewarded(sdk, kTestRewardedUnit).ad;
    ASSERT_TRUE(first && second);
    first->setFullScreenContentDelegate(delegate);
    // One delegate for both ads, so its list shows the failures in the order they happened.
    second->setFullScreenContentDelegate(delegate);
    first->presentFromRootViewController(root(), {});
    second->presentFromRootViewController(root(), {}); // over the first one's screen
    drain();
    // Only the second ad has reported: the first is on screen and has nothing to say until a
    // button is pressed.
    EXPECT_EQ(delegate->events, (std::vector<std::string>{
                                    "failed 20: Another full-screen view is being presented."}));
    EXPECT_EQ(sdk.status()["loaded"][0]["presented"], true);
    ASSERT_TRUE(shown_system_screens(app_).at(0)->press("close"));
    first->presentFromRootViewController(root(), {}); // again, after its dismissal
    drain();
    // Only the last entry is compared, as the dismissal of the first show now stands before it.
    // The used ad is refused with code 19, although no other screen is in its way.
    EXPECT_EQ(delegate->events.back(),
              "failed 19: Ad already presented; an ad shows once. Load a new ad.");
    EXPECT_TRUE(shown_system_screens(app_).empty());
}

// A second show while the ad's screen is up: the SDK refuses ("already presented"), and the
// service fails every rewarded request, the one on screen included, and drops the ad.
TEST_F(SandboxAdsTest, ASecondShowWhileTheAdIsUpFailsEveryRewardedRequest) {
    SandboxMobileAds sdk = makeSdk({{"rewarded-ad", {{"button", "manual"}}}});
    SandboxTrackingManager tracking(tracking_state_file(dir_.path()), true, app_, answers_);
    QoRequestManager registry;
    // The version check answers false, so init goes straight to the start and no prompt gets in
    // the way of the ad's screen.
    QoAdMob service(
        sdk, tracking, app_, [] { return false; }, registry);
    service.setServiceParam("admob_unitid", kTestRewardedUnit);
    service.initService();
    // Each step has to be drained before the next: caching needs the start handler to have run,
    // and showing needs the load to have arrived.
    drain();
    service.cacheVideoAd("rewarded");
    drain();
    int first = service.createRequestShowVideoAd("rewarded");
    // The ad is still cached while it shows, so this presents the same ad again and makes a
    // request of its own.
    int second = service.createRequestShowVideoAd("rewarded");
    ASSERT_GT(first, 0);
    ASSERT_GT(second, first);
    // Delivers the refusal of the second show. The service gets it as a presentation failure and
    // applies it to both requests.
    drain();
    EXPECT_EQ(registry.getRequestStatus(first), 9501);
    EXPECT_EQ(registry.getRequestStatus(second), 9501);
    EXPECT_NE(registry.find(second)->mErrorMsg()->find("already presented"), std::string::npos);
    EXPECT_FALSE(service.hasVideoAd("rewarded"));
    ASSERT_EQ(shown_system_screens(app_).size(), 1u) << "the first show is still up";
    // The reward of the first show comes in after the failure, and acts only on requests that are
    // still pending.
    ASSERT_TRUE(shown_system_screens(app_)[0]->press("watch"));
    EXPECT_EQ(registry.getRequestStatus(first), 9501) << "the error survives the reward";
}

TEST_F(SandboxAdsTest, TheTrackingPromptIsAskedOncePerDeviceAcrossRestarts) {
    struct Case {
        const char *button;
        int status;
    } cases[] = {{"allow", kTrackingAuthorized}, {"ask-not-to-track", kTrackingDenied}};
    for (const Case &c : cases) {
        // A new folder per case, or the answer kept by the first case would spare the second its
        // prompt.
        test::TempDir device;
        ScreenAnswers answers(json{{"tracking-prompt", {{"button", c.button}}}});
        std::vector<int> got;
        {
            // Lives only in this inner block, so the manager built after it has nothing but the
            // state file to go by.
            SandboxTrackingManager first(tracking_state_file(device.path()), false, app_, answers);
            first.requestTrackingAuthorizationWithCompletionHandler(
                [&](int s) { got.push_back(s); });
            // Asked while the first prompt is still up: the request joins it, and one press
            // answers both handlers.
            first.requestTrackingAuthorizationWithCompletionHandler(
                [&](int s) { got.push_back(s); });
            EXPECT_EQ(shown_system_screens(app_).size(), 1u) << "one prompt for both requests";
            drain();
        }
        EXPECT_EQ(got, (std::vector<int>{c.status, c.status})) << c.button;
        // The next run of the game: the kept answer, no prompt.
        SandboxTrackingManager again(tracking_state_file(device.path()), false, app_, answers);
        // The kept answer can be read before anything is requested.
        EXPECT_EQ(again.trackingAuthorizationStatus(), c.status);
        // The handler is still called, though no prompt appears.
        again.requestTrackingAuthorizationWithCompletionHandler([&](int s) { got.push_back(s); });
        EXPECT_TRUE(shown_system_screens(app_).empty()) << c.button;
        drain();
        EXPECT_EQ(got.back(), c.status);
        // Forgotten: asked again.
        ASSERT_TRUE(again.reset(nullptr));
        again.requestTrackingAuthorizationWithCompletionHandler([&](int s) { got.push_back(s); });
        // With the kept answer gone the prompt comes back, and the same scripted button answers
        // it.
        EXPECT_EQ(shown_system_screens(app_).size(), 1u);
        drain();
        // Two answers from the first run, one kept, one after the reset.
        EXPECT_EQ(got.size(), 4u);
    }
}

TEST_F(SandboxAdsTest, TrackingRestrictedOrUnanswerable) {
    std::vector<int> got;
    // The second argument marks tracking as restricted, which settles the answer without a prompt.
    SandboxTrackingManager restricted(tracking_state_file(dir_.path()), true, app_, answers_);
    restricted.requestTrackingAuthorizationWithCompletionHandler([&](int s) { got.push_back(s); });
    EXPECT_TRUE(shown_system_screens(app_).empty());
    drain();
    EXPECT_EQ(got, std::vector<int>{kTrackingRestricted});

    // Another screen is up: no prompt can appear, the answer is "not determined", nothing kept.
    ScreenAnswers manual(json{{"consent-form", {{"button", "manual"}}}});
    // Puts up a screen that nobody answers, so that the prompt below has no free place to appear.
    ASSERT_TRUE(present_system_screen(
        app_,
        std::make_shared<SystemScreen>("consent-form", "Consent",
                                       std::vector<ScreenButton>{{"accept", {}}}, "accept"),
        manual));
    // Uses the same state file as the restricted manager. That it still reads "not determined"
    // shows that the restricted answer was not kept there either.
    SandboxTrackingManager tracking(tracking_state_file(dir_.path()), false, app_, answers_);
    tracking.requestTrackingAuthorizationWithCompletionHandler([&](int s) { got.push_back(s); });
    drain();
    EXPECT_EQ(got.back(), kTrackingNotDetermined);
    EXPECT_EQ(tracking.trackingAuthorizationStatus(), kTrackingNotDetermined);
    shown_system_screens(app_).at(0)->press("accept");
}

TEST_F(SandboxAdsTest, ProfileKeysOfTheWrongTypeReadAsDefaults) {
    test::TempDir device;
    // Five values that cannot be used: text for a number, a negative delay, a number for a name,
    // text for a boolean, and a number where the version is text.
    device.write("device.json", R"({"ads": {"start_after_ms": "soon", "load_after_ms": -5,
        "fill": 3, "tracking_restricted": "yes"}, "system_version": 14})");
    DeviceProfile profile(device.path());
    std::string problem;
    AdsConfig config = ads_config(profile, &problem);
    // The expected values come from a default AdsConfig, so this holds when the default delays
    // change.
    AdsConfig defaults;
    EXPECT_EQ(config.startAfter, defaults.startAfter);
    EXPECT_EQ(config.loadAfter, defaults.loadAfter);
    EXPECT_EQ(config.fill, Fill::kFill);
    EXPECT_FALSE(config.trackingRestricted);
    // Given the same problem string as ads_config(). The loop below still finds the keys of both,
    // so each reader adds to the text and does not replace it.
    EXPECT_EQ(system_version(profile, &problem), "17.5");
    for (const char *key : {"ads.start_after_ms", "ads.load_after_ms", "ads.fill",
                            "ads.tracking_restricted", "system_version"})
        EXPECT_NE(problem.find(key), std::string::npos) << key << ": " << problem;
    // Reading says nothing itself: trel says the problems once, at start.
    EXPECT_FALSE(logs_.contains("ads.fill")) << logs_.text();

    device.write("device.json", R"({"ads": {"start_after_ms": 5, "load_after_ms": 7,
        "fill": "no_fill", "tracking_restricted": true}, "system_version": "13.7"})");
    DeviceProfile pinned(device.path());
    // Since the readers add to the string, the old complaints would otherwise still be there at
    // the check for an empty one.
    problem.clear();
    config = ads_config(pinned, &problem);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(config.startAfter.count(), 5);
    EXPECT_EQ(config.loadAfter.count(), 7);
    EXPECT_EQ(config.fill, Fill::kNoFill);
    EXPECT_TRUE(config.trackingRestricted);
    // 13.7 is below 14 by its first number, and the text form of the version is accepted as it
    // stands.
    EXPECT_FALSE(system_version_at_least(system_version(pinned), 14));
}

// Cases where comparing text would go wrong: "100" sorts before "14" and "9.3.5" after it. In
// "1.14" the leading 1 decides, not the 14 behind it. An empty version counts as older.
TEST(SystemVersion, ComparesNumberByNumber) {
    struct Case {
        const char *version;
        bool atLeast14;
    } cases[] = {{"14", true},   {"14.0.0", true}, {"13.7", false}, {"9.3.5", false},
                 {"17.5", true}, {"100", true},    {"1.14", false}, {"", false}};
    for (const Case &c : cases)
        EXPECT_EQ(system_version_at_least(c.version, 14), c.atLeast14) << c.version;
}

TEST(AdsVerbs, StatusAndResetTracking) {
    // Static because TREL_DEVICE goes on naming this folder after the test returns, so the folder
    // has to last until the process ends.
    static test::TempDir device("trel-ads-verbs");
    // Set before the verbs are added and called, so that they work on this folder.
    setenv("TREL_DEVICE", device.path().c_str(), 1);
    control::Verbs verbs;
    add_ads_verbs(verbs);
    auto call = [&](std::vector<std::string> args) {
        return verbs.handle(json{{"verb", "ads"}, {"args", args}});
    };
    json status = call({"status"});
    ASSERT_EQ(status["ok"], true) << status.dump();
    // With no tracking file yet, the status is 0.
    EXPECT_EQ(status["result"]["tracking"]["status"], 0);
    EXPECT_EQ(status["result"]["started"], false);
    // Written behind the verbs' back: the next status call reports it, so the file is read again
    // and not remembered from the first call.
    device.write("ads/tracking.json", R"({"status": 3})");
    EXPECT_EQ(call({"status"})["result"]["tracking"]["name"], "authorized");
    json reset = call({"reset-tracking"});
    EXPECT_EQ(reset["ok"], true) << reset.dump();
    // The reset deletes the file itself and does not write a status of 0 into it.
    EXPECT_FALSE(std::filesystem::exists(device.path() / "ads" / "tracking.json"));
    EXPECT_EQ(call({"status"})["result"]["fill"], "fill");
    EXPECT_EQ(call({"fill", "no_fill"})["ok"], true);
    // The switch made by one call is seen by the next.
    EXPECT_EQ(call({"status"})["result"]["fill"], "no_fill");
    // An unknown verb, no verb, an argument too many, a missing value and an unknown value are
    // each answered with ok false.
    for (auto args : {std::vector<std::string>{"bogus"}, std::vector<std::string>{},
                      std::vector<std::string>{"status", "x"}, std::vector<std::string>{"fill"},
                      std::vector<std::string>{"fill", "plenty"}})
        EXPECT_EQ(call(args)["ok"], false);
    EXPECT_EQ(call({"status"})["result"]["fill"], "no_fill") << "a refused switch changes nothing";
}

} // namespace
} // namespace trel::platform::ads
