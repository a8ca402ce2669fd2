// The advertising SDK and tracking prompt for unit tests: nothing happens by itself. Starts,
// loads and prompts wait until the test completes them; a presented ad waits until the test
// earns its reward, dismisses it or fails it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ads/ads.hpp"

namespace trel::platform::ads {

class FakeInterstitialAd : public InterstitialAd {
  public:
    using InterstitialAd::InterstitialAd;
    void presentFromRootViewController(std::shared_ptr<ViewController> root) override;

    int presentCount() const { return presentCount_; }
    const std::shared_ptr<ViewController> &lastRoot() const { return lastRoot_; }

  private:
    int presentCount_ = 0;
    std::shared_ptr<ViewController> lastRoot_;
};

class FakeRewardedAd : public RewardedAd {
  public:
    using RewardedAd::RewardedAd;
    void presentFromRootViewController(std::shared_ptr<ViewController> root,
                                       std::function<void()> rewardHandler) override;

    int presentCount() const { return presentCount_; }
    const std::shared_ptr<ViewController> &lastRoot() const { return lastRoot_; }
    // Runs the reward handler of the last presentation.
    void earnReward();

  private:
    int presentCount_ = 0;
    std::shared_ptr<ViewController> lastRoot_;
    std::function<void()> reward_;
};

class FakeMobileAds : public MobileAds {
  public:
    struct Load {
        std::string kind; // "interstitial" or "rewarded"
        std::string unit;
        AdLoadHandler<InterstitialAd> interstitialHandler;
        AdLoadHandler<RewardedAd> rewardedHandler;
    };

    void setTagForChildDirectedTreatment(bool tag) override;
    void setTagForUnderAgeOfConsent(bool tag) override;
    void startWithCompletionHandler(std::function<void()> completion) override;
    void loadInterstitial(const std::string &adUnitID, const AdRequest &request,
                          AdLoadHandler<InterstitialAd> handler) override;
    void loadRewarded(const std::string &adUnitID, const AdRequest &request,
                      AdLoadHandler<RewardedAd> handler) override;

    // What was asked, in order: "child-directed=true", "under-age=true", "start",
    // "load interstitial <unit>", "load rewarded <unit>".
    const std::vector<std::string> &calls() const { return calls_; }
    std::size_t pendingStarts() const { return starts_.size(); }
    // Runs the oldest waiting start completion.
    void completeStart();

    const std::vector<Load> &loads() const { return loads_; }
    // Completes load `index` with a new ad of its kind (returned), or with `error`.
    std::shared_ptr<FakeInterstitialAd> fillInterstitial(std::size_t index);
    std::shared_ptr<FakeRewardedAd> fillRewarded(std::size_t index);
    void failLoad(std::size_t index, const AdError &error);

  private:
    std::vector<std::string> calls_;
    std::vector<std::function<void()>> starts_;
    std::vector<Load> loads_;
};

class FakeTrackingManager : public TrackingManager {
  public:
    void requestTrackingAuthorizationWithCompletionHandler(
        std::function<void(int status)> handler) override;

    std::size_t requests() const { return requests_; }
    std::size_t waiting() const { return waiting_.size(); }
    // Answers every waiting request with `status`.
    void answer(int status);

  private:
    std::size_t requests_ = 0;
    std::vector<std::function<void(int)>> waiting_;
};

} // namespace trel::platform::ads
