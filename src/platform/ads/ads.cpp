/*
 * Turns SDK errors into text, passes an ad's outcome to its delegate, and gives the sandbox's SDK
 * and tracking manager out as the device's own.
 */
#include "platform/ads/ads.hpp"

#include "platform/ads/sandbox_ads.hpp"

namespace trel::platform::ads {

std::string AdError::description() const {
    return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" +
           localizedDescription + "\" UserInfo={NSLocalizedDescription=" + localizedDescription +
           "}";
}

void FullScreenAd::notifyDismissed() {
    // The lock owns the delegate during the callback, so it lives to the end of it.
    if (auto delegate = delegate_.lock())
        delegate->adDidDismissFullScreenContent(*this);
}

void FullScreenAd::notifyPresentationFailed(const AdError &error) {
    if (auto delegate = delegate_.lock())
        delegate->didFailToPresentFullScreenContentWithError(*this, error);
}

} // namespace trel::platform::ads

namespace trel::platform {

ads::MobileAds &device_mobile_ads() {
    return sandbox_mobile_ads();
}

ads::TrackingManager &device_tracking_manager() {
    return sandbox_tracking_manager();
}

} // namespace trel::platform
