// The video-ads service over a fake SDK and a fake tracking prompt: start-up paths, caching,
// showing, and what the ads' callbacks do to the requests.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/trel_api_list.hpp"
#include "platform/ads/fake_ads.hpp"
#include "platform/application/application.hpp"
#include "platform/application/sandbox_application.hpp"
#include "services/qoadmob/QoAdMob.hpp"
#include "support/test_support.hpp"

namespace trel {
namespace {

namespace ads = platform::ads;
using Calls = std::vector<std::string>;

// Drives the ads service by hand through its whole life: set the parameters, init, complete the
// start, cache, fill the load, show, then fire one of the ad's callbacks. The fakes hold each step
// back until a test releases it, so the state between two steps can be checked. Results are read
// from three places: the calls and loads the fake SDK recorded, the status of the requests in the
// registry, and the captured log lines. The fixture's helpers build on one another, so that a test
// which asks for a cached ad also gets a started service.
const char *kUnit = "ca-app-pub-3940256099942544/1712485313";

// The service logs under the signature of the API call it serves. Taking the text from the API
// list keeps the expected lines in step with it.
const char *sigInit() {
    return api::sig::qoadmob_init_service.c_str();
}
const char *sigCache() {
    return api::sig::qoadmob_cache_video_ad.c_str();
}
const char *sigShow() {
    return api::sig::qoadmob_create_request_show_video_ad.c_str();
}
// The ad's delegate callbacks log under their own method names, unlike the reward handler, whose
// lines carry the show call's signature with a block suffix.
constexpr const char *kDismissSig = "-[QoAdMob adDidDismissFullScreenContent:]";
constexpr const char *kFailSig = "-[QoAdMob ad:didFailToPresentFullScreenContentWithError:]";

// Its description() is expected twice after a failed show: in the log line and as the message of
// the failed request.
const ads::AdError kPresentError{ads::kAdErrorDomain, 20, "The ad could not be played."};

// Holds one service and all it is built from. The registry is shared by the whole test, so
// requests stay in it until a test deletes them.
class QoAdMobTest : public ::testing::Test {
  protected:
    // Built on first use, then kept until a test resets it. The lambda captures the fixture and
    // reads ios14_ when it is called, not when the service is made.
    QoAdMob &service() {
        if (!service_)
            service_ = std::make_unique<QoAdMob>(
                sdk_, tracking_, app_, [this] { return ios14_; }, registry_);
        return *service_;
    }
    // Started on the under-age path (no prompt), with a unit identifier.
    QoAdMob &started() {
        // May be called repeatedly: once the start handler has run it returns at once, so the
        // caching helpers do not start the SDK again.
        QoAdMob &s = service();
        if (s.inited())
            return s;
        // The age parameter has to be set before initService(), which chooses its path by it.
        // Without it the tracking prompt would be asked and would need an answer.
        s.setServiceParam("underage", "true");
        s.setServiceParam("admob_unitid", kUnit);
        s.initService();
        sdk_.completeStart();
        return s;
    }
    // Asks for a load and fills it at once. The newest load is the last entry, so size() - 1 is
    // the one just requested. The returned pointer lets a test fire the ad's callbacks, even after
    // the service has dropped the ad.
    std::shared_ptr<ads::FakeRewardedAd> cachedRewarded() {
        started().cacheVideoAd("rewarded");
        return sdk_.fillRewarded(sdk_.loads().size() - 1);
    }
    std::shared_ptr<ads::FakeInterstitialAd> cachedInterstitial() {
        started().cacheVideoAd("interstitial");
        return sdk_.fillInterstitial(sdk_.loads().size() - 1);
    }
    // Gives "(none)" both for an unknown request and for one without a message, so that a table
    // can compare plain strings.
    std::string errorMsg(int id) {
        auto r = registry_.find(id);
        return r && r->mErrorMsg() ? *r->mErrorMsg() : std::string("(none)");
    }

