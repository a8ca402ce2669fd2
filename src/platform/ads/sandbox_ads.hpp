// The sandbox's advertising SDK and tracking prompt, driven by the device profile:
//
//   "ads": {
//       "start_after_ms": 300,        // how long the SDK takes to start
//       "load_after_ms": 200,         // how long a load takes
//       "fill": "fill",               // "fill", "no_fill" or "error": what a load of a
//                                     //   well-formed unit identifier gives
//       "tracking_restricted": false  // true: the device restricts tracking (status 1, no prompt)
//   }
//
// A unit identifier must look like one ("ca-app-pub-" digits "/" digits); the published test
// units work, each for its own format. A rewarded ad is the "rewarded-ad" screen (watch: the
// reward, then the dismissal; close: the dismissal only; fail: a presentation failure), an
// interstitial the "interstitial-ad" screen (close, fail). An ad presents once.
//
// The tracking answer is kept in <device>/ads/tracking.json; the prompt ("tracking-prompt":
// allow, ask-not-to-track) appears only while there is none.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ads/ads.hpp"

namespace trel::platform {
class Application;
class DeviceProfile;
class ScreenAnswers;
class UserDefaults;
} // namespace trel::platform

namespace trel::platform::ads {

enum class Fill { kFill, kNoFill, kError };

struct AdsConfig {
    std::chrono::milliseconds startAfter{300};
    std::chrono::milliseconds loadAfter{200};
    Fill fill = Fill::kFill;
    bool trackingRestricted = false;
};

// "fill", "no_fill", "error", as the profile and device control name them.
const char *fill_name(Fill fill);
std::optional<Fill> fill_from_name(const std::string &name);

// The profile's "ads" section; entries of the wrong type are said in `problem` and read as
// defaults.
AdsConfig ads_config(const DeviceProfile &profile, std::string *problem = nullptr);

// The published test units.
inline constexpr const char *kTestRewardedUnit = "ca-app-pub-3940256099942544/1712485313";
inline constexpr const char *kTestInterstitialUnit = "ca-app-pub-3940256099942544/4411468910";

// Whether a text has the shape of a unit identifier: "ca-app-pub-" digits "/" digits.
bool looks_like_ad_unit(const std::string &unit);

// What the stored consent decision allows (the IABTCF_ keys of the user defaults): false when
// it refuses personalised ads, with the reason. No decision refuses nothing.
bool consent_allows_personalized_ads(const UserDefaults &defaults, std::string *why);

class SandboxMobileAds : public MobileAds {
  public:
    // Screens go to `app` and are answered by `answers`; consent is read from `defaults`.
    SandboxMobileAds(AdsConfig config, Application &app, const ScreenAnswers &answers,
                     const UserDefaults &defaults);

    void setTagForChildDirectedTreatment(bool tag) override;
    void setTagForUnderAgeOfConsent(bool tag) override;
    void startWithCompletionHandler(std::function<void()> completion) override;
    void loadInterstitial(const std::string &adUnitID, const AdRequest &request,
                          AdLoadHandler<InterstitialAd> handler) override;
    void loadRewarded(const std::string &adUnitID, const AdRequest &request,
                      AdLoadHandler<RewardedAd> handler) override;

    // For device control: whether the SDK has started, its tags, and the loaded ads that are
    // still alive (kind, unit, personalised, presented).
    nlohmann::json status() const;
    // What the next loads give, from now on ("fill", "no_fill", "error"); throws
    // control::ControlError for another name. Main thread.
    void setFill(const std::string &fill);

  private:
    struct Loaded {
        std::weak_ptr<FullScreenAd> ad;
        const char *kind;
        std::shared_ptr<bool> presented;
    };
    template <class Ad>
    void load(const char *kind, const std::string &unit, AdLoadHandler<Ad> handler);
    bool personalizedNow(std::string *why) const;

    AdsConfig config_;
    Application &app_;
    const ScreenAnswers &answers_;
    const UserDefaults &defaults_;
    bool childDirected_ = false;
    bool underAge_ = false;
    bool started_ = false;
    std::vector<Loaded> loaded_; // main thread
};

// The tracking prompt of a device folder.
class SandboxTrackingManager : public TrackingManager {
  public:
    SandboxTrackingManager(std::filesystem::path stateFile, bool restricted, Application &app,
                           const ScreenAnswers &answers);

    void requestTrackingAuthorizationWithCompletionHandler(
        std::function<void(int status)> handler) override;

    // The kept answer, or kTrackingNotDetermined (kTrackingRestricted on a restricted device).
    int trackingAuthorizationStatus() const;
    // Forgets the kept answer: the next request prompts again. False when it cannot.
    bool reset(std::string *why);

  private:
    void answer(int status, bool keep);

    std::filesystem::path stateFile_;
    bool restricted_;
    Application &app_;
    const ScreenAnswers &answers_;
    std::vector<std::function<void(int)>> waiting_; // while the prompt is up; main thread
};

// Where a device keeps its tracking answer.
std::filesystem::path tracking_state_file(const std::filesystem::path &deviceFolder);

// A tracking status's name, as the state file and device control give it.
const char *tracking_status_name(int status);

} // namespace trel::platform::ads

namespace trel::platform {

// The device's own: made over the device folder, its profile and the application.
ads::SandboxMobileAds &sandbox_mobile_ads();
ads::SandboxTrackingManager &sandbox_tracking_manager();
// The profile's "ads" section checked as ads_config() reads it: the piece's PROFILE_CHECK.
void check_ads_profile(const DeviceProfile &profile, std::vector<std::string> &problems);

} // namespace trel::platform
