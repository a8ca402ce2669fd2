/*
 * Simulates an ad SDK whose loads, screens and failures follow the device profile and device
 * control. A load settles its outcome when it is requested and delivers it later on the device
 * clock; a successful one builds an ad, records it weakly and hands it to the caller's handler.
 * Presenting the ad puts up a system screen whose buttons lead back to the ad's own notifications.
 * One "presented" flag is shared between each ad and the list that status() reads, so device
 * control sees the same state that stops a second presentation.
 */
#include "platform/ads/sandbox_ads.hpp"

#include <algorithm>
#include <cstring>

#include "platform/application/system_screen.hpp"
#include "platform/clock/device_clock.hpp"
#include "platform/control/verbs.hpp"
#include "platform/core/dispatch.hpp"
#include "platform/core/log.hpp"
#include "platform/device/device.hpp"
#include "platform/device/profile_problems.hpp"
#include "platform/device/user_defaults.hpp"
#include "platform/events/events.hpp"
#include "platform/network/network.hpp"
#include "platform/plist/plist_xml.hpp"

namespace trel::platform::ads {

namespace {

constexpr std::size_t kShownUnitLength = 80;

// A unit identifier for a log line: a long one is cut.
std::string shown_unit(const std::string &unit) {
    // A unit of exactly 80 characters stays whole; one of 81 becomes its first 80 plus "...", so
    // the result is at most 83 characters long.
    return unit.size() <= kShownUnitLength ? unit : unit.substr(0, kShownUnitLength) + "...";
}

std::optional<std::chrono::milliseconds> milliseconds_entry(const nlohmann::json &section,
                                                            const char *key, std::string *problem) {
    auto it = section.find(key);
    // A missing entry and an explicit null both mean "use the default", and neither is noted as a
    // problem.
    if (it == section.end() || it->is_null())
        return std::nullopt;
    // The upper bound is one day, 24 * 3600 * 1000 = 86,400,000 ms, and both ends are accepted.
    // Checking the range first keeps the cast to long long from overflowing. The cast drops a
    // fraction, so 250.9 gives 250 ms.
    if (it->is_number() && it->get<double>() >= 0 && it->get<double>() <= 24.0 * 3600 * 1000)
        return std::chrono::milliseconds(static_cast<long long>(it->get<double>()));
    note_profile_problem(problem, std::string("ads.") + key +
                                      " must be a number of milliseconds; using the default");
    return std::nullopt;
}

// One event of the ad SDK: {"event": what, "ad": kind, "unit": unit, ...the fields `build`
// gives}, kept in the run's journal.
template <class Build>
void tell(const char *what, const char *kind, const std::string &unit, Build &&build) {
    events::publish("ads", "ads", [&] {
        // The three common fields are written after build() returns, so they replace any field of
        // the same name that it supplied.
        nlohmann::json fields = build();
        fields["event"] = what;
        fields["ad"] = kind;
        fields["unit"] = shown_unit(unit);
        return fields;
    });
}
void tell(const char *what, const char *kind, const std::string &unit) {
    tell(what, kind, unit, [] { return nlohmann::json::object(); });
}

AdError ad_error(int code, std::string text) {
    return AdError{kAdErrorDomain, code, std::move(text)};
}

// What every sandbox ad shares: it presents once, as a system screen over the game.
class AdScreen {
  public:
    AdScreen(Application &app, const ScreenAnswers &answers, std::shared_ptr<bool> presented)
        : app_(app), answers_(answers), presented_(std::move(presented)) {}

    // Fails the presentation through the delegate, on the main queue as the SDK does.
    static void fail_later(const std::shared_ptr<FullScreenAd> &ad, AdError error) {
        // The task holds a shared pointer, so the ad lives until its delegate has been told, even
        // if the caller drops it in the meantime.
        main_queue().async([ad, error = std::move(error)] { ad->notifyPresentationFailed(error); });
    }

