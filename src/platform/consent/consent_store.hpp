// How the sandbox consent SDK keeps its state. <device>/consent/consent.db (SQLite, commits
// with synchronous FULL) holds the status, the answer and the device's test identifier; the
// user defaults hold the keys ad SDKs read (IABTCF_gdprApplies, IABTCF_PurposeConsents,
// IABTCF_TCString).
//
// The store is written first, then the keys, and only what changed. A kill between the two
// writes leaves the keys behind the store; the next start puts them right before anything
// else reads them. So that a start need not read the store to know, the folder holds a mark,
// "keys-agree", while the keys are those of the stored state: it is removed (and its removal
// synced) before a write that changes the keys and made again once both writes are done and
// the keys synced.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/consent/consent.hpp"
#include "platform/sqlite/schema.hpp"

namespace trel::platform {

class UserDefaults;
namespace sqlite {
class Database;
}

// consent.db's schema: its steps, version 1 first.
extern const sqlite::Schema kConsentSchema;

// The user-defaults keys that ad SDKs read.
inline constexpr const char *kGdprAppliesKey = "IABTCF_gdprApplies";
inline constexpr const char *kPurposeConsentsKey = "IABTCF_PurposeConsents";
inline constexpr const char *kTCStringKey = "IABTCF_TCString";

enum class ConsentDecision { None, Consented, Refused };

// "consented", "refused"; "" for none.
const char *decision_name(ConsentDecision decision);

struct ConsentState {
    int status = kConsentUnknown; // a ConsentStatusValue
    ConsentDecision decision = ConsentDecision::None;
    bool privacyOptionsRequired = false;
    bool operator==(const ConsentState &) const = default;
};

class ConsentStore {
  public:
    // consent.db in `folder` (created when missing). When it cannot be used, one log line, and
    // nothing is kept (persistent() is false).
    ConsentStore(std::filesystem::path folder, UserDefaults &defaults);
    ~ConsentStore();
    ConsentStore(const ConsentStore &) = delete;
    ConsentStore &operator=(const ConsentStore &) = delete;

    bool persistent() const { return db_ != nullptr; }

    // The stored state and test device identifier (left as they are where nothing is
    // stored); true when a status was stored.
    bool read(ConsentState &state, std::string &deviceId);
    void saveDeviceId(const std::string &deviceId);
    // At start: when a status was stored (`stored`) and the keys are not those of `state`, one
    // log line and the keys written again; then the mark made if it is missing.
    void settleKeys(const ConsentState &state, bool stored);
    // Writes what changed, in order: the mark removed when the keys change, the state, the
    // keys; the mark made again once both are on disk.
    void write(const ConsentState &state, bool stateChanged, bool keysChanged);
    // Whether the keys of `a` and `b` differ (the TC string's time aside).
    static bool keysDiffer(const ConsentState &a, const ConsentState &b);

    // The keys as the user defaults hold them: {key: value} for each one there.
    nlohmann::json keysJson() const;

    // Whether the keys in `defaults` are those of the state stored in `db`, read without
    // opening the store for writing (nothing is written). False when the store cannot be read.
    static bool storedKeysAgree(const std::filesystem::path &db, const UserDefaults &defaults);
    // The mark in `folder` that the keys agree with the stored state: whether it is there,
    // and making or removing it (false when that failed).
    static bool keysMarkedAgreeing(const std::filesystem::path &folder);
    static bool markKeysAgreeing(const std::filesystem::path &folder, bool agree);

  private:
    // False when the write failed (logged).
    bool save(const ConsentState &state);
    bool writeKeys(const ConsentState &state);

    std::filesystem::path folder_;
    UserDefaults &defaults_;
    std::unique_ptr<sqlite::Database> db_;
};

} // namespace trel::platform
