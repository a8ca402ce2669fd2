/*
 * Starts the advertising SDK, keeps one loaded ad of each kind and shows it as a request in the
 * registry. The order is parameters, initService, cacheVideoAd, then createRequestShowVideoAd;
 * inited_ gates the last two and rises only when the SDK's completion runs, not when initService
 * returns. Load, reward and tracking handlers reach the service through a weak pointer to its
 * Delegate. A rewarded request ends as done when the reward is earned, or with an error when the
 * ad closes early or cannot be presented.
 */
#include "services/qoadmob/QoAdMob.hpp"

#include <cstdarg>

#include "api/trel_api_list.hpp"
#include "api/trel_codes.hpp"
#include "platform/application/application.hpp"
#include "platform/core/log.hpp"
#include "platform/device/system_info.hpp"
#include "platform/validation/validation.hpp"
#include "services/common/guard.hpp"
#include "services/common/text.hpp"

namespace trel {

// Its request types and error codes, from the one list of them.
using namespace codes::qoadmob;

namespace ads = platform::ads;
namespace validation = platform::validation;
using validation::Check;

namespace {

// One unit id serves both ad kinds. It is read at each cacheVideoAd call, so scripts can set
// another id between caching the interstitial and caching the rewarded ad.
constexpr const char *kUnitIdKey = "admob_unitid";
constexpr const char *kUnderageKey = "underage";
constexpr std::string_view kInterstitialType = "interstitial";
constexpr const char *kDismissSignature = "-[QoAdMob adDidDismissFullScreenContent:]";
constexpr const char *kFailSignature = "-[QoAdMob ad:didFailToPresentFullScreenContentWithError:]";

// A handler inside a handler of the function with this signature: "<signature>_block_invoke_2".
void log_inner_block(const char *signature, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// The format attribute counts from 1: the format is parameter 2 and its values start at 3, so the
// compiler checks each call's values against its format. Keep the numbers in step with the
// parameters.
void log_inner_block(const char *signature, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vlog_line(signature, "_block_invoke_2", format, args);
    va_end(args);
}

// The line is for the log only; no decision rests on it. A status outside the four named ones
// gives the Unknown line.
const char *tracking_line(int status) {
    switch (status) {
    case ads::kTrackingNotDetermined:
        return "qoadmob_init_service ATT: NotDetermined";
    case ads::kTrackingRestricted:
        return "qoadmob_init_service ATT: Restricted";
    case ads::kTrackingDenied:
        return "qoadmob_init_service ATT: Denied";
    case ads::kTrackingAuthorized:
        return "qoadmob_init_service ATT: Authorized";
    default:
        return "qoadmob_init_service ATT: Unknown";
    }
}

// Built on the first call; later calls hand out further references to the same constant string.
QoRequest::Text early_close_text() {
    static const QoRequest::Text text = std::make_shared<const std::string>("Ad early close");
    return text;
}

// The ad kind a type text selects: exactly "interstitial" is the interstitial, any other text
// (not UTF-8 included) the rewarded ad.
bool is_interstitial(const char *type) {
    // The pointer must not be null, since the view measures its length; callers test that first.
    // Case and spaces count, so "Interstitial" selects the rewarded ad.
    return std::string_view(type) == kInterstitialType;
}

// A type that selects the rewarded ad without saying so ("interstital", "video", ""). Out of
// line: the query asked every frame keeps only the test of the layer's switch.
[[gnu::noinline, gnu::cold]] void check_type(std::string_view type, Check check) {
    // Callers have already ruled out "interstitial", so "rewarded" is the one remaining text that
    // passes without a report.
    if (type != "rewarded")
        validation::misuse_with_text(check, type);
}

// A text as the platform's log prints it: a text that did not convert prints as "(null)".
const char *shown(const std::optional<std::string> &text) {
    // The result points into the optional's own string. In shown(utf8_arg(value)) that optional is
    // a temporary, which lives until the end of the log statement; storing the pointer for later
    // would leave it dangling.
    return text ? text->c_str() : "(null)";
}

} // namespace

// The delegate the ads and the SDK's handlers hold, weakly: it forwards to the service while
// the service lives.
class QoAdMob::Delegate : public ads::FullScreenContentDelegate {
  public:
    explicit Delegate(QoAdMob &owner) : owner_(owner) {}
    QoAdMob &owner() { return owner_; }

    void didFailToPresentFullScreenContentWithError(ads::FullScreenAd &ad,
                                                    const ads::AdError &error) override {
        owner_.didFailToPresentFullScreenContentWithError(ad, error);
    }
    void adDidDismissFullScreenContent(ads::FullScreenAd &ad) override {
        owner_.adDidDismissFullScreenContent(ad);
    }

