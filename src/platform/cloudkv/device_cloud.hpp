// The device's cloud account, as its profile names it:
//
//   "cloud": {
//       "account": "alice",       // the signed-in account; absent or null: no account
//       "accounts_folder": "...", // where accounts live; default <device>/cloud-accounts
//       "default_store": true     // false: the store cannot be had at all
//   }
//
// An account name is one folder name under the accounts folder (letters, digits, ".", "_",
// "-"; at most 64 characters; not starting with "."), so every device that names it shares
// one account. A relative accounts folder is taken from the device folder. By default each
// device folder keeps its accounts inside it, so test devices never share cloud state by
// accident: two devices share an account when both name one accounts folder.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/cloudkv/cloud_kv.hpp"
#include "platform/cloudkv/sqlite_cloud_kv.hpp"

namespace trel::platform {

class DeviceProfile;

struct DeviceCloudConfig {
    std::optional<std::string> account; // a usable name, or nothing
    std::filesystem::path accountsFolder;
    bool defaultStore = true;

    std::optional<std::filesystem::path> accountFolder() const;
};

// Whether `name` can name an account folder.
bool cloud_account_name_usable(const std::string &name);

// The account a device is signed in to when its profile names none.
inline constexpr const char *kDefaultCloudAccount = "player";

// The profile's cloud section: `account` absent (or no section) is kDefaultCloudAccount,
// `null` signs the device out. An unusable entry is described in `problem` and read as its
// default (an unusable account name as no account).
DeviceCloudConfig cloud_config(const DeviceProfile &profile, std::string *problem);
// That reading's check, the piece's PROFILE_CHECK.
void check_cloud_profile(const DeviceProfile &profile, std::vector<std::string> &problems);

// The default accounts folder: cloud-accounts in the device folder.
std::filesystem::path default_accounts_folder(const std::filesystem::path &deviceFolder);

// Identity token and default store of one device folder. The store is opened on first use;
// a store that cannot be opened is logged once and is then missing.
class DeviceCloudSource : public CloudKeyValueSource {
  public:
    DeviceCloudSource(DeviceCloudConfig config, std::filesystem::path deviceFolder,
                      SqliteCloudOptions options = {});

    std::optional<std::string> ubiquityIdentityToken() override;
    CloudKeyValueStore *defaultStore() override;

    const DeviceCloudConfig &config() const { return config_; }
    // The store when it has been opened, else null; never opens it. Any thread.
    SqliteCloudKeyValueStore *openedStore() const { return opened_.load(); }

  private:
    DeviceCloudConfig config_;
    std::filesystem::path deviceFolder_;
    SqliteCloudOptions options_;
    std::once_flag once_;
    std::unique_ptr<SqliteCloudKeyValueStore> store_;
    std::atomic<SqliteCloudKeyValueStore *> opened_{nullptr};
};

struct SettleReport;
// Settled: the device's cloud store (once opened) has no exchange with its account in flight
// and no notification to deliver.
void cloud_settled(SettleReport &report);

} // namespace trel::platform
