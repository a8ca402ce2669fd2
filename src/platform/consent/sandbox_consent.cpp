/*
 * Takes the player through consent: an update works out the status from the geography and any
 * earlier decision, and the forms turn a button press into a decision. Each change to the state
 * follows one path: state_ is altered under mutex_, publish() shows the status to lock-free
 * readers, and store() queues the disk write, after which the completion goes to the main queue.
 * The consent form shows only while the status is "required", so an update (or a state loaded from
 * disk) has to come first. Failures leave the state alone and only reach the completion and the
 * journal.
 */
#include "platform/consent/sandbox_consent.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "platform/application/system_screen.hpp"
#include "platform/consent/tc_string.hpp"
#include "platform/core/log.hpp"
#include "platform/events/events.hpp"
#include "platform/network/network.hpp"
#include "platform/sqlite/random_id.hpp"

namespace trel::platform {

namespace fs = std::filesystem;

namespace {

const char *kOffline = "The Internet connection appears to be offline.";
const char *kFormUnavailable = "Form unavailable: the consent form could not be loaded.";
const char *kOptionsNotRequired = "Privacy options form is not required.";
const char *kCannotPresent = "The form could not be presented: another screen is shown.";

// The status is a plain int, so a value outside the four known ones gets a name too instead of
// falling off the switch.
const char *status_name(int status) {
    switch (status) {
    case kConsentUnknown:
        return "unknown";
    case kConsentRequired:
        return "required";
    case kConsentNotRequired:
        return "not_required";
    case kConsentObtained:
        return "obtained";
    default:
        return "other";
    }
}

// No decision becomes JSON null, where decision_name would give an empty string.
nlohmann::json decision_json(ConsentDecision decision) {
    return decision == ConsentDecision::None ? nlohmann::json(nullptr)
                                             : nlohmann::json(decision_name(decision));
}

} // namespace

SandboxConsent::SandboxConsent(ConsentConfig config, fs::path folder, UserDefaults &defaults,
                               Application &app, MainQueue &queue, const ScreenAnswers &answers)
    : config_(config), app_(app), queue_(queue), answers_(answers),
      disk_(std::move(folder), defaults) {
    load();
}

SandboxConsent::~SandboxConsent() = default;

void SandboxConsent::load() {
    std::lock_guard lock(mutex_);
    // Where nothing is stored, state_ keeps its defaults and written_ stays empty, which makes the
    // first store() write everything.
    bool stored = disk_.read(state_, deviceId_); // a state was stored: the keys follow it
    publish();
    if (stored)
        written_ = state_;
    disk_.settleKeys(state_, stored);
    // Empty only when no identifier was stored. The new one is saved at once, so that the next
    // start finds the same one and test device lists that name it stay valid.
    if (deviceId_.empty()) {
        deviceId_ = sqlite::random_uuid();
        // The update compares identifiers exactly, so case matters: a list must hold this
        // upper-case form. toupper needs the unsigned char, since a negative value is undefined
        // there.
        std::transform(deviceId_.begin(), deviceId_.end(), deviceId_.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        disk_.saveDeviceId(deviceId_);
    }
}

// Under mutex_. An update that changes nothing writes nothing; its completion still waits for
// the writes queued before it, so completions keep their order.
void SandboxConsent::store(Task then) {
    // A device that never stored a state stores the first one whole, keys included.
    bool saveState = !written_ || state_ != *written_;
    // Compared with the state last queued, not with what has reached the disk. After "required"
    // then "obtained" in quick succession, the second call compares with "required" even if that
    // write is still waiting.
    bool saveKeys = !written_ || ConsentStore::keysDiffer(state_, *written_);
    // The writer gets its own copy because it runs without mutex_, while state_ may already be
    // changing again.
    ConsentState state = state_;
    written_ = state_;
    // Queued while the caller holds mutex_, so the writes reach the single writer thread in the
    // order of the changes. An older state can then never overwrite a newer one.
    writer_.async([this, state, saveState, saveKeys, then = std::move(then)]() mutable {
        disk_.write(state, saveState, saveKeys);
        if (then)
            queue_.async(std::move(then));
    });
}

void SandboxConsent::waitForWrites() {
    writer_.wait_idle();
}

namespace {

// One event of the consent SDK: {"event": what, ...the fields `build` gives}, kept in the
// run's journal.
template <class Build> void tell(const char *what, Build &&build) {
    // "event" is set after the built fields, so it wins over a field of the same name.
    events::publish("consent", "consent", [&] {
        nlohmann::json fields = build();
        fields["event"] = what;
        return fields;
    });
}
void tell(const char *what) {
    tell(what, [] { return nlohmann::json::object(); });
}

} // namespace

// The completion is queued rather than called, so a caller never gets it inside its own call. Only
// the pointer `description` is captured: it must outlive the queued task, as the string constants
// above do.
void SandboxConsent::fail(ConsentCompletion completion, int code, const char *description) {
    tell("failed", [&] { return nlohmann::json{{"code", code}, {"error", description}}; });
    queue_.async([completion = std::move(completion), code, description] {
        if (completion)
            completion(ConsentError{code, description});
    });
}

void SandboxConsent::requestConsentInfoUpdate(std::optional<ConsentRequestParameters> parameters,
                                              ConsentCompletion completion) {
    // All the work happens on the main queue, so the status is still the old one when this call
    // returns. The task holds a bare `this`, so the object must outlive it.
    queue_.async([this, parameters = std::move(parameters),
                  completion = std::move(completion)]() mutable {
        {
            // The lock ends with this block because deviceIdentifier() below takes the same mutex,
            // which is not recursive.
            std::lock_guard lock(mutex_);
            if (!idLogged_) {
                idLogged_ = true;
                log_plain("consent: to enable debug settings on this device, add its test device "
                          "identifier: qogump_add_consent_test_device(\"%s\")",
                          deviceId_.c_str());
            }
        }
        // An update that fails here leaves the state as it was: a status obtained earlier still
        // counts while offline.
        if (config_.failUpdate || !device_network_online()) {
            tell("update", [&] { return nlohmann::json{{"error", kOffline}}; });
            if (completion)
                completion(ConsentError{kOfflineError, kOffline});
            return;
        }
        // The profile decides unless a test device asks otherwise. With a profile outside the EEA
        // and debug geography EEA, a listed device gets true and an unlisted one keeps false;
        // Disabled keeps the profile's answer on both.
        bool eea = config_.geography == ConsentGeography::EEA;
        if (parameters && parameters->debugSettings && parameters->debugSettings->geography) {
            const ConsentDebugSettings &debug = *parameters->debugSettings;
            const auto &ids = debug.testDeviceIdentifiers;
            bool testDevice =
                config_.simulator ||
                (ids && std::find(ids->begin(), ids->end(), deviceIdentifier()) != ids->end());
            if (testDevice && *debug.geography != DebugGeography::Disabled)
                eea = *debug.geography == DebugGeography::EEA;
            // Taken only after deviceIdentifier() has returned, and released at the end of this
            // block, before the lock below. An update without a debug geography leaves both values
            // as they were.
            std::lock_guard lock(mutex_);
            testGeography_ = debug_geography_name(*debug.geography);
            testDevice_ = testDevice;
        }
        std::lock_guard lock(mutex_);
        state_.privacyOptionsRequired = eea;
        // The decision is kept outside the EEA, though the status ignores it. A player who
        // refused, then updates outside, gets "not required"; back inside, the status is
        // "obtained" again without a new form.
        if (eea)
            state_.status = state_.decision == Decision::None ? kConsentRequired : kConsentObtained;
        else
            state_.status = kConsentNotRequired;
        publish();
        tell("update", [&] {
            return nlohmann::json{{"status", status_name(state_.status)},
                                  {"privacy_options_required", state_.privacyOptionsRequired},
                                  {"eea", eea}};
        });
        store([completion = std::move(completion)] {
            if (completion)
                completion(std::nullopt);
        });
    });
}

// Shows a change as soon as it is published, which can be before it is on disk.
int SandboxConsent::consentStatus() {
    return status_.load(std::memory_order_acquire);
}

// A reset has no completion: when it returns, the decision is gone from the disk too, keys
// included, so it waits for its write.
void SandboxConsent::reset() {
    {
        std::lock_guard lock(mutex_);
        // Clears the status, the decision and the privacy options flag. The device identifier is
        // not part of this state and stays.
        state_ = ConsentState{};
        publish();
        store(nullptr);
    }
    // Waits with mutex_ released, so that other threads can still read the state during the disk
    // write.
    waitForWrites();
    tell("reset");
}

// On the main queue. `then` runs once the decision is on disk.
void SandboxConsent::decide(Decision decision, Task then) {
    tell("answered", [&] { return nlohmann::json{{"decision", decision_json(decision)}}; });
    std::lock_guard lock(mutex_);
    // None means the form was closed without an answer. The state stays as it is, so a required
    // form can be shown again, but store() still runs to deliver `then` after the earlier writes.
    if (decision != Decision::None) {
        state_.decision = decision;
        state_.status = kConsentObtained;
        publish();
    }
    store(std::move(then));
}

void SandboxConsent::loadAndPresentIfRequired(std::shared_ptr<ViewController> from,
                                              ConsentCompletion completion) {
    if (config_.failFormLoad)
        return fail(std::move(completion), kFormUnavailableError, kFormUnavailable);
    // Unknown counts here as well: before a first update no form is shown and the completion
    // reports no error.
    if (consentStatus() != kConsentRequired) {
        queue_.async([completion = std::move(completion)] {
            if (completion)
                completion(std::nullopt);
        });
        return;
    }
    // Shared because the three buttons and the failure path below all need the one completion.
    auto done = std::make_shared<ConsentCompletion>(std::move(completion));
    auto answered = [this, done](Decision decision) {
        return [this, done, decision] {
            decide(decision, [done] {
                if (*done)
                    (*done)(std::nullopt);
            });
        };
    };
    auto screen = std::make_shared<SystemScreen>(
        "consent-form", "We value your privacy",
        std::vector<ScreenButton>{{"consent", answered(Decision::Consented)},
                                  {"do-not-consent", answered(Decision::Refused)},
                                  {"close", answered(Decision::None)}},
        "consent");
    // `from` is only tested for null; the form is presented through app_. The completion was moved
    // into `done`, so the failure has to take it from there.
    if (!from || !present_system_screen(app_, screen, answers_))
        return fail(std::move(*done), kPresentError, kCannotPresent);
    tell("form-shown", [&] { return nlohmann::json{{"form", "consent-form"}}; });
}

void SandboxConsent::presentPrivacyOptionsForm(std::shared_ptr<ViewController> from,
                                               ConsentCompletion completion) {
    if (config_.failFormLoad)
        return fail(std::move(completion), kFormUnavailableError, kFormUnavailable);
    if (!privacyOptionsRequired())
        return fail(std::move(completion), kFormUnavailableError, kOptionsNotRequired);
    auto done = std::make_shared<ConsentCompletion>(std::move(completion));
    auto finish = [done] {
        if (*done)
            (*done)(std::nullopt);
    };
    // The decision is read when the button is pressed, not when the form opens: Consented becomes
    // Refused, while Refused or None becomes Consented. decision() has released the lock by the
    // time decide() takes it.
    auto change = [this, finish] {
        // The player changes the answer given before (none counts as refused).
        decide(decision() == Decision::Consented ? Decision::Refused : Decision::Consented, finish);
    };
    // Closing also goes through decide(), so it is journaled and its completion waits for the
    // writes queued before it.
    auto close = [this, finish] { decide(Decision::None, finish); };
    auto screen = std::make_shared<SystemScreen>(
        "privacy-options", "Privacy options",
        std::vector<ScreenButton>{{"change", change}, {"close", close}}, "close");
    if (!from || !present_system_screen(app_, screen, answers_))
        return fail(std::move(*done), kPresentError, kCannotPresent);
    tell("form-shown", [&] { return nlohmann::json{{"form", "privacy-options"}}; });
}

std::string SandboxConsent::deviceIdentifier() const {
    std::lock_guard lock(mutex_);
    return deviceId_;
}

SandboxConsent::Decision SandboxConsent::decision() const {
    std::lock_guard lock(mutex_);
    return state_.decision;
}

bool SandboxConsent::privacyOptionsRequired() const {
    std::lock_guard lock(mutex_);
    return state_.privacyOptionsRequired;
}

nlohmann::json SandboxConsent::describe() const {
    // Held throughout so that the fields belong to one state. The members are read directly
    // because decision() and the other locking getters would block on this mutex.
    std::lock_guard lock(mutex_);
    // The writer updates these keys without mutex_, so until its queue is empty they can lag
    // behind the state shown beside them.
    nlohmann::json keys = disk_.keysJson();
    // Stays null when there is no TC string or it cannot be decoded.
    nlohmann::json decoded = nullptr;
    if (auto tc = keys.find(kTCStringKey); tc != keys.end())
        decoded = decode_tc_string(tc->get<std::string>());
    // "status" is the number the game reads; the SDK's own value beside it.
    return {{"status", script_consent_status(state_.status)},
            {"status_name", status_name(state_.status)},
            {"sdk_status", state_.status},
            {"decision", decision_json(state_.decision)},
            {"privacy_options_required", state_.privacyOptionsRequired},
            {"test_device_identifier", deviceId_},
            {"geography",
             {{"profile", geography_name(config_.geography)},
              {"test",
               testGeography_.empty() ? nlohmann::json(nullptr) : nlohmann::json(testGeography_)},
              {"test_device", testDevice_},
              {"simulator", config_.simulator}}},
            {"keys", std::move(keys)},
            {"tc_string", std::move(decoded)}};
}

} // namespace trel::platform
