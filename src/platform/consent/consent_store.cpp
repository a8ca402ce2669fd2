#include "platform/consent/consent_store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "platform/clock/device_clock.hpp"
#include "platform/consent/tc_string.hpp"
#include "platform/core/file_sync.hpp"
#include "platform/core/log.hpp"
#include "platform/device/user_defaults.hpp"
#include "platform/plist/plist_xml.hpp"
#include "platform/sqlite/database.hpp"
#include "platform/sqlite/statement.hpp"
#include "platform/sqlite/transaction.hpp"

namespace trel::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char *kKeysAgreeMark = "keys-agree";

constexpr sqlite::Sql kVersion1[] = {
    "CREATE TABLE IF NOT EXISTS consent (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
};

// A change to the table is a step at the end.
constexpr sqlite::SchemaStep kSteps[] = {
    {kVersion1},
};

ConsentDecision decision_of(const std::string &text) {
    if (text == "consented")
        return ConsentDecision::Consented;
    if (text == "refused")
        return ConsentDecision::Refused;
    return ConsentDecision::None;
}

// What the user-defaults keys hold for a state (the TC string's time aside).
struct Keys {
    std::optional<std::uint64_t> gdprApplies;
    std::optional<std::string> purposeConsents;
    bool tcString = false;
    bool operator==(const Keys &) const = default;
};

Keys keys_of(const ConsentState &state) {
    Keys keys;
    if (state == ConsentState{})
        return keys; // nothing known: no keys at all, as after a reset
    keys.gdprApplies = state.privacyOptionsRequired ? 1 : 0;
    if (state.decision != ConsentDecision::None) {
        keys.purposeConsents =
            state.decision == ConsentDecision::Consented ? "1111111111" : "0000000000";
        keys.tcString = true;
    }
    return keys;
}

// gdprApplies as a number, when the user defaults hold one.
std::optional<std::uint64_t> gdpr_applies_in(const UserDefaults &defaults, bool *present) {
    Plist applies = defaults.objectForKey(kGdprAppliesKey);
    if (present)
        *present = static_cast<bool>(applies);
    if (!applies || plist_get_node_type(applies.get()) != PLIST_UINT)
        return std::nullopt;
    std::uint64_t value = 0;
    plist_get_uint_val(applies.get(), &value);
    return value;
}

std::optional<std::string> string_in(const UserDefaults &defaults, const char *key) {
    if (Plist value = defaults.objectForKey(key); value)
        return plist_string_text(value.get()).value_or("");
    return std::nullopt;
}

Keys keys_in(const UserDefaults &defaults) {
    Keys keys;
    bool present = false;
    keys.gdprApplies = gdpr_applies_in(defaults, &present);
    if (present && !keys.gdprApplies)
        keys.gdprApplies = ~std::uint64_t{0}; // not a number: never what a state writes
    keys.purposeConsents = string_in(defaults, kPurposeConsentsKey);
    keys.tcString = static_cast<bool>(defaults.objectForKey(kTCStringKey));
    return keys;
}

// The stored state (and the device identifier, when asked); true when a status was stored.
bool read_state(sqlite::Database &db, ConsentState &state, std::string *deviceId) {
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

} // namespace

const sqlite::Schema kConsentSchema{kSteps};

const char *decision_name(ConsentDecision decision) {
    switch (decision) {
    case ConsentDecision::Consented:
        return "consented";
    case ConsentDecision::Refused:
        return "refused";
    case ConsentDecision::None:
        break;
    }
    return "";
}

ConsentStore::ConsentStore(fs::path folder, UserDefaults &defaults)
    : folder_(std::move(folder)), defaults_(defaults) {
    std::error_code ec;
    fs::create_directories(folder_, ec);
    std::string error;
    // A completion says the decision is on disk: it must outlive a power cut, not only a kill.
    db_ = sqlite::Database::open(folder_ / "consent.db", sqlite::Durability::PowerCut,
                                 kConsentSchema, &error);
    if (!db_)
        log_plain("consent: %s; the consent state is kept in memory only", error.c_str());
}

ConsentStore::~ConsentStore() = default;

bool ConsentStore::read(ConsentState &state, std::string &deviceId) {
    return db_ && read_state(*db_, state, &deviceId);
}

void ConsentStore::saveDeviceId(const std::string &deviceId) {
    if (!db_)
        return;
    sqlite::Statement put(*db_, "INSERT OR REPLACE INTO consent VALUES ('device_id', ?)");
    if (!put.bindText(1, deviceId).run())
        log_plain("consent: %s", db_->describeError().c_str());
}

void ConsentStore::settleKeys(const ConsentState &state, bool stored) {
    // A kill between the store's write and the keys' leaves the keys of the answer before:
    // put them right before any ad SDK reads them.
    bool agree = !stored || keys_in(defaults_) == keys_of(state);
    if (!agree) {
        log_plain("consent: the consent keys in the user defaults did not match the stored "
                  "decision; written again");
        agree = writeKeys(state);
    }
    if (db_ && agree && !keysMarkedAgreeing(folder_) && defaults_.synchronize())
        markKeysAgreeing(folder_, true);
}

bool ConsentStore::keysDiffer(const ConsentState &a, const ConsentState &b) {
    return keys_of(a) != keys_of(b);
}

void ConsentStore::write(const ConsentState &state, bool stateChanged, bool keysChanged) {
    // Only a change of the keys can leave them apart from the store.
    bool agree = !keysChanged || markKeysAgreeing(folder_, false);
    if (stateChanged && !save(state))
        agree = false;
    // The mark outlives a power cut only with the keys it vouches for.
    if (keysChanged && writeKeys(state) && agree && defaults_.synchronize())
        markKeysAgreeing(folder_, true);
}

bool ConsentStore::save(const ConsentState &state) {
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

bool ConsentStore::writeKeys(const ConsentState &state) {
    Keys keys = keys_of(state);
    Plist applies(keys.gdprApplies ? plist_new_uint(*keys.gdprApplies) : nullptr);
    Plist purposes(keys.purposeConsents ? plist_new_string(keys.purposeConsents->c_str())
                                        : nullptr);
    Plist tcString;
    if (keys.tcString) {
        auto now = static_cast<std::int64_t>(device_clock().now() * 10); // deciseconds
        tcString.reset(
            plist_new_string(tc_string(state.decision == ConsentDecision::Consented, now).c_str()));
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

nlohmann::json ConsentStore::keysJson() const {
    nlohmann::json keys = nlohmann::json::object();
    if (std::optional<std::uint64_t> applies = gdpr_applies_in(defaults_, nullptr))
        keys[kGdprAppliesKey] = *applies;
    for (const char *key : {kPurposeConsentsKey, kTCStringKey})
        if (std::optional<std::string> text = string_in(defaults_, key))
            keys[key] = *text;
    return keys;
}

bool ConsentStore::storedKeysAgree(const fs::path &db, const UserDefaults &defaults) {
    std::unique_ptr<sqlite::Database> store =
        sqlite::Database::openForReading(db, kConsentSchema, nullptr);
    if (!store)
        return false;
    ConsentState state;
    if (!read_state(*store, state, nullptr))
        return true; // nothing stored: the SDK writes no keys for it either
    return keys_in(defaults) == keys_of(state);
}

bool ConsentStore::keysMarkedAgreeing(const fs::path &folder) {
    std::error_code ec;
    return fs::exists(folder / kKeysAgreeMark, ec);
}

bool ConsentStore::markKeysAgreeing(const fs::path &folder, bool agree) {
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

} // namespace trel::platform
