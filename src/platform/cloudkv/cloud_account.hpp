// A cloud account's server copy (account.sqlite in the account's folder), which the devices of
// the account exchange their changes with. Each entry carries its write time, the device that
// wrote it and the account generation that changed it; a removed entry stays as a row without
// value, so that other devices learn of the removal. Commits use synchronous=FULL.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cloudkv/cloud_kv.hpp"
#include "platform/cloudkv/cloud_kv_parts.hpp"

namespace trel::platform {

namespace sqlite {
class Database;
}

// One entry of an account's server copy.
struct CloudAccountEntry {
    std::string key;
    std::optional<CloudValue> value; // nothing: removed
    std::int64_t stamp = 0;          // write time, nanoseconds since 1970
    std::string device;              // the device that wrote it
    std::int64_t version = 0;        // the account generation that changed it
};

class CloudAccount {
  public:
    // Opens the account in `folder`, creating both when missing. Null with a reason on failure.
    static std::unique_ptr<CloudAccount> open(const std::filesystem::path &folder,
                                              std::string *error);
    ~CloudAccount();

    const std::string &id() const { return id_; }
    const std::filesystem::path &folder() const { return folder_; }

    // --- For tools: what the account holds, and writes that bypass any device (as a seeding
    // tool or a server-side edit would).
    std::int64_t generation();
    // The live entries, ordered by key.
    std::vector<CloudAccountEntry> entries();
    // Writes (or removes, with no value) one entry as `device`, within the limits. False with
    // a reason when refused or when the account cannot be written.
    bool write(std::string_view key, std::optional<CloudValue> value, std::string_view device,
               const CloudLimits &limits, std::string *error);
    // PRAGMA integrity_check says "ok".
    bool integrityOk();

    // --- For a device's exchange, inside a transaction that the caller holds on database().
    // Nothing or false on a failure, whose reason database() keeps.
    sqlite::Database &database() { return *db_; }
    std::optional<std::int64_t> readGeneration();
    bool setGeneration(std::int64_t generation);
    // What the live entries count against the limits.
    std::optional<CloudUsage> usage();
    // The row of `key`, removed or not; `out` is empty when there is none.
    bool row(std::string_view key, std::optional<CloudAccountEntry> &out);
    bool put(const CloudAccountEntry &entry);
    // Rows changed after generation `since` (removals included), by generation and key.
    bool changesSince(std::int64_t since, std::vector<CloudAccountEntry> &out);

  private:
    CloudAccount() = default;

    std::unique_ptr<sqlite::Database> db_;
    std::filesystem::path folder_;
    std::string id_;
};

} // namespace trel::platform
