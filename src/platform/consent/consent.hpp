// What the consent service needs of a consent-management SDK: the consent information (update
// with request parameters, status, reset) and the two forms. The sandbox decides like the real
// SDK does and keeps its decision in the device folder.
//
// Completion handlers run on the main thread (through the main queue), never inside the call
// that started the operation.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trel::platform {

class ViewController;

// The SDK's status values.
enum ConsentStatusValue : int {
    kConsentUnknown = 0,
    kConsentRequired = 1,
    kConsentNotRequired = 2,
    kConsentObtained = 3,
};

// The number the scripts read for an SDK status value (qogump_get_consent_status): required
// and not required swap places; anything unknown reads as unknown.
constexpr int script_consent_status(int sdkValue) {
    switch (sdkValue) {
    case kConsentRequired:
        return 2;
    case kConsentNotRequired:
        return 1;
    case kConsentObtained:
        return 3;
    default:
        return 0;
    }
}

// The SDK's debug geography values.
enum class DebugGeography : int { Disabled = 0, EEA = 1, NotEEA = 2 };

struct ConsentDebugSettings {
    std::optional<std::vector<std::string>> testDeviceIdentifiers; // not set: nothing
    std::optional<DebugGeography> geography;                       // not set: the SDK's default
};

struct ConsentRequestParameters {
    std::optional<ConsentDebugSettings> debugSettings;
};

struct ConsentError {
    int code = 0;
    std::string localizedDescription;
};

// Called once: with an error, or with none.
using ConsentCompletion = std::function<void(std::optional<ConsentError>)>;

class ConsentSdk {
  public:
    virtual ~ConsentSdk() = default;

    // Refreshes the consent information; no parameters at all when `parameters` is empty.
    virtual void requestConsentInfoUpdate(std::optional<ConsentRequestParameters> parameters,
                                          ConsentCompletion completion) = 0;
    // One of ConsentStatusValue (another value is possible from a newer SDK).
    virtual int consentStatus() = 0;
    // Forgets the stored consent information.
    virtual void reset() = 0;
    // Loads the consent form and presents it from `from` when consent is required; completes
    // after the form is dismissed, or at once when none was needed.
    virtual void loadAndPresentIfRequired(std::shared_ptr<ViewController> from,
                                          ConsentCompletion completion) = 0;
    // Presents the privacy-options form from `from`.
    virtual void presentPrivacyOptionsForm(std::shared_ptr<ViewController> from,
                                           ConsentCompletion completion) = 0;
};

// The device's SDK: the sandbox over the device folder. Made once, never destroyed.
ConsentSdk &device_consent_sdk();

} // namespace trel::platform
