#include "platform/consent/sandbox_consent.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <set>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "platform/application/system_screen.hpp"
#include "platform/clock/device_clock.hpp"
#include "platform/core/dispatch.hpp"
#include "platform/core/file_sync.hpp"
#include "platform/core/log.hpp"
#include "platform/device/device.hpp"
#include "platform/device/profile_problems.hpp"
#include "platform/device/system_info.hpp"
#include "platform/device/user_defaults.hpp"
#include "platform/events/events.hpp"
#include "platform/network/network.hpp"
#include "platform/plist/plist_xml.hpp"
#include "platform/sqlite/random_id.hpp"
#include "platform/sqlite/statement.hpp"
#include "platform/sqlite/transaction.hpp"

namespace trel::platform {

namespace fs = std::filesystem;

namespace {

// The member states of the European Economic Area: the European Union, Iceland,
// Liechtenstein and Norway.
const std::set<std::string> kEEA = {"AT", "BE", "BG", "HR", "CY", "CZ", "DK", "EE", "FI", "FR",
                                    "DE", "GR", "HU", "IE", "IT", "LV", "LT", "LU", "MT", "NL",
                                    "PL", "PT", "RO", "SK", "SI", "ES", "SE", "IS", "LI", "NO"};

const char *kOffline = "The Internet connection appears to be offline.";
const char *kFormUnavailable = "Form unavailable: the consent form could not be loaded.";
const char *kOptionsNotRequired = "Privacy options form is not required.";
const char *kCannotPresent = "The form could not be presented: another screen is shown.";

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

const char *decision_name(SandboxConsent::Decision d) {
    switch (d) {
    case SandboxConsent::Decision::Consented:
        return "consented";
    case SandboxConsent::Decision::Refused:
        return "refused";
    case SandboxConsent::Decision::None:
        break;
    }
    return "";
}

SandboxConsent::Decision decision_of(const std::string &text) {
    if (text == "consented")
        return SandboxConsent::Decision::Consented;
    if (text == "refused")
        return SandboxConsent::Decision::Refused;
    return SandboxConsent::Decision::None;
}

// Bits written most significant first, as the consent string's fields are.
class BitWriter {
  public:
    void put(std::uint64_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i)
            bits_.push_back(((value >> i) & 1u) != 0);
    }
    void letters(const char *two) { // a two-letter code, A = 0
        put(static_cast<unsigned>(two[0] - 'A'), 6);
        put(static_cast<unsigned>(two[1] - 'A'), 6);
    }
    std::string base64url() const {
        static const char kAlphabet[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        std::string out;
        for (std::size_t at = 0; at < bits_.size(); at += 6) {
            unsigned v = 0;
            for (std::size_t i = 0; i < 6; ++i)
                v = (v << 1) | (at + i < bits_.size() && bits_[at + i] ? 1u : 0u);
            out += kAlphabet[v];
        }
        return out;
    }

  private:
    std::vector<bool> bits_;
};

} // namespace

ConsentGeography geography_of_locale(const std::string &locale) {
    // language[_Script]_REGION[@keywords]: the region is the last part of two letters.
    std::string id = locale.substr(0, locale.find('@'));
    std::size_t at = 0;
    while (at <= id.size()) {
        std::size_t end = id.find_first_of("_-", at);
        std::string part = id.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (at > 0 && part.size() == 2 && std::isupper(static_cast<unsigned char>(part[0])) &&
            std::isupper(static_cast<unsigned char>(part[1])))
            return kEEA.count(part) ? ConsentGeography::EEA : ConsentGeography::NotEEA;
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return ConsentGeography::Other;
}

ConsentConfig consent_config(const DeviceProfile &profile, std::string *problem) {
    ConsentConfig config;
    std::string problems;
    auto note = [&](const std::string &what) { note_profile_problem(&problems, what); };
    nlohmann::json section = nlohmann::json::object();
    if (auto it = profile.json().find("consent"); it != profile.json().end() && !it->is_null())
        section = *it;
    if (!section.is_object()) {
        note("consent is not an object; its defaults are used");
        section = nlohmann::json::object();
    }
    config.geography = geography_of_locale(current_locale_identifier(profile));
    if (auto it = section.find("geography"); it != section.end() && !it->is_null()) {
        std::string text = it->is_string() ? it->get<std::string>() : std::string();
        if (text == "eea")
            config.geography = ConsentGeography::EEA;
        else if (text == "not_eea")
            config.geography = ConsentGeography::NotEEA;
        else if (text == "other")
            config.geography = ConsentGeography::Other;
        else
            note("consent.geography is not \"eea\", \"not_eea\" or \"other\"; the locale's "
                 "region is used");
    }
    auto flag = [&](const char *key, bool &value) {
        auto it = section.find(key);
        if (it == section.end() || it->is_null())
            return;
        if (it->is_boolean())
            value = it->get<bool>();
        else
            note(std::string("consent.") + key + " is not true or false; its default is used");
    };
    flag("simulator", config.simulator);
    flag("fail_update", config.failUpdate);
    flag("fail_form_load", config.failFormLoad);
    if (problem)
        *problem = problems;
    return config;
}

nlohmann::json decode_tc_string(const std::string &text) {
    std::string core = text.substr(0, text.find('.'));
    std::vector<bool> bits;
    for (char c : core) {
        int v = c >= 'A' && c <= 'Z'   ? c - 'A'
                : c >= 'a' && c <= 'z' ? c - 'a' + 26
                : c >= '0' && c <= '9' ? c - '0' + 52
                : c == '-'             ? 62
                : c == '_'             ? 63
                                       : -1;
        if (v < 0)
            return nullptr;
        for (int b = 5; b >= 0; --b)
            bits.push_back((v >> b) & 1);
    }
    std::size_t at = 0;
    bool short_of_bits = false;
    auto take = [&](int n) {
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) {
            if (at >= bits.size()) {
                short_of_bits = true;
                return v;
            }
            v = (v << 1) | (bits[at++] ? 1u : 0u);
        }
        return v;
    };
    auto letters = [&] {
        std::string two;
        two += static_cast<char>('A' + take(6));
        two += static_cast<char>('A' + take(6));
        return two;
    };
    nlohmann::json out;
    out["version"] = take(6);
    out["created"] = static_cast<double>(take(36)) / 10.0;
    out["last_updated"] = static_cast<double>(take(36)) / 10.0;
    out["cmp_id"] = take(12);
    out["cmp_version"] = take(12);
    out["consent_screen"] = take(6);
    out["consent_language"] = letters();
    out["vendor_list_version"] = take(12);
    out["policy_version"] = take(6);
    out["service_specific"] = take(1) == 1;
    take(1);  // non-standard texts
    take(12); // special feature opt-ins
    std::uint64_t purposes = take(24);
    if (short_of_bits || out["version"] != 2)
        return nullptr;
    nlohmann::json consented = nlohmann::json::array();
    for (int p = 1; p <= 24; ++p)
        if ((purposes >> (24 - p)) & 1)
            consented.push_back(p);
    out["purposes_consented"] = std::move(consented);
    return out;
}

std::string tc_string(bool consented, std::int64_t createdDeciseconds) {
    BitWriter w;
    w.put(2, 6);                           // version
    w.put(createdDeciseconds, 36);         // created
    w.put(createdDeciseconds, 36);         // last updated
    w.put(300, 12);                        // CMP id
    w.put(1, 12);                          // CMP version
    w.put(1, 6);                           // consent screen
    w.letters("EN");                       // consent language
    w.put(80, 12);                         // vendor list version
    w.put(4, 6);                           // policy version
    w.put(1, 1);                           // service specific
    w.put(0, 1);                           // non-standard texts
    w.put(0, 12);                          // special feature opt-ins
    w.put(consented ? 0xFFC000u : 0u, 24); // purposes 1-10 consented
    w.put(0, 24);                          // purposes' legitimate interests
    w.put(0, 1);                           // purpose one treatment
    w.letters("AA");                       // publisher country
    w.put(0, 16);                          // vendor consents: none
    w.put(0, 1);
    w.put(0, 16); // vendors' legitimate interests: none
    w.put(0, 1);
    w.put(0, 12); // publisher restrictions: none
    return w.base64url();
}

SandboxConsent::SandboxConsent(ConsentConfig config, fs::path folder, UserDefaults &defaults,
                               Application &app, MainQueue &queue, const ScreenAnswers &answers)
    : config_(config), folder_(std::move(folder)), defaults_(defaults), app_(app), queue_(queue),
      answers_(answers) {
    std::error_code ec;
    fs::create_directories(folder_, ec);
    std::string error;
    // A completion says the decision is on disk: it must outlive a power cut, not only a kill.
    db_ = sqlite::Database::open(folder_ / "consent.db", sqlite::Durability::PowerCut, &error);
    if (db_ && !db_->exec("CREATE TABLE IF NOT EXISTS consent (key TEXT PRIMARY KEY, "
                          "value TEXT NOT NULL)")) {
        error = db_->describeError();
        db_.reset();
    }
    if (!db_)
        log_plain("consent: %s; the consent state is kept in memory only", error.c_str());
    load();
}

SandboxConsent::~SandboxConsent() = default;

void SandboxConsent::load() {
    std::lock_guard lock(mutex_);
    bool stored = false; // a state was stored: the keys follow it
    if (db_) {
        stored = readState(*db_, state_, &deviceId_);
        publish();
    }
    if (stored)
        written_ = state_;
    // A kill between the store's write and the keys' leaves the keys of the answer before:
    // put them right before any ad SDK reads them.
    bool agree = !stored || keysNow() == keysOf(state_);
    if (!agree) {
        log_plain("consent: the consent keys in the user defaults did not match the stored "
                  "decision; written again");
        agree = writeDefaults(state_);
    }
    if (db_ && agree && !keysMarkedAgreeing(folder_) && defaults_.synchronize())
        markKeysAgreeing(folder_, true);
    if (deviceId_.empty()) {
        deviceId_ = sqlite::random_uuid();
        std::transform(deviceId_.begin(), deviceId_.end(), deviceId_.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        if (db_) {
            sqlite::Statement put(*db_, "INSERT OR REPLACE INTO consent VALUES ('device_id', ?)");
            if (!put.bindText(1, deviceId_).run())
                log_plain("consent: %s", db_->describeError().c_str());
        }
    }
}

bool SandboxConsent::save(const State &state) {
    if (!db_)
        return false;
    sqlite::Transaction tx(*db_);
    bool ok = tx.begin();
    sqlite::Statement put(*db_, "INSERT OR REPLACE INTO consent VALUES (?, ?)");
    auto row = [&](const char *key, const std::string &value) {
        if (!ok)
            return;
        ok = put.bindText(1, key).bindText(2, value).run();
        put.reset();
    };
    row("status", std::to_string(state.status));
    row("decision", decision_name(state.decision));
    row("privacy_options", state.privacyOptionsRequired ? "1" : "0");
    if (!ok || !tx.commit()) {
        log_plain("consent: the decision was not saved: %s", db_->describeError().c_str());
        return false;
    }
    return true;
}

SandboxConsent::Keys SandboxConsent::keysOf(const State &state) {
    Keys keys;
    if (state == State{})
        return keys; // nothing known: no keys at all, as after a reset
    keys.gdprApplies = state.privacyOptionsRequired ? 1 : 0;
    if (state.decision != Decision::None) {
        keys.purposeConsents = state.decision == Decision::Consented ? "1111111111" : "0000000000";
        keys.tcString = true;
    }
    return keys;
}

bool SandboxConsent::readState(sqlite::Database &db, State &state, std::string *deviceId) {
    bool stored = false;
    sqlite::Statement read(db, "SELECT key, value FROM consent");
    while (read.step() == sqlite::Step::Row) {
        std::string key = read.bytesAt(0), value = read.bytesAt(1);
        if (key == "device_id" && deviceId)
            *deviceId = value;
        else if (key == "status") {
            stored = true;
            state.status = std::clamp(std::atoi(value.c_str()), 0, 3);
        } else if (key == "decision")
            state.decision = decision_of(value);
        else if (key == "privacy_options")
            state.privacyOptionsRequired = value == "1";
    }
    return stored;
}

bool SandboxConsent::storedKeysAgree(const fs::path &db, const UserDefaults &defaults) {
    std::unique_ptr<sqlite::Database> store = sqlite::Database::openForReading(db, nullptr);
    if (!store)
        return false;
    State state;
    if (!readState(*store, state, nullptr))
        return true; // nothing stored: the SDK writes no keys for it either
    return keysIn(defaults) == keysOf(state);
}

namespace {
constexpr const char *kKeysAgreeMark = "keys-agree";
}

bool SandboxConsent::keysMarkedAgreeing(const fs::path &folder) {
    std::error_code ec;
    return fs::exists(folder / kKeysAgreeMark, ec);
}

bool SandboxConsent::markKeysAgreeing(const fs::path &folder, bool agree) {
    const fs::path mark = folder / kKeysAgreeMark;
    if (agree) {
        int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        ::close(fd);
        return true;
    }
    // The removal must be on the disk before the store's write is: a mark that outlived a
    // power cut would vouch for keys that were never written.
    if (::unlink(mark.c_str()) != 0)
        return errno == ENOENT;
    return sync_folder(folder);
}

SandboxConsent::Keys SandboxConsent::keysIn(const UserDefaults &defaults) {
    Keys keys;
    if (Plist applies = defaults.objectForKey(kGdprAppliesKey);
        applies && plist_get_node_type(applies.get()) == PLIST_UINT) {
        std::uint64_t value = 0;
        plist_get_uint_val(applies.get(), &value);
        keys.gdprApplies = value;
    } else if (applies) {
        keys.gdprApplies = ~std::uint64_t{0}; // not a number: never what a state writes
    }
    if (Plist purposes = defaults.objectForKey(kPurposeConsentsKey); purposes)
        keys.purposeConsents = plist_string_text(purposes.get()).value_or("");
    keys.tcString = static_cast<bool>(defaults.objectForKey(kTCStringKey));
    return keys;
}

bool SandboxConsent::writeDefaults(const State &state) {
    Keys keys = keysOf(state);
    Plist applies(keys.gdprApplies ? plist_new_uint(*keys.gdprApplies) : nullptr);
    Plist purposes(keys.purposeConsents ? plist_new_string(keys.purposeConsents->c_str())
                                        : nullptr);
    Plist tcString;
    if (keys.tcString) {
        auto now = static_cast<std::int64_t>(device_clock().now() * 10); // deciseconds
        tcString.reset(
            plist_new_string(tc_string(state.decision == Decision::Consented, now).c_str()));
    }
    // One write: the keys reach the disk together, or none of them.
    if (defaults_.setObjects({{kGdprAppliesKey, applies.get()},
                              {kPurposeConsentsKey, purposes.get()},
                              {kTCStringKey, tcString.get()}}))
        return true;
    log_plain("consent: could not write %s, %s and %s into the user defaults", kGdprAppliesKey,
              kPurposeConsentsKey, kTCStringKey);
    return false;
}

// Under mutex_. An update that changes nothing writes nothing; its completion still waits for
// the writes queued before it, so completions keep their order.
void SandboxConsent::store(Task then) {
    // A device that never stored a state stores the first one whole, keys included.
    bool saveState = !written_ || state_ != *written_;
    bool saveKeys = !written_ || keysOf(state_) != keysOf(*written_);
    State state = state_;
    written_ = state_;
    writer_.async([this, state, saveState, saveKeys, then = std::move(then)]() mutable {
        // Only a change of the keys can leave them apart from the store.
        bool agree = !saveKeys || markKeysAgreeing(folder_, false);
        if (saveState && !save(state))
            agree = false;
        // The mark outlives a power cut only with the keys it vouches for.
        if (saveKeys && writeDefaults(state) && agree && defaults_.synchronize())
            markKeysAgreeing(folder_, true);
        if (then)
            queue_.async(std::move(then));
    });
}

void SandboxConsent::waitForWrites() {
    writer_.wait_idle();
}

namespace {

// One event of the consent SDK: {"event": what, ...the fields `build` gives}; built only
// when somebody watches.
template <class Build> void tell(const char *what, Build &&build) {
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

void SandboxConsent::fail(ConsentCompletion completion, int code, const char *description) {
    tell("failed", [&] { return nlohmann::json{{"code", code}, {"error", description}}; });
    queue_.async([completion = std::move(completion), code, description] {
        if (completion)
            completion(ConsentError{code, description});
    });
}

void SandboxConsent::requestConsentInfoUpdate(std::optional<ConsentRequestParameters> parameters,
                                              ConsentCompletion completion) {
    queue_.async([this, parameters = std::move(parameters),
                  completion = std::move(completion)]() mutable {
        {
            std::lock_guard lock(mutex_);
            if (!idLogged_) {
                idLogged_ = true;
                log_plain("consent: to enable debug settings on this device, add its test device "
                          "identifier: qogump_add_consent_test_device(\"%s\")",
                          deviceId_.c_str());
            }
        }
        if (config_.failUpdate || !device_network_online()) {
            tell("update", [&] { return nlohmann::json{{"error", kOffline}}; });
            if (completion)
                completion(ConsentError{kOfflineError, kOffline});
            return;
        }
        bool eea = config_.geography == ConsentGeography::EEA;
        if (parameters && parameters->debugSettings && parameters->debugSettings->geography) {
            const ConsentDebugSettings &debug = *parameters->debugSettings;
            const auto &ids = debug.testDeviceIdentifiers;
            bool testDevice =
                config_.simulator ||
                (ids && std::find(ids->begin(), ids->end(), deviceIdentifier()) != ids->end());
            if (testDevice && *debug.geography != DebugGeography::Disabled)
                eea = *debug.geography == DebugGeography::EEA;
            std::lock_guard lock(mutex_);
            testGeography_ = *debug.geography == DebugGeography::EEA      ? "eea"
                             : *debug.geography == DebugGeography::NotEEA ? "not_eea"
                                                                          : "disabled";
            testDevice_ = testDevice;
        }
        std::lock_guard lock(mutex_);
        state_.privacyOptionsRequired = eea;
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

int SandboxConsent::consentStatus() {
    return status_.load(std::memory_order_acquire);
}

// A reset has no completion: when it returns, the decision is gone from the disk too, keys
// included, so it waits for its write.
void SandboxConsent::reset() {
    {
        std::lock_guard lock(mutex_);
        state_ = State{};
        publish();
        store(nullptr);
    }
    waitForWrites();
    tell("reset");
}

// On the main queue. `then` runs once the decision is on disk.
void SandboxConsent::decide(Decision decision, Task then) {
    tell("answered", [&] {
        return nlohmann::json{{"decision", decision == Decision::None
                                               ? nlohmann::json(nullptr)
                                               : nlohmann::json(decision_name(decision))}};
    });
    std::lock_guard lock(mutex_);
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
    if (consentStatus() != kConsentRequired) {
        queue_.async([completion = std::move(completion)] {
            if (completion)
                completion(std::nullopt);
        });
        return;
    }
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
    auto change = [this, finish] {
        // The player changes the answer given before (none counts as refused).
        decide(decision() == Decision::Consented ? Decision::Refused : Decision::Consented, finish);
    };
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
    std::lock_guard lock(mutex_);
    nlohmann::json decision = state_.decision == Decision::None
                                  ? nlohmann::json(nullptr)
                                  : nlohmann::json(decision_name(state_.decision));
    const char *profileGeography = config_.geography == ConsentGeography::EEA      ? "eea"
                                   : config_.geography == ConsentGeography::NotEEA ? "not_eea"
                                                                                   : "other";
    nlohmann::json keys = nlohmann::json::object();
    nlohmann::json decoded = nullptr;
    if (Plist applies = defaults_.objectForKey(kGdprAppliesKey);
        applies && plist_get_node_type(applies.get()) == PLIST_UINT) {
        std::uint64_t value = 0;
        plist_get_uint_val(applies.get(), &value);
        keys[kGdprAppliesKey] = value;
    }
    if (Plist purposes = defaults_.objectForKey(kPurposeConsentsKey); purposes)
        keys[kPurposeConsentsKey] = plist_string_text(purposes.get()).value_or("");
    if (Plist tc = defaults_.objectForKey(kTCStringKey); tc) {
        std::string text = plist_string_text(tc.get()).value_or("");
        keys[kTCStringKey] = text;
        decoded = decode_tc_string(text);
    }
    // "status" is the number the game reads; the SDK's own value beside it.
    return {{"status", script_consent_status(state_.status)},
            {"status_name", status_name(state_.status)},
            {"sdk_status", state_.status},
            {"decision", decision},
            {"privacy_options_required", state_.privacyOptionsRequired},
            {"test_device_identifier", deviceId_},
            {"geography",
             {{"profile", profileGeography},
              {"test",
               testGeography_.empty() ? nlohmann::json(nullptr) : nlohmann::json(testGeography_)},
              {"test_device", testDevice_},
              {"simulator", config_.simulator}}},
            {"keys", std::move(keys)},
            {"tc_string", std::move(decoded)}};
}

SandboxConsent &sandbox_consent() {
    static SandboxConsent *consent = [] {
        const DeviceProfile &profile = device_profile();
        std::string problem;
        ConsentConfig config = consent_config(profile, &problem);
        if (!problem.empty())
            log_plain("trel: %s: %s", (profile.folder() / "device.json").c_str(), problem.c_str());
        auto *made =
            new SandboxConsent(config, profile.folder() / "consent", device_user_defaults(),
                               device_application(), main_queue(), device_screen_answers());
        // A game that quits right after an answer still leaves it stored.
        std::atexit([] { sandbox_consent().waitForWrites(); });
        return made;
    }();
    return *consent;
}

void settle_device_consent() {
    // Checked without starting the SDK (its store, its writer, the locale it reads): only a
    // kill between the store's write and the keys' leaves them apart, and only then does the
    // SDK start now to write them again.
    // The mark says so without reading the store; a folder without it (one from before the
    // mark, or a write cut short) has the store read once, and is marked when they agree.
    const fs::path folder = device_folder() / "consent";
    const fs::path db = folder / "consent.db";
    std::error_code ec;
    if (!fs::exists(db, ec) || SandboxConsent::keysMarkedAgreeing(folder))
        return;
    UserDefaults &defaults = device_user_defaults();
    if (SandboxConsent::storedKeysAgree(db, defaults) && defaults.synchronize())
        SandboxConsent::markKeysAgreeing(folder, true);
    else
        sandbox_consent();
}

ConsentSdk &device_consent_sdk() {
    return sandbox_consent();
}

} // namespace trel::platform
