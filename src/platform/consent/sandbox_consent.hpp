// The sandbox consent SDK. It decides as the real one does: in the European Economic Area
// consent is required until the player answers the form, outside it consent is not required;
// the answer (consenting or not) makes the status "obtained". Its state lives in
// <device>/consent/consent.db and survives restarts; the answer also goes into the user
// defaults under the keys that ad SDKs read (IABTCF_gdprApplies, IABTCF_PurposeConsents,
// IABTCF_TCString).
//
//   "consent": {
//       "geography": null,        // "eea", "not_eea" or "other"; null: the locale's region
//       "simulator": true,        // a simulator counts as a test device
//       "fail_update": false,     // updates fail as if offline
//       "fail_form_load": false   // both forms fail to load
//   }
//
// Debug settings act only on a test device: one whose identifier is in the settings' list, or
// any device the profile marks as a simulator. The first update logs the identifier.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/consent/consent.hpp"

namespace trel::platform {

class Application;
class DeviceProfile;
class MainQueue;
class ScreenAnswers;
class UserDefaults;
namespace sqlite {
class Database;
}

enum class ConsentGeography { EEA, NotEEA, Other };

struct ConsentConfig {
    ConsentGeography geography = ConsentGeography::Other;
    bool simulator = true;
    bool failUpdate = false;
    bool failFormLoad = false;
};

// The geography of a locale identifier's region ("de_DE" is in the EEA); Other when the
// identifier names no region.
ConsentGeography geography_of_locale(const std::string &locale);

// The profile's consent section. Entries of the wrong type or value are described in
// `problem` and read as their defaults.
ConsentConfig consent_config(const DeviceProfile &profile, std::string *problem);

// The user-defaults keys that ad SDKs read.
inline constexpr const char *kGdprAppliesKey = "IABTCF_gdprApplies";
inline constexpr const char *kPurposeConsentsKey = "IABTCF_PurposeConsents";
inline constexpr const char *kTCStringKey = "IABTCF_TCString";

// A transparency-and-consent string (core segment) for ten purposes, all given or all refused,
// made at `createdDeciseconds` since 1970.
std::string tc_string(bool consented, std::int64_t createdDeciseconds);

class SandboxConsent : public ConsentSdk {
  public:
    // Error codes of the sandbox's errors.
    static constexpr int kOfflineError = 1;
    static constexpr int kFormUnavailableError = 5;
    static constexpr int kPresentError = 7;

    enum class Decision { None, Consented, Refused };

    // State in `folder` (created when missing); completions and screen answers through
    // `queue`; forms presented over `app`'s key window and answered by `answers`.
    SandboxConsent(ConsentConfig config, std::filesystem::path folder, UserDefaults &defaults,
                   Application &app, MainQueue &queue, const ScreenAnswers &answers);
    ~SandboxConsent() override;
    SandboxConsent(const SandboxConsent &) = delete;
    SandboxConsent &operator=(const SandboxConsent &) = delete;

    void requestConsentInfoUpdate(std::optional<ConsentRequestParameters> parameters,
                                  ConsentCompletion completion) override;
    int consentStatus() override;
    void reset() override;
    void loadAndPresentIfRequired(std::shared_ptr<ViewController> from,
                                  ConsentCompletion completion) override;
    void presentPrivacyOptionsForm(std::shared_ptr<ViewController> from,
                                   ConsentCompletion completion) override;

    // This device's test device identifier (made once, kept in the folder).
    std::string deviceIdentifier() const;
    Decision decision() const;
    bool privacyOptionsRequired() const;
    // What device control shows.
    nlohmann::json describe() const;

  private:
    struct State {
        int status = kConsentUnknown;
        Decision decision = Decision::None;
        bool privacyOptionsRequired = false;
    };

    void load();
    void save();
    // Under mutex_: makes state_.status what consentStatus() reads.
    void publish() { status_.store(state_.status, std::memory_order_release); }
    void decide(Decision decision);
    void writeDefaults();
    void fail(ConsentCompletion completion, int code, const char *description);

    ConsentConfig config_;
    std::filesystem::path folder_;
    UserDefaults &defaults_;
    Application &app_;
    MainQueue &queue_;
    const ScreenAnswers &answers_;

    mutable std::mutex mutex_;
    std::unique_ptr<sqlite::Database> db_; // null: state kept in memory only
    State state_;
    // state_.status as of the last change: a game reads the status every frame, without the
    // lock.
    std::atomic<int> status_{kConsentUnknown};
    std::string deviceId_;
    bool idLogged_ = false;
};

// The device's sandbox, over the device folder and its profile.
SandboxConsent &device_consent();

} // namespace trel::platform
