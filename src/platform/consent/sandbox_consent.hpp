// The sandbox consent SDK. It decides as the real one does: in the European Economic Area
// consent is required until the player answers the form, outside it consent is not required;
// the answer (consenting or not) makes the status "obtained". Its state survives restarts
// (consent_store.hpp: consent.db, and the keys ad SDKs read in the user defaults); its keys of
// the profile are in consent_options.hpp.
//
// Debug settings act only on a test device: one whose identifier is in the settings' list, or
// any device the profile marks as a simulator. The first update logs the identifier.
//
// The disk is written off the main thread, in order, by one writer thread, and only what
// changed. A completion that follows a change runs once the change is on disk.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/consent/consent.hpp"
#include "platform/consent/consent_options.hpp"
#include "platform/consent/consent_store.hpp"
#include "platform/core/dispatch.hpp"

namespace trel::platform {

class Application;
class MainQueue;
class ScreenAnswers;
class UserDefaults;

class SandboxConsent : public ConsentSdk {
  public:
    // Error codes of the sandbox's errors.
    static constexpr int kOfflineError = 1;
    static constexpr int kFormUnavailableError = 5;
    static constexpr int kPresentError = 7;

    using Decision = ConsentDecision;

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
    // Writes queued or under way.
    std::size_t writesInFlight() const { return writer_.busy(); }

  private:
    void load();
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
    Application &app_;
    MainQueue &queue_;
    const ScreenAnswers &answers_;

    mutable std::mutex mutex_;
    // Its database is used under mutex_ while loading, then by the writer thread only (its
    // keysJson reads the user defaults alone).
    ConsentStore disk_;
    ConsentState state_;
    // state_.status as of the last change: a game reads the status every frame, without the
    // lock.
    std::atomic<int> status_{kConsentUnknown};
    // The state last queued for the disk; none: nothing stored yet.
    std::optional<ConsentState> written_;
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

struct SettleReport;
// Settled: no write of the consent state under way (the SDK is not made for asking).
void consent_settled(SettleReport &report);

} // namespace trel::platform
