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
//
// The disk is written off the main thread, in order, by one writer thread: the store first,
// then the user-defaults keys, and only what changed. A completion that follows a change runs
// once the change is on disk. A kill between the two writes leaves the keys behind the store;
// the next start puts them right before anything else reads them (settle_device_consent). So
// that a start need not read the store to know, the folder holds a mark, "keys-agree", while
// the keys are those of the stored state: it is removed (and its removal synced) before a
// write that changes the keys and made again once both writes are done and the keys synced.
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
#include "platform/core/dispatch.hpp"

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

// The core segment of a transparency-and-consent string, decoded: version, created and last
// updated (seconds since 1970), CMP id and version, consent language, vendor list and policy
// versions, and the purposes consented (1-24). Null when the text is not such a string.
nlohmann::json decode_tc_string(const std::string &text);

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
    // What device control shows: the status, the answer, the geography (the profile's and the
    // last update's test setting), the user-defaults keys with the TC string decoded.
    nlohmann::json describe() const;
    // Blocks until every write queued so far is on disk.
    void waitForWrites();
    // Whether the consent keys in `defaults` are those of the state stored in `db`, read
    // without starting the SDK (nothing is written). False when the store cannot be read.
    static bool storedKeysAgree(const std::filesystem::path &db, const UserDefaults &defaults);
    // The mark in `folder` that the keys agree with the stored state: whether it is there,
    // and making or removing it (false when that failed).
    static bool keysMarkedAgreeing(const std::filesystem::path &folder);
    static bool markKeysAgreeing(const std::filesystem::path &folder, bool agree);

  private:
    struct State {
        int status = kConsentUnknown;
        Decision decision = Decision::None;
        bool privacyOptionsRequired = false;
        bool operator==(const State &) const = default;
    };
    // What the user-defaults keys hold for a state (the TC string's time aside).
    struct Keys {
        std::optional<std::uint64_t> gdprApplies;
        std::optional<std::string> purposeConsents;
        bool tcString = false;
        bool operator==(const Keys &) const = default;
    };
    static Keys keysOf(const State &state);
    static Keys keysIn(const UserDefaults &defaults);
    Keys keysNow() const { return keysIn(defaults_); }
    // Reads the stored state (and the device identifier, when asked); true when a status was
    // stored.
    static bool readState(sqlite::Database &db, State &state, std::string *deviceId);

    void load();
    // On the writer thread (or before it starts).
    // False when the write failed.
    bool save(const State &state);
    bool writeDefaults(const State &state);
    // Under mutex_: makes state_.status what consentStatus() reads.
    void publish() { status_.store(state_.status, std::memory_order_release); }
    // Under mutex_: queues the writes of what changed in state_ since the last call, then
    // `then` on the main queue.
    void store(Task then);
    void decide(Decision decision, Task then);
    void fail(ConsentCompletion completion, int code, const char *description);

    ConsentConfig config_;
    // The debug geography the last update asked for ("eea", "not_eea", "disabled"), and
    // whether this device counted as a test device then; under mutex_.
    std::string testGeography_;
    bool testDevice_ = false;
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
    std::optional<State> written_; // the state last queued for the disk; none: nothing stored yet
    std::string deviceId_;
    bool idLogged_ = false;
    // Declared last, so that it finishes its writes before the rest goes.
    BackgroundQueue writer_{1};
};

// The device's sandbox, over the device folder and its profile. Waits for its writes at exit.
SandboxConsent &sandbox_consent();

// At start, before the game runs: a device that has consent state gets its sandbox made, which
// puts the user-defaults keys right if a kill left them behind the stored decision. A device
// without consent state gets none.
void settle_device_consent();

} // namespace trel::platform
