/*
 * Records what is asked of the ad SDK and the tracking prompt and keeps the handlers, so that a
 * test decides when and how each is answered. The test completes starts oldest first, loads by
 * index, and prompts all at once. Handlers run directly inside the completing call, with no queue
 * between.
 */
#include "platform/ads/fake_ads.hpp"

#include <stdexcept>

namespace trel::platform::ads {

void FakeInterstitialAd::presentFromRootViewController(std::shared_ptr<ViewController> root) {
    ++presentCount_;
    lastRoot_ = std::move(root);
}

void FakeRewardedAd::presentFromRootViewController(std::shared_ptr<ViewController> root,
                                                   std::function<void()> rewardHandler) {
    ++presentCount_;
    lastRoot_ = std::move(root);
    reward_ = std::move(rewardHandler);
}

// The handler is kept after it runs, so a second call rewards again; before a presentation there
// is none and nothing happens.
void FakeRewardedAd::earnReward() {
    if (reward_)
        reward_();
}

void FakeMobileAds::setTagForChildDirectedTreatment(bool tag) {
    calls_.push_back(std::string("child-directed=") + (tag ? "true" : "false"));
}

void FakeMobileAds::setTagForUnderAgeOfConsent(bool tag) {
    calls_.push_back(std::string("under-age=") + (tag ? "true" : "false"));
}

void FakeMobileAds::startWithCompletionHandler(std::function<void()> completion) {
    calls_.push_back("start");
    starts_.push_back(std::move(completion));
}

void FakeMobileAds::completeStart() {
    if (starts_.empty())
        throw std::logic_error("no start is waiting");
    // Taken off the list before it runs, so a completion that starts the SDK again queues behind
    // the remaining starts.
    auto completion = std::move(starts_.front());
    starts_.erase(starts_.begin());
    if (completion)
        completion();
}

void FakeMobileAds::loadInterstitial(const std::string &adUnitID, const AdRequest &,
                                     AdLoadHandler<InterstitialAd> handler) {
    calls_.push_back("load interstitial " + adUnitID);
    // Which of the two handlers is set tells the fill methods the kind of load, so filling a load
    // that came with an empty handler throws.
    loads_.push_back(Load{"interstitial", adUnitID, std::move(handler), nullptr});
}

void FakeMobileAds::loadRewarded(const std::string &adUnitID, const AdRequest &,
                                 AdLoadHandler<RewardedAd> handler) {
    calls_.push_back("load rewarded " + adUnitID);
    loads_.push_back(Load{"rewarded", adUnitID, nullptr, std::move(handler)});
}

std::shared_ptr<FakeInterstitialAd> FakeMobileAds::fillInterstitial(std::size_t index) {
    // A load stays in the list once completed, so indexes keep their meaning; one out of range
    // throws.
    Load &load = loads_.at(index);
    if (!load.interstitialHandler)
        throw std::logic_error("load is not of an interstitial");
    auto ad = std::make_shared<FakeInterstitialAd>(load.unit, true);
    load.interstitialHandler(ad, std::nullopt);
    return ad;
}

std::shared_ptr<FakeRewardedAd> FakeMobileAds::fillRewarded(std::size_t index) {
    Load &load = loads_.at(index);
    if (!load.rewardedHandler)
        throw std::logic_error("load is not of a rewarded ad");
    auto ad = std::make_shared<FakeRewardedAd>(load.unit, true);
    load.rewardedHandler(ad, std::nullopt);
    return ad;
}

void FakeMobileAds::failLoad(std::size_t index, const AdError &error) {
    Load &load = loads_.at(index);
    if (load.interstitialHandler)
        load.interstitialHandler(nullptr, error);
    else if (load.rewardedHandler)
        load.rewardedHandler(nullptr, error);
}

void FakeTrackingManager::requestTrackingAuthorizationWithCompletionHandler(
    std::function<void(int status)> handler) {
    ++requests_;
    waiting_.push_back(std::move(handler));
}

void FakeTrackingManager::answer(int status) {
    std::vector<std::function<void(int)>> handlers;
    // The list is emptied first, so a handler that asks again waits for the next answer instead of
    // joining this round.
    handlers.swap(waiting_);
    for (auto &handler : handlers)
        if (handler)
            handler(status);
}

} // namespace trel::platform::ads