    void present(const std::shared_ptr<FullScreenAd> &ad,
                 const std::shared_ptr<ViewController> &root, const char *kind, const char *title,
                 std::vector<ScreenButton> buttons, const char *defaultButton) {
        // This test comes first, so a used ad is reported as used even when the root view
        // controller is missing too.
        if (*presented_)
            return fail_later(ad,
                              ad_error(kAdErrorAdAlreadyUsed,
                                       "Ad already presented; an ad shows once. Load a new ad."));
        if (!root)
            return fail_later(ad, ad_error(kAdErrorPresentationFailed,
                                           "No root view controller to present the ad from."));
        auto screen = std::make_shared<SystemScreen>(kind, title, std::move(buttons), defaultButton,
                                                     shown_unit(ad->adUnitID()));
        // The flag is set only after the screen has been accepted, so an ad turned away here or
        // for a missing root can still be presented later. Once set, nothing clears it: an ad that
        // ended through its "fail" button counts as used.
        if (!present_system_screen(app_, screen, answers_))
            return fail_later(ad, ad_error(kAdErrorPresentationFailed,
                                           "Another full-screen view is being presented."));
        *presented_ = true;
        // `kind` is a C string, so one side is made a std::string to compare the characters and
        // not the pointers.
        tell("shown", kind == std::string("rewarded-ad") ? "rewarded" : "interstitial",
             ad->adUnitID());
    }

  private:
    Application &app_;
    const ScreenAnswers &answers_;
    std::shared_ptr<bool> presented_;
};

AdError play_failure() {
    return ad_error(kAdErrorPresentationFailed, "The ad could not be played.");
}

// The ad owns its AdScreen, which holds plain references to the application and the screen
// answers; both must outlive every ad handed out.
class SandboxInterstitialAd : public InterstitialAd {
  public:
    SandboxInterstitialAd(std::string unit, bool personalized, AdScreen screen)
        : InterstitialAd(std::move(unit), personalized), screen_(std::move(screen)) {}

    void presentFromRootViewController(std::shared_ptr<ViewController> root) override {
        // The screen's buttons keep the ad alive while it shows, as the SDK does.
        auto self = shared_from_this();
        // "close" publishes its event before it notifies the delegate, while "fail" only notifies
        // and publishes nothing.
        screen_.present(self, root, "interstitial-ad", "Interstitial ad",
                        {{"close",
                          [self] {
                              tell("dismissed", "interstitial", self->adUnitID());
                              self->notifyDismissed();
                          }},
                         {"fail", [self] { self->notifyPresentationFailed(play_failure()); }}},
                        "close");
    }

  private:
    AdScreen screen_;
};

class SandboxRewardedAd : public RewardedAd {
  public:
    SandboxRewardedAd(std::string unit, bool personalized, AdScreen screen)
        : RewardedAd(std::move(unit), personalized), screen_(std::move(screen)) {}

    // The reward handler is copied into the "watch" button alone, so neither "close" nor "fail"
    // can grant the reward.
    void presentFromRootViewController(std::shared_ptr<ViewController> root,
                                       std::function<void()> rewardHandler) override {
        auto self = shared_from_this();
        screen_.present(self, root, "rewarded-ad", "Rewarded ad",
                        {{"watch",
                          [self, rewardHandler] {
                              // The reward comes before the dismissal, so a delegate that reacts
                              // to the dismissal finds the reward handler already run. With an
                              // empty handler the events and the dismissal still happen.
                              tell("reward", "rewarded", self->adUnitID());
                              if (rewardHandler)
                                  rewardHandler();
                              tell("dismissed", "rewarded", self->adUnitID());
                              self->notifyDismissed();
                          }},
                         {"close",
                          [self] {
                              tell("dismissed", "rewarded", self->adUnitID());
                              self->notifyDismissed();
                          }},
                         {"fail", [self] { self->notifyPresentationFailed(play_failure()); }}},
                        "watch");
    }

