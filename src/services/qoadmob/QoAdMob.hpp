// Video ads: rewarded and interstitial ads of the advertising SDK, cached by the scripts and
// shown as requests (701 rewarded, 702 interstitial). The service is the delegate of every ad
// it caches; the SDK calls back on the main thread, where the registry's marks by type run.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ads/ads.hpp"
#include "services/common/params.hpp"
#include "services/qorequest/QoRequestManager.hpp"

namespace trel {

namespace platform {
class Application;
}

class QoAdMob {
  public:
    // `atLeastIOS14` is the run-time check of the system version.
    QoAdMob(platform::ads::MobileAds &sdk, platform::ads::TrackingManager &tracking,
            platform::Application &app, std::function<bool()> atLeastIOS14,
            QoRequestManager &registry);
    ~QoAdMob();
    QoAdMob(const QoAdMob &) = delete;
    QoAdMob &operator=(const QoAdMob &) = delete;

    // The device's SDK, tracking prompt, application and system version; the shared registry.
    static QoAdMob &shared();

    // The C functions' work; texts as the scripts pass them (null or not UTF-8 allowed).
    // Main thread.
    void setServiceParam(const char *key, const char *value);
    bool initService();
    void cacheVideoAd(const char *type);
    bool hasVideoAd(const char *type) const;
    int createRequestShowVideoAd(const char *type);

    bool inited() const { return inited_.load(); }
    std::optional<std::string> param(const std::string &key) const { return dParams_.get(key); }

    // The full-screen-content delegate's callbacks. Main thread.
    void didFailToPresentFullScreenContentWithError(platform::ads::FullScreenAd &ad,
                                                    const platform::ads::AdError &error);
    void adDidDismissFullScreenContent(platform::ads::FullScreenAd &ad);

  private:
    class Delegate;
    void startSdk(std::function<void()> logStarted);
    bool hasAd(bool interstitial) const;

    platform::ads::MobileAds &sdk_;
    platform::ads::TrackingManager &tracking_;
    platform::Application &app_;
    std::function<bool()> atLeastIOS14_;
    QoRequestManager &registry_;

    std::atomic<bool> inited_{false};
    ServiceParams dParams_;
    // The cached ads: set and cleared on the main thread only.
    std::shared_ptr<platform::ads::InterstitialAd> interstitial_;
    std::shared_ptr<platform::ads::RewardedAd> rewarded_;
    // What the ads and the SDK's handlers hold: gone with the service, so a late call finds
    // nobody (private instances only; the shared one lives as long as the process).
    std::shared_ptr<Delegate> delegate_;
};

} // namespace trel