  private:
    // A plain reference, with no ownership: the service owns the delegate through delegate_, and a
    // strong pointer back would keep both alive for ever.
    QoAdMob &owner_;
};

// The delegate receives *this before construction has ended. That works because its constructor
// only stores the reference; it must not call the service there.
QoAdMob::QoAdMob(ads::MobileAds &sdk, ads::TrackingManager &tracking, platform::Application &app,
                 std::function<bool()> atLeastIOS14, QoRequestManager &registry)
    : sdk_(sdk), tracking_(tracking), app_(app), atLeastIOS14_(std::move(atLeastIOS14)),
      registry_(registry), delegate_(std::make_shared<Delegate>(*this)) {}

// Members go in reverse order of declaration, so delegate_, the last one, is released before the
// cached ads and the parameters that its handlers would touch.
QoAdMob::~QoAdMob() = default;

// The instance is allocated once and not deleted, so no destructor runs for it at process exit.
QoAdMob &QoAdMob::shared() {
    static QoAdMob *instance = new QoAdMob(
        platform::device_mobile_ads(), platform::device_tracking_manager(),
        platform::device_application(),
        [] {
            // The version is compared on the first call and the answer kept, as the system version
            // cannot change while the process runs.
            static const bool atLeast =
                platform::system_version_at_least(platform::device_system_version(), 14);
            return atLeast;
        },
        QoRequestManager::shared());
    return *instance;
}

void QoAdMob::setServiceParam(const char *key, const char *value) {
    std::optional<std::string> name = utf8_arg(key);
    log_line(api::sig::qoadmob_set_service_param, "qoadmob_set_service_param:%s with value:%s",
             shown(name), shown(utf8_arg(value)));
    // These checks only report. An unknown key, or "underage" set after initService was called, is
    // still stored below, but initService is what reads "underage", so a late change does not
    // reach a start already made.
    if (validation::on() && name) {
        if (*name != kUnitIdKey && *name != kUnderageKey)
            validation::misuse_with_text(Check::qoadmob_param_unknown, *name);
        else if (*name == kUnderageKey &&
                 validation::has_run(validation::Call::qoadmob_init_service))
            validation::misuse(Check::underage_after_init);
    }
    // The raw pointers are passed on because set() makes its own conversion and treats a bad value
    // as a removal. A null value for "admob_unitid" removes the id, and the next cacheVideoAd
    // stops at its missing unitid line.
    dParams_.set(key, value);
}

// Starts the SDK; its completion logs the line of the path taken and sets `inited`.
void QoAdMob::startSdk(std::function<void()> logStarted) {
    std::weak_ptr<Delegate> weak = delegate_;
    sdk_.startWithCompletionHandler([weak, logStarted = std::move(logStarted)] {
        if (auto d = weak.lock()) {
            logStarted();
            // From here on hasVideoAd, cacheVideoAd and createRequestShowVideoAd do their work;
            // before this store they answer false, nothing and -1.
            d->owner().inited_.store(true);
        }
    });
}

// Each path returns true, which means that a start has been asked for or is complete, not that ads
// can be cached yet.
bool QoAdMob::initService() {
    // Recorded before any early return, so that cacheVideoAd and createRequestShowVideoAd can tell
    // scripts that never initialised from scripts that are only waiting for the completion.
    validation::ran(validation::Call::qoadmob_init_service);
    if (inited_.load()) {
        log_line(api::sig::qoadmob_init_service,
                 "qoadmob_init_service, service AdMob already initted. skipping");
        return true;
    }
    // Comparing optionals covers the absent key too: no value is unequal to "true". Only that
    // exact text counts, so "1" or "True" takes the ordinary path.
    if (dParams_.get(kUnderageKey) == std::optional<std::string>("true")) {
        log_line(api::sig::qoadmob_init_service,
                 "qoadmob_init_service, setting underage request configuration");
        // Both tags are set before the start, so the SDK already has them when it initialises.
        // This path returns without asking for tracking permission.
        sdk_.setTagForChildDirectedTreatment(true);
        sdk_.setTagForUnderAgeOfConsent(true);
        startSdk([] {
            log_block(api::sig::qoadmob_init_service,
                      "qoadmob_init_service, AdMob initialization without ATT complete, underage.");
        });
        return true;
    }
    // From version 14 the SDK start sits inside the tracking prompt's completion, so inited_ stays
    // false at least until the prompt has been answered.
    if (atLeastIOS14_()) {
        std::weak_ptr<Delegate> weak = delegate_;
        tracking_.requestTrackingAuthorizationWithCompletionHandler([weak](int status) {
            auto d = weak.lock();
            if (!d)
                return;
            log_block(api::sig::qoadmob_init_service, "%s", tracking_line(status));
            // Whatever the answer, denied included, the SDK starts.
            d->owner().startSdk([] {
                log_inner_block(api::sig::qoadmob_init_service,
                                "qoadmob_init_service, AdMob initialization with ATT complete");
            });
        });
        return true;
    }
    startSdk([] {
        log_block(api::sig::qoadmob_init_service,
                  "qoadmob_init_service, AdMob initialization without ATT for ios<14");
    });
    return true;
}

// A pointer is filled by the load handler and cleared on dismissal or failed presentation. Showing
// the ad does not clear it, so the answer stays true while the ad is on screen.
bool QoAdMob::hasAd(bool interstitial) const {
    return inited_.load() && (interstitial ? interstitial_ != nullptr : rewarded_ != nullptr);
}

// Asked every frame: the type is compared in place.
bool QoAdMob::hasVideoAd(const char *type) const {
    // The null test must come before the view below is built, because a string_view cannot be made
    // from a null pointer.
    if (!inited_.load() || !type)
        return false;
    const std::string_view kind(type);
    const bool interstitial = kind == kInterstitialType;
    if (!interstitial && validation::on()) [[unlikely]]
        check_type(kind, Check::ad_type_unknown_has);
    return hasAd(interstitial);
}

void QoAdMob::cacheVideoAd(const char *type) {
    // Caching while the start is still under way does nothing and reports nothing; only a missing
    // initService call counts as misuse.
    if (!inited_.load()) {
        if (!validation::has_run(validation::Call::qoadmob_init_service))
            validation::misuse(Check::ads_cache_before_init);
        return;
    }
    std::optional<std::string> unit = dParams_.get(kUnitIdKey);
    if (!unit) {
        log_line(api::sig::qoadmob_cache_video_ad,
                 "qoadmob_cache_video_ad, missing unitid, cannot cache video");
        return;
    }
    if (!type) {
        log_line(api::sig::qoadmob_cache_video_ad, "the ad type is missing; nothing cached");
        return;
    }
    log_line(api::sig::qoadmob_cache_video_ad, "creating ad request of type:%s",
             shown(utf8_arg(type)));
    ads::AdRequest request;
    std::weak_ptr<Delegate> weak = delegate_;
    if (!is_interstitial(type) && validation::on())
        check_type(type, Check::ad_type_unknown_cache);
    if (is_interstitial(type)) {
        log_line(api::sig::qoadmob_cache_video_ad, "QoAdMob: cache interstitial Ad");
        sdk_.loadInterstitial(
            *unit, request,
            [weak](std::shared_ptr<ads::InterstitialAd> ad, std::optional<ads::AdError> error) {
                auto d = weak.lock();
                if (!d)
                    return;
                // A failed load leaves the slot as it was, so an interstitial cached earlier can
                // still be shown. A missing ad without an error is treated as a failure too.
                if (error || !ad) {
                    log_block(api::sig::qoadmob_cache_video_ad,
                              "Interstitial ad failed to load with error: %s",
                              error ? error->localizedDescription.c_str() : "(null)");
                    return;
                }
                // The delegate is set before the ad goes into the slot. Without it a dismissal
                // would not reach the service, and the closed ad would stay cached.
                ad->setFullScreenContentDelegate(d);
                d->owner().interstitial_ = std::move(ad);
            });
    } else {
        log_line(api::sig::qoadmob_cache_video_ad, "QoAdMob: cache rewarded Ad");
        sdk_.loadRewarded(
            *unit, request,
            [weak](std::shared_ptr<ads::RewardedAd> ad, std::optional<ads::AdError> error) {
                auto d = weak.lock();
                if (!d)
                    return;
                if (error || !ad) {
                    log_block(api::sig::qoadmob_cache_video_ad,
                              "Rewarded ad failed to load with error: %s",
                              error ? error->localizedDescription.c_str() : "(null)");
                    return;
                }
                // Same order as for the interstitial; here the delegate also brings the dismissal
                // that ends an unrewarded request.
                ad->setFullScreenContentDelegate(d);
                d->owner().rewarded_ = std::move(ad);
            });
    }
}

int QoAdMob::createRequestShowVideoAd(const char *type) {
    if (!inited_.load()) {
        if (!validation::has_run(validation::Call::qoadmob_init_service))
            validation::misuse(Check::ads_show_before_init);
        return -1;
    }
    if (!type) {
        log_line(api::sig::qoadmob_create_request_show_video_ad,
                 "the ad type is missing; nothing shown");
        return -1;
    }
    log_line(api::sig::qoadmob_create_request_show_video_ad, "creating ad request of type:%s",
             shown(utf8_arg(type)));
    bool interstitial = is_interstitial(type);
    if (!interstitial && validation::on())
        check_type(type, Check::ad_type_unknown_show);
    // Tested before a request is made, so -1 leaves nothing in the registry for the script to poll
    // or delete.
    if (!hasAd(interstitial))
        return -1;
    std::vector<std::shared_ptr<platform::Window>> windows = app_.windows();
    // The empty test comes first, so element 0 is not read from an empty list. With no window, or
    // a null first one, the ad is given a null root controller.
    std::shared_ptr<platform::ViewController> root =
        windows.empty() || !windows[0] ? nullptr : windows[0]->rootViewController;
    if (interstitial) {
        log_line(api::sig::qoadmob_create_request_show_video_ad, "QoAdMob: show interstitial Ad");
        // The request exists before the ad is presented, so a failure reported during the
        // presentation finds a request of its type to mark.
        QoRequestManager::Request request =
            registry_.createRequestWithType(kInterstitialRequestType);
        // This local copy keeps the ad alive through the call: a failure or dismissal callback
        // arriving during it would reset the member.
        std::shared_ptr<ads::InterstitialAd> ad = interstitial_;
        // A presentation that throws would leave the request pending for ever.
        start_request_work(api::sig::qoadmob_create_request_show_video_ad, *request,
                           kInterstitialPresentErrorCode,
                           [&] { ad->presentFromRootViewController(root); });
        return request->mId();
    }
    log_line(api::sig::qoadmob_create_request_show_video_ad,
             "QoAdMob: show rewared Ad"); // spelt as the system logs it; kept
    QoRequestManager::Request request = registry_.createRequestWithType(kRewardedRequestType);
    std::shared_ptr<ads::RewardedAd> ad = rewarded_;
    std::weak_ptr<Delegate> weak = delegate_;
    start_request_work(api::sig::qoadmob_create_request_show_video_ad, *request,
                       kRewardedPresentErrorCode, [&] {
                           // The handler captures only the weak pointer, since it may run after
                           // this function and its locals are gone.
                           ad->presentFromRootViewController(root, [weak] {
                               auto d = weak.lock();
                               if (!d)
                                   return;
                               log_block(api::sig::qoadmob_create_request_show_video_ad,
                                         "QoAdMob: userDidEarnReward");
                               // Marking goes by type, as the handler does not carry the request's
                               // id.
                               d->owner().registry_.markRequestsDoneByType(kRewardedRequestType);
                           });
                       });
    return request->mId();
}

void QoAdMob::adDidDismissFullScreenContent(ads::FullScreenAd &ad) {
    log_line(kDismissSignature, "QoAdMob adDidDismissFullScreenContent");
    // The pointer form of the cast gives null for another kind of ad instead of throwing, so
    // whatever is not an interstitial is handled as rewarded.
    if (dynamic_cast<ads::InterstitialAd *>(&ad)) {
        interstitial_.reset();
        return; // the interstitial's request stays pending
    }
    rewarded_.reset();
    // Only pending requests are marked. If the reward came first, the request is already done and
    // stays so; if the ad closed without one, it fails with "Ad early close".
    registry_.markPendingRequestsErrorByType(kRewardedRequestType, kEarlyCloseErrorCode,
                                             early_close_text());
}

void QoAdMob::didFailToPresentFullScreenContentWithError(ads::FullScreenAd &ad,
                                                         const ads::AdError &error) {
    std::string description = error.description();
    log_line(kFailSignature, "Ad failed to present full screen content with error: %s",
             description.c_str());
    // The description is moved away here, so the log line above has to come first.
    auto text = std::make_shared<const std::string>(std::move(description));
    if (dynamic_cast<ads::InterstitialAd *>(&ad)) {
        interstitial_.reset();
        // The code is the one given to start_request_work for this ad kind, so scripts see the
        // same code whether the presentation threw or the SDK reported the failure here. The
        // rewarded branch pairs its code likewise.
        registry_.markRequestsErrorByType(kInterstitialRequestType, kInterstitialPresentErrorCode,
                                          text);
        return;
    }
    rewarded_.reset();
    registry_.markRequestsErrorByType(kRewardedRequestType, kRewardedPresentErrorCode, text);
}

} // namespace trel