    ads::FakeMobileAds sdk_;
    ads::FakeTrackingManager tracking_;
    platform::SandboxApplication app_;
    bool ios14_ = true;
    QoRequestManager registry_;
    test::LogCapture logs_;
    std::unique_ptr<QoAdMob> service_;
};

// Only the exact text "true" takes the under-age path: "1" and "TRUE" ask for tracking like a
// missing parameter. On that path the system version makes no difference. The answer 7 stands for
// a value outside the four named ones and is logged as Unknown.
TEST_F(QoAdMobTest, StartUpPathsTheirOrderAndTheirLines) {
    struct Case {
        std::optional<std::string> underage;
        bool ios14;
        std::optional<int> trackingAnswer; // a prompt is expected when set
        Calls calls;
        const char *chosenLine;  // logged by the init call itself
        const char *answerLine;  // logged by the tracking handler
        const char *startedLine; // logged by the start handler
        const char *startedSuffix;
    } cases[] = {
        {"true",
         true,
         std::nullopt,
         {"child-directed=true", "under-age=true", "start"},
         "qoadmob_init_service, setting underage request configuration",
         nullptr,
         "qoadmob_init_service, AdMob initialization without ATT complete, underage.",
         "_block_invoke"},
        {"true",
         false,
         std::nullopt,
         {"child-directed=true", "under-age=true", "start"},
         "qoadmob_init_service, setting underage request configuration",
         nullptr,
         "qoadmob_init_service, AdMob initialization without ATT complete, underage.",
         "_block_invoke"},
        {"1",
         true,
         3,
         {"start"},
         nullptr,
         "qoadmob_init_service ATT: Authorized",
         "qoadmob_init_service, AdMob initialization with ATT complete",
         "_block_invoke_2"},
        {"TRUE",
         true,
         2,
         {"start"},
         nullptr,
         "qoadmob_init_service ATT: Denied",
         "qoadmob_init_service, AdMob initialization with ATT complete",
         "_block_invoke_2"},
        {std::nullopt,
         true,
         0,
         {"start"},
         nullptr,
         "qoadmob_init_service ATT: NotDetermined",
         "qoadmob_init_service, AdMob initialization with ATT complete",
         "_block_invoke_2"},
        {std::nullopt,
         true,
         1,
         {"start"},
         nullptr,
         "qoadmob_init_service ATT: Restricted",
         "qoadmob_init_service, AdMob initialization with ATT complete",
         "_block_invoke_2"},
        {std::nullopt,
         true,
         7,
         {"start"},
         nullptr,
         "qoadmob_init_service ATT: Unknown",
         "qoadmob_init_service, AdMob initialization with ATT complete",
         "_block_invoke_2"},
        {std::nullopt,
         false,
         std::nullopt,
         {"start"},
         nullptr,
         nullptr,
         "qoadmob_init_service, AdMob initialization without ATT for ios<14",
         "_block_invoke"},
    };
    for (const Case &c : cases) {
        // New fakes and a new capture for each case, so that the expected counts of 1 and the full
        // list of calls start from nothing.
        ads::FakeMobileAds sdk;
        ads::FakeTrackingManager tracking;
        test::LogCapture logs;
        QoAdMob s(
            sdk, tracking, app_, [&] { return c.ios14; }, registry_);
        std::string what = c.underage.value_or("(none)") + (c.ios14 ? " ios14" : " ios13");
        if (c.underage)
            s.setServiceParam("underage", c.underage->c_str());
        EXPECT_TRUE(s.initService()) << what;
        EXPECT_EQ(tracking.requests(), c.trackingAnswer ? 1u : 0u) << what;
        // The prompt is answered before the calls are compared, so that the list covers what the
        // tracking handler sets off.
        if (c.trackingAnswer)
            tracking.answer(*c.trackingAnswer);
        EXPECT_EQ(sdk.calls(), c.calls) << what;
        if (c.chosenLine) {
            EXPECT_EQ(logs.count(sigInit(), c.chosenLine), 1) << what;
        }
        if (c.answerLine) {
            // The last argument asks for the line with the block suffix, as it is logged from
            // inside the handler and not by the init call itself.
            EXPECT_EQ(logs.count(sigInit(), c.answerLine, true), 1) << what << logs.text();
        }
        EXPECT_FALSE(s.inited()) << what << ": set only by the start handler";
        sdk.completeStart();
        EXPECT_TRUE(s.inited()) << what;
        // count() takes only a flag for the suffix and cannot ask for "_block_invoke_2", so the
        // line is put together here. The " - " right after the suffix matters: without it
        // "_block_invoke" would also match a line of "_block_invoke_2".
        EXPECT_TRUE(logs.contains(std::string(sigInit()) + c.startedSuffix + " - " + c.startedLine))
            << what << "\n"
            << logs.text();
    }
}

// What makes init skip is the finished start, not an earlier call. Two calls leave 2 pending
// starts, completing one leaves 1, and the third call adds none. The skipping call still returns
// true.
TEST_F(QoAdMobTest, InitRunsAgainUntilStartedThenSkips) {
    QoAdMob &s = service();
    s.setServiceParam("underage", "true");
    EXPECT_TRUE(s.initService());
    EXPECT_TRUE(s.initService());
    EXPECT_EQ(sdk_.pendingStarts(), 2u);
    sdk_.completeStart();
    EXPECT_TRUE(s.initService());
    EXPECT_EQ(
        logs_.count(sigInit(), "qoadmob_init_service, service AdMob already initted. skipping"), 1);
    EXPECT_EQ(sdk_.pendingStarts(), 1u) << "the skipping call starts nothing";
}

TEST_F(QoAdMobTest, BeforeTheStartHandlerNothingHappens) {
    QoAdMob &s = service();
    s.setServiceParam("admob_unitid", kUnit);
    s.setServiceParam("underage", "true");
    s.initService();
    // A new capture made after init, so that init's own lines do not count against the silence
    // expected below.
    test::LogCapture logs;
    s.cacheVideoAd("rewarded");
    s.cacheVideoAd("interstitial");
    EXPECT_FALSE(s.hasVideoAd("rewarded"));
    EXPECT_EQ(s.createRequestShowVideoAd("rewarded"), -1);
    EXPECT_EQ(s.createRequestShowVideoAd("interstitial"), -1);
    EXPECT_TRUE(sdk_.loads().empty());
    EXPECT_EQ(registry_.size(), 0u);
    EXPECT_TRUE(logs.lines().empty()) << logs.text();
}

// The unit is looked up at each cache call, not at init: a missing one costs a log line and no
// load, and a later one takes effect with the next call.
TEST_F(QoAdMobTest, CacheNeedsAUnitAndTakesTheOneSetLast) {
    QoAdMob &s = service();
    s.setServiceParam("underage", "true");
    s.initService();
    sdk_.completeStart();
    s.cacheVideoAd("rewarded");
    EXPECT_EQ(logs_.count(sigCache(), "qoadmob_cache_video_ad, missing unitid, cannot cache video"),
              1);
    EXPECT_TRUE(sdk_.loads().empty());
    s.setServiceParam("admob_unitid", "ca-app-pub-1/2");
    s.cacheVideoAd("interstitial");
    s.setServiceParam("admob_unitid", "ca-app-pub-3/4");
    s.cacheVideoAd("interstitial");
    // Any text other than "interstitial" asks for a rewarded ad, while the log repeats the text as
    // it was given.
    s.cacheVideoAd("video");
    // Compared from the first call on, so it also shows that the attempt without a unit never
    // reached the SDK.
    EXPECT_EQ(
        sdk_.calls(),
        (Calls{"child-directed=true", "under-age=true", "start", "load interstitial ca-app-pub-1/2",
               "load interstitial ca-app-pub-3/4", "load rewarded ca-app-pub-3/4"}));
    EXPECT_EQ(logs_.count(sigCache(), "creating ad request of type:video"), 1);
    EXPECT_EQ(logs_.count(sigCache(), "QoAdMob: cache interstitial Ad"), 2);
    EXPECT_EQ(logs_.count(sigCache(), "QoAdMob: cache rewarded Ad"), 1);
}

TEST_F(QoAdMobTest, OnlyTheExactTextInterstitialMeansAnInterstitial) {
    struct Case {
        const char *type;
        bool interstitial;
    } cases[] = {{"interstitial", true},
                 {"Interstitial", false},
                 {"rewarded", false},
                 {"video", false},
                 {"", false},
                 {"interstitial ", false},
                 {"\xff\xfe", false},
                 {"interstitial\xff", false}};
    QoAdMob &s = started();
    for (const Case &c : cases) {
        std::size_t before = sdk_.loads().size();
        s.cacheVideoAd(c.type);
        ASSERT_EQ(sdk_.loads().size(), before + 1) << c.type;
        EXPECT_EQ(sdk_.loads().back().kind, c.interstitial ? "interstitial" : "rewarded")
            << '"' << c.type << '"';
    }
    // Load 1 belongs to the second case, "Interstitial", and so is a rewarded one. It is the only
    // load filled, yet hasVideoAd() is true for every text but the exact one, since they all ask
    // about the same rewarded ad.
    sdk_.fillRewarded(1);
    for (const Case &c : cases)
        EXPECT_EQ(s.hasVideoAd(c.type), !c.interstitial) << '"' << c.type << '"';
    // A text that is not UTF-8 shows the rewarded ad too; the log prints it as "(null)".
    test::LogCapture logs;
    int id = s.createRequestShowVideoAd("\xff\xfe");
    ASSERT_GT(id, 0);
    EXPECT_EQ(registry_.find(id)->mType(), 701);
    EXPECT_EQ(logs.count(sigShow(), "creating ad request of type:(null)"), 1) << logs.text();
}

// The type is logged before the cache is looked at, so a refused show leaves a line but no
// request. The -1 it returns is no identifier, and asking for its status gives -1 again.
TEST_F(QoAdMobTest, ShowWithNothingCachedLogsThenAnswersMinusOne) {
    QoAdMob &s = started();
    EXPECT_EQ(s.createRequestShowVideoAd("rewarded"), -1);
    EXPECT_EQ(s.createRequestShowVideoAd("interstitial"), -1);
    EXPECT_EQ(logs_.count(sigShow(), "creating ad request of type:rewarded"), 1);
    EXPECT_EQ(logs_.count(sigShow(), "creating ad request of type:interstitial"), 1);
    EXPECT_EQ(registry_.size(), 0u);
    EXPECT_EQ(registry_.getRequestStatus(-1), -1);
}

// A rewarded request is pending at 1 until the first event that ends it, and keeps that result
// when a reward or a dismissal follows. After an early close, 9702 stands although the late reward
// is still logged.
TEST_F(QoAdMobTest, ARewardedShowEndsByWhatTheAdDoes) {
    enum Event { kReward, kDismiss, kFail };
    struct Case {
        const char *what;
        std::vector<Event> events;
        int status;
        const char *message; // nullptr: none
    } cases[] = {
        {"watched to the end", {kReward, kDismiss}, 0, nullptr},
        {"closed early", {kDismiss}, 9702, "Ad early close"},
        {"reward after an early close", {kDismiss, kReward}, 9702, "Ad early close"},
        {"failed to present", {kFail}, 9501, nullptr},
    };
    for (const Case &c : cases) {
        // Each case needs a new ad, because the events of the one before made the service drop its
        // cached ad.
        auto ad = cachedRewarded();
        test::LogCapture logs;
        int id = service().createRequestShowVideoAd("rewarded");
        ASSERT_GT(id, 0) << c.what;
        EXPECT_EQ(logs.count(sigShow(), "QoAdMob: show rewared Ad"), 1) << c.what;
        EXPECT_EQ(ad->presentCount(), 1) << c.what;
        EXPECT_EQ(ad->lastRoot(), app_.windows()[0]->rootViewController) << c.what;
        EXPECT_EQ(registry_.getRequestStatus(id), 1) << c.what;
        EXPECT_TRUE(service().hasVideoAd("rewarded")) << c.what << ": cached while it shows";
        for (Event e : c.events) {
            if (e == kReward)
                ad->earnReward();
            else if (e == kDismiss)
                ad->notifyDismissed();
            else
                ad->notifyPresentationFailed(kPresentError);
        }
        EXPECT_EQ(registry_.getRequestStatus(id), c.status) << c.what;
        // Without a message in the table the status decides: 9501 expects the SDK's own error
        // text, 0 expects no message at all.
        EXPECT_EQ(errorMsg(id),
                  c.message ? c.message : (c.status ? kPresentError.description() : "(none)"))
            << c.what;
        EXPECT_FALSE(service().hasVideoAd("rewarded")) << c.what;
        for (Event e : c.events) {
            if (e == kReward) {
                EXPECT_EQ(logs.count(sigShow(), "QoAdMob: userDidEarnReward", true), 1) << c.what;
            }
            if (e == kDismiss) {
                EXPECT_EQ(logs.count(kDismissSig, "QoAdMob adDidDismissFullScreenContent"), 1);
            }
            if (e == kFail) {
                EXPECT_EQ(
                    logs.count(kFailSig, "Ad failed to present full screen content with error: " +
                                             kPresentError.description()),
                    1)
                    << logs.text();
            }
        }
        // The callbacks act on all rewarded requests in the registry, so one left here would be
        // touched by the next case too.
        registry_.deleteRequest(id);
    }
}

// The ad stays cached while it shows, so a second show presents it again and makes a second
// request. The reward handler is not tied to one identifier and sets both from 1 to 0.
TEST_F(QoAdMobTest, OneRewardFinishesEveryRewardedRequest) {
    auto ad = cachedRewarded();
    int first = service().createRequestShowVideoAd("rewarded");
    int second = service().createRequestShowVideoAd("rewarded");
    ad->earnReward();
    EXPECT_EQ(registry_.getRequestStatus(first), 0);
    EXPECT_EQ(registry_.getRequestStatus(second), 0);
}

// A failure goes further than a reward or a dismissal: it also overwrites a finished request, here
// from 0 to 9501.
TEST_F(QoAdMobTest, APresentationFailureFailsDoneRequestsOfItsTypeToo) {
    auto ad = cachedRewarded();
    int done = service().createRequestShowVideoAd("rewarded");
    ad->earnReward();
    // The dismissal after a reward leaves the status at 0 and only drops the ad, which makes room
    // for the next one.
    ad->notifyDismissed();
    ASSERT_EQ(registry_.getRequestStatus(done), 0);
    auto next = cachedRewarded();
    int failed = service().createRequestShowVideoAd("rewarded");
    next->notifyPresentationFailed(kPresentError);
    EXPECT_EQ(registry_.getRequestStatus(done), 9501);
    EXPECT_EQ(registry_.getRequestStatus(failed), 9501);
}

// A dismissed interstitial drops the ad but gives its request no result, so that one is still at 1
// when the next ad fails. The failure then sets both to 9503, where rewarded requests would get
// 9501.
TEST_F(QoAdMobTest, AnInterstitialStaysPendingWhenDismissedAndFails9503) {
    auto ad = cachedInterstitial();
    int id = service().createRequestShowVideoAd("interstitial");
    EXPECT_EQ(logs_.count(sigShow(), "QoAdMob: show interstitial Ad"), 1);
    EXPECT_EQ(ad->presentCount(), 1);
    EXPECT_EQ(ad->lastRoot(), app_.windows()[0]->rootViewController);
    ad->notifyDismissed();
    EXPECT_EQ(registry_.getRequestStatus(id), 1);
    EXPECT_FALSE(service().hasVideoAd("interstitial"));

    auto failing = cachedInterstitial();
    int other = service().createRequestShowVideoAd("interstitial");
    failing->notifyPresentationFailed(kPresentError);
    EXPECT_EQ(registry_.getRequestStatus(id), 9503);
    EXPECT_EQ(registry_.getRequestStatus(other), 9503);
    EXPECT_FALSE(service().hasVideoAd("interstitial"));
}

// A cached ad is replaced only by a load that succeeds. Until then, and after a failure, the older
// one can still be shown.
TEST_F(QoAdMobTest, AFailedLoadKeepsTheOlderAd) {
    auto older = cachedRewarded();
    auto olderInterstitial = cachedInterstitial();
    service().cacheVideoAd("rewarded");
    service().cacheVideoAd("interstitial");
    ads::AdError noFill{ads::kAdErrorDomain, 1, "Request Error: No ad to show."};
    // The two newest loads in the order they were asked for: size() - 2 is the rewarded one,
    // size() - 1 the interstitial.
    sdk_.failLoad(sdk_.loads().size() - 2, noFill);
    sdk_.failLoad(sdk_.loads().size() - 1, noFill);
    EXPECT_EQ(logs_.count(sigCache(),
                          "Rewarded ad failed to load with error: Request Error: No ad "
                          "to show.",
                          true),
              1)
        << logs_.text();
    EXPECT_EQ(logs_.count(sigCache(),
                          "Interstitial ad failed to load with error: Request Error: No ad to "
                          "show.",
                          true),
              1);
    EXPECT_TRUE(service().hasVideoAd("rewarded"));
    EXPECT_TRUE(service().hasVideoAd("interstitial"));
    EXPECT_GT(service().createRequestShowVideoAd("rewarded"), 0);
    EXPECT_EQ(older->presentCount(), 1);
}

TEST_F(QoAdMobTest, BadTextsAreHarmless) {
    QoAdMob &s = started();
    // With an ad cached, the refusals below come from the null type and not from an empty cache.
    auto ad = cachedRewarded();
    test::LogCapture logs;
    s.cacheVideoAd(nullptr);
    EXPECT_FALSE(s.hasVideoAd(nullptr));
    EXPECT_EQ(s.createRequestShowVideoAd(nullptr), -1);
    EXPECT_EQ(ad->presentCount(), 0);
    EXPECT_EQ(registry_.size(), 0u);
    std::size_t loads = sdk_.loads().size();
    s.setServiceParam(nullptr, "x");
    s.setServiceParam("admob_unitid", nullptr); // removes the key, as a value that did not convert
    EXPECT_EQ(logs.count(api::sig::qoadmob_set_service_param.c_str(),
                         "qoadmob_set_service_param:(null) with value:x"),
              1);
    EXPECT_FALSE(s.param("admob_unitid"));
    // A unit of 13 characters and another 1,048,576 digits. The service hands it on without a
    // check of its form or length, which is left to the SDK.
    std::string huge = "ca-app-pub-1/" + std::string(1 << 20, '7');
    s.setServiceParam("admob_unitid", huge.c_str());
    s.cacheVideoAd("rewarded");
    ASSERT_EQ(sdk_.loads().size(), loads + 1);
    EXPECT_EQ(sdk_.loads().back().unit, huge) << "passed on unchanged";
    // The ad cached at the top is still there, since the new load has not been filled.
    EXPECT_TRUE(s.hasVideoAd("rewarded"));
}

// The test holds the ad, so the ad outlives the service and can still call back. Its handlers must
// cope with a service that is gone, and the request stays pending at 1.
TEST_F(QoAdMobTest, CallbacksAfterTheServiceIsGoneReachNobody) {
    auto ad = cachedRewarded();
    int id = service().createRequestShowVideoAd("rewarded");
    service_.reset();
    ad->earnReward();
    ad->notifyDismissed();
    EXPECT_EQ(registry_.getRequestStatus(id), 1);
}

} // namespace
} // namespace trel