  private:
    AdScreen screen_;
};

// Accepts a flag stored as an integer, a boolean or the exact text "0" or "1", where '1' - '0'
// gives 1. A null node, any other text and any other node type give nothing, which the consent
// check treats as no decision.
std::optional<long long> integer_value(plist_t node) {
    if (!node)
        return std::nullopt;
    switch (plist_get_node_type(node)) {
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        return static_cast<long long>(v);
    }
    case PLIST_BOOLEAN: {
        uint8_t v = 0;
        plist_get_bool_val(node, &v);
        return v ? 1 : 0;
    }
    case PLIST_STRING: {
        std::optional<std::string> text = plist_string_text(node);
        if (text && (*text == "0" || *text == "1"))
            return (*text)[0] - '0';
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

std::optional<std::string> string_value(plist_t node) {
    return plist_string_text(node);
}

} // namespace

const char *fill_name(Fill fill) {
    switch (fill) {
    case Fill::kFill:
        return "fill";
    case Fill::kNoFill:
        return "no_fill";
    case Fill::kError:
        return "error";
    }
    // The switch returns for all three enumerators, so this line serves only a value cast from
    // outside the enum.
    return "fill";
}

// The match is exact and case-sensitive: "Fill" and an empty text both give nothing, which callers
// treat as an invalid name.
std::optional<Fill> fill_from_name(const std::string &name) {
    if (name == "fill")
        return Fill::kFill;
    if (name == "no_fill")
        return Fill::kNoFill;
    if (name == "error")
        return Fill::kError;
    return std::nullopt;
}

AdsConfig ads_config(const DeviceProfile &profile, std::string *problem) {
    // Starts from the defaults in AdsConfig and checks each entry separately, so one bad entry
    // does not keep the others from taking effect.
    AdsConfig config;
    const nlohmann::json &section = profile.section("ads");
    if (auto v = milliseconds_entry(section, "start_after_ms", problem))
        config.startAfter = *v;
    if (auto v = milliseconds_entry(section, "load_after_ms", problem))
        config.loadAfter = *v;
    if (auto it = section.find("fill"); it != section.end() && !it->is_null()) {
        // A value that is not text becomes an empty name, which fill_from_name() rejects. A number
        // and a misspelt word therefore take the same path: the problem is noted and the default
        // stays.
        std::optional<Fill> fill =
            fill_from_name(it->is_string() ? it->get<std::string>() : std::string());
        if (fill)
            config.fill = *fill;
        else
            note_profile_problem(problem, "ads.fill must be \"fill\", \"no_fill\" or \"error\"; "
                                          "using \"fill\"");
    }
    if (auto it = section.find("tracking_restricted"); it != section.end() && !it->is_null()) {
        if (it->is_boolean())
            config.trackingRestricted = it->get<bool>();
        else
            note_profile_problem(problem,
                                 "ads.tracking_restricted must be true or false; using false");
    }
    return config;
}

bool looks_like_ad_unit(const std::string &unit) {
    static const std::string prefix = "ca-app-pub-";
    // A text shorter than the prefix just compares as different; starting at position 0 cannot
    // throw, even for an empty text.
    if (unit.compare(0, prefix.size(), prefix) != 0)
        return false;
    std::size_t slash = unit.find('/', prefix.size());
    // Tests the half-open range [from, to) and refuses an empty one, so both numbers need at least
    // one digit.
    auto digits = [&](std::size_t from, std::size_t to) {
        return to > from && std::all_of(unit.begin() + static_cast<std::ptrdiff_t>(from),
                                        unit.begin() + static_cast<std::ptrdiff_t>(to),
                                        [](char c) { return c >= '0' && c <= '9'; });
    };
    // The prefix is 11 characters long, so "ca-app-pub-12/34" has its slash at 13 and the ranges
    // 11 to 13 and 14 to 16 both pass. "ca-app-pub-/34" fails on its empty first range, and a
    // second slash fails because it is not a digit. Testing for npos first keeps it from being
    // used as an offset.
    return slash != std::string::npos && digits(prefix.size(), slash) &&
           digits(slash + 1, unit.size());
}

bool consent_allows_personalized_ads(const UserDefaults &defaults, std::string *why) {
    std::optional<long long> applies =
        integer_value(defaults.objectForKey("IABTCF_gdprApplies").get());
    if (!applies || *applies != 1)
        return true; // no decision, or the rules do not apply here
    // When the rules apply but this entry is missing or is not text, no purpose counts as granted
    // and the answer is a refusal.
    std::optional<std::string> purposes =
        string_value(defaults.objectForKey("IABTCF_PurposeConsents").get());
    // Personalised ads need consent to purposes 1 (store information on the device), 3 (build
    // an ad profile) and 4 (choose personalised ads).
    auto granted = [&](std::size_t purpose) {
        // Purposes count from 1 and string positions from 0, so purpose 4 is character 3. "1011"
        // grants all three needed purposes, "1010" refuses purpose 4, and "101" is too short to
        // grant it. The size test must come before the index.
        return purposes && purposes->size() >= purpose && (*purposes)[purpose - 1] == '1';
    };
    if (granted(1) && granted(3) && granted(4))
        return true;
    if (why)
        *why = "the consent decision does not grant purposes 1, 3 and 4";
    return false;
}

// ----------------------------------------------------------------------------------------------
// The SDK

SandboxMobileAds::SandboxMobileAds(AdsConfig config, Application &app, const ScreenAnswers &answers,
                                   const UserDefaults &defaults)
    : config_(config), app_(app), answers_(answers), defaults_(defaults) {}

// Both tags are read when a load is requested, so a change affects later loads and not one that is
// already waiting.
void SandboxMobileAds::setTagForChildDirectedTreatment(bool tag) {
    childDirected_ = tag;
}

void SandboxMobileAds::setTagForUnderAgeOfConsent(bool tag) {
    underAge_ = tag;
}

void SandboxMobileAds::setFill(const std::string &fill) {
    std::optional<Fill> chosen = fill_from_name(fill);
    // An unknown name throws before config_ is touched, so the current fill stays in force.
    if (!chosen)
        throw control::ControlError("no fill " + fill + "; one of fill, no_fill, error");
    config_.fill = *chosen;
    events::publish("ads", "ads", [&] {
        return nlohmann::json{{"event", "fill"}, {"fill", fill_name(*chosen)}};
    });
}

void SandboxMobileAds::startWithCompletionHandler(std::function<void()> completion) {
    // The clock is given seconds as a double: the default 300 ms becomes 0.3. The callback keeps a
    // plain `this`, so this object must outlive the wait.
    device_clock().after(
        std::chrono::duration<double>(config_.startAfter).count(),
        [this, completion = std::move(completion)] {
            // Set before the event and the completion, so a completion that asks for status()
            // already sees the SDK as started.
            started_ = true;
            events::publish("ads", "ads", [] { return nlohmann::json{{"event", "started"}}; });
            if (completion)
                completion();
        },
        "ads", "the SDK's start");
}

bool SandboxMobileAds::personalizedNow(std::string *why) const {
    // Either tag settles the question without reading the stored consent. `why` is written without
    // a null check here, so the caller must pass a real string.
    if (childDirected_ || underAge_) {
        *why = "the request configuration tags the player as a child or under age";
        return false;
    }
    return consent_allows_personalized_ads(defaults_, why);
}

// Serves both formats: the ad type selects the concrete class to build and the test unit that
// belongs to the other format. `kind` is kept as a bare pointer in the callback and in loaded_, so
// it must be a string literal or live as long.
template <class Ad>
void SandboxMobileAds::load(const char *kind, const std::string &unit, AdLoadHandler<Ad> handler) {
    using Impl = std::conditional_t<std::is_same_v<Ad, RewardedAd>, SandboxRewardedAd,
                                    SandboxInterstitialAd>;
    const char *otherTestUnit =
        std::is_same_v<Ad, RewardedAd> ? kTestInterstitialUnit : kTestRewardedUnit;
    std::optional<AdError> error;
    // The first matching case wins. A malformed unit is an invalid request whatever the fill, and
    // "no_fill" is reported even when the device is offline. An offline device turns "fill" into a
    // network error.
    if (!looks_like_ad_unit(unit))
        error = ad_error(kAdErrorInvalidRequest, "Invalid ad unit ID.");
    else if (unit == otherTestUnit)
        error = ad_error(kAdErrorInvalidRequest,
                         "Invalid ad unit ID: the unit is for another ad format.");
    else if (config_.fill == Fill::kNoFill)
        error = ad_error(kAdErrorNoFill, "Request Error: No ad to show.");
    else if (config_.fill == Fill::kError || !device_network_online())
        error =
            ad_error(kAdErrorNetworkError, "Network error: the ad server could not be reached.");
    std::string why;
    // Consent is read only for a load that will succeed, and as it stands at the request; a change
    // during the wait does not alter this ad.
    bool personalized = !error && personalizedNow(&why);
    tell("load-started", kind, unit, [&] {
        return nlohmann::json{{"fill", fill_name(config_.fill)}};
    });
    // The load's answer comes at its time on the device's clock (at once when the clock jumps).
    DeviceClock &clock = device_clock();
    // With the default of 200 ms, a load requested at clock time 10.0 is due at 10.2.
    double due = clock.now() + std::chrono::duration<double>(config_.loadAfter).count();
    const std::string what =
        std::string("the load of ") +
        (std::strcmp(kind, "rewarded") == 0 ? "a rewarded" : "an interstitial") + " ad (" +
        shown_unit(unit) + ")";
    // The outcome is captured by value, so setFill() during the wait changes only later loads.
    // `this` is captured as a plain pointer and must stay valid until the load is due.
    clock.at(
        due,
        [this, kind, unit, error, personalized, why, handler = std::move(handler)] {
            if (error) {
                tell("failed", kind, unit, [&] {
                    return nlohmann::json{{"code", error->code},
                                          {"error", error->localizedDescription}};
                });
                log_plain("ads: %s load for %s failed: %s", kind, shown_unit(unit).c_str(),
                          error->localizedDescription.c_str());
                if (handler)
                    handler(nullptr, error);
                return;
            }
            // A new flag for each ad: its AdScreen sets it and its Loaded entry lets status() read
            // it.
            auto presented = std::make_shared<bool>(false);
            auto ad =
                std::make_shared<Impl>(unit, personalized, AdScreen(app_, answers_, presented));
            // Entries of ads that have been destroyed are dropped at each successful load, which
            // keeps the list from growing over a long run.
            std::erase_if(loaded_, [](const Loaded &l) { return l.ad.expired(); });
            // The entry holds the ad weakly, so the list never prolongs its life. If the handler
            // keeps no pointer, the ad is destroyed once this callback ends.
            loaded_.push_back(Loaded{ad, kind, presented});
            // `why` is empty for a personalised ad, so the last %s adds text only after "not
            // personalised: ".
            log_plain("ads: %s ad loaded for %s, %s%s", kind, shown_unit(unit).c_str(),
                      personalized ? "personalised" : "not personalised: ", why.c_str());
            tell("loaded", kind, unit, [&] {
                return nlohmann::json{{"personalised", personalized}};
            });
            if (handler)
                handler(ad, std::nullopt);
        },
        "ads", what);
}

void SandboxMobileAds::loadInterstitial(const std::string &adUnitID, const AdRequest &,
                                        AdLoadHandler<InterstitialAd> handler) {
    load<InterstitialAd>("interstitial", adUnitID, std::move(handler));
}

void SandboxMobileAds::loadRewarded(const std::string &adUnitID, const AdRequest &,
                                    AdLoadHandler<RewardedAd> handler) {
    load<RewardedAd>("rewarded", adUnitID, std::move(handler));
}

nlohmann::json SandboxMobileAds::status() const {
    nlohmann::json ads = nlohmann::json::array();
    for (const Loaded &l : loaded_) {
        // Ads that have died since the last successful load are still listed in loaded_; lock()
        // skips them and keeps a live one in place while it is read.
        if (auto ad = l.ad.lock())
            ads.push_back({{"kind", l.kind},
                           {"unit", shown_unit(ad->adUnitID())},
                           {"personalised", ad->personalized()},
                           {"presented", *l.presented}});
    }
    return {{"started", started_},
            {"fill", fill_name(config_.fill)},
            {"tag_for_child_directed_treatment", childDirected_},
            {"tag_for_under_age_of_consent", underAge_},
            {"loaded", ads}};
}

} // namespace trel::platform::ads
