// The advertising SDK, as the video-ads service uses it: the shared instance with its request
// configuration (two tags), start with a completion, loads of interstitial and rewarded ads
// from a unit identifier, and the loaded ads, which present themselves from a view controller
// and report back to their full-screen-content delegate. And the tracking-permission prompt.
//
// Threads: load handlers, delegate callbacks and the reward handler come on the main thread
// (the service relies on it); start and tracking handlers wherever the platform calls them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace trel::platform {
class ViewController;
}

namespace trel::platform::ads {

// An error of the SDK, as the platform's error object carries it.
struct AdError {
    std::string domain;
    int code = 0;
    std::string localizedDescription;
    // The error's full description text, as the platform writes it:
    // Error Domain=<domain> Code=<code> "<text>" UserInfo={NSLocalizedDescription=<text>}
    std::string description() const;
};

inline constexpr const char *kAdErrorDomain = "com.google.admob";
// The SDK's error codes that the sandbox gives.
enum AdErrorCode : int {
    kAdErrorInvalidRequest = 0,
    kAdErrorNoFill = 1,
    kAdErrorNetworkError = 2,
    kAdErrorAdAlreadyUsed = 19,
    kAdErrorPresentationFailed = 20,
};

class FullScreenAd;

// The full-screen-content delegate: the two callbacks the service answers.
class FullScreenContentDelegate {
  public:
    virtual ~FullScreenContentDelegate() = default;
    virtual void didFailToPresentFullScreenContentWithError(FullScreenAd &ad,
                                                            const AdError &error) = 0;
    virtual void adDidDismissFullScreenContent(FullScreenAd &ad) = 0;
};

// A loaded ad. It shows once.
class FullScreenAd : public std::enable_shared_from_this<FullScreenAd> {
  public:
    FullScreenAd(std::string adUnitID, bool personalized)
        : adUnitID_(std::move(adUnitID)), personalized_(personalized) {}
    virtual ~FullScreenAd() = default;
    FullScreenAd(const FullScreenAd &) = delete;
    FullScreenAd &operator=(const FullScreenAd &) = delete;

    const std::string &adUnitID() const { return adUnitID_; }
    // Whether the ad was chosen for this player (no configuration tag and no refusal in the
    // stored consent decision).
    bool personalized() const { return personalized_; }

    // Held weakly: a delegate that is gone hears nothing.
    void setFullScreenContentDelegate(std::weak_ptr<FullScreenContentDelegate> delegate) {
        delegate_ = std::move(delegate);
    }
    // Tells the delegate, if it is still there. Main thread.
    void notifyDismissed();
    void notifyPresentationFailed(const AdError &error);

  private:
    std::string adUnitID_;
    bool personalized_;
    std::weak_ptr<FullScreenContentDelegate> delegate_;
};

class InterstitialAd : public FullScreenAd {
  public:
    using FullScreenAd::FullScreenAd;
    virtual void presentFromRootViewController(std::shared_ptr<ViewController> root) = 0;
};

class RewardedAd : public FullScreenAd {
  public:
    using FullScreenAd::FullScreenAd;
    // `rewardHandler` runs when the player has earned the reward.
    virtual void presentFromRootViewController(std::shared_ptr<ViewController> root,
                                               std::function<void()> rewardHandler) = 0;
};

// The default ad request: no settings.
struct AdRequest {};

template <class Ad>
using AdLoadHandler = std::function<void(std::shared_ptr<Ad> ad, std::optional<AdError> error)>;

// The SDK's shared instance.
class MobileAds {
  public:
    virtual ~MobileAds() = default;
    // The request configuration's tags; they affect every later ad request.
    virtual void setTagForChildDirectedTreatment(bool tag) = 0;
    virtual void setTagForUnderAgeOfConsent(bool tag) = 0;
    // Starts the SDK; `completion` runs once when it has started (each call gets its own).
    virtual void startWithCompletionHandler(std::function<void()> completion) = 0;
    // Exactly one of the ad and the error reaches the handler.
    virtual void loadInterstitial(const std::string &adUnitID, const AdRequest &request,
                                  AdLoadHandler<InterstitialAd> handler) = 0;
    virtual void loadRewarded(const std::string &adUnitID, const AdRequest &request,
                              AdLoadHandler<RewardedAd> handler) = 0;
};

// The tracking-authorisation statuses.
enum TrackingStatus : int {
    kTrackingNotDetermined = 0,
    kTrackingRestricted = 1,
    kTrackingDenied = 2,
    kTrackingAuthorized = 3,
};

// The tracking-permission prompt (iOS 14 and later).
class TrackingManager {
  public:
    virtual ~TrackingManager() = default;
    // Asks once per device: the prompt the first time, the kept answer later.
    virtual void
    requestTrackingAuthorizationWithCompletionHandler(std::function<void(int status)> handler) = 0;
};

} // namespace trel::platform::ads

namespace trel::platform {

// The device's SDK and tracking manager (the sandbox's): made once, never destroyed.
ads::MobileAds &device_mobile_ads();
ads::TrackingManager &device_tracking_manager();

} // namespace trel::platform
