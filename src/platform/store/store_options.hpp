// The store's keys of the device profile: store.can_make_payments, store.configuration (the
// .storekit file: a relative path is taken from the device folder; the default is
// Products.storekit in the bundle's resource folder), store.renewal_every_s and
// store.account_folder (the store account this device shares with others: a relative path is
// taken from the device folder; null: none, the device keeps its history to itself).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace trel::platform {
class DeviceProfile;
}

namespace trel::platform::store {

struct SandboxStoreOptions {
    bool canMakePayments = true;
    std::filesystem::path configuration; // the .storekit file
    bool configurationFromProfile = false;
    std::optional<double> renewalEvery; // store.renewal_every_s: seconds a period lasts
    std::optional<std::filesystem::path> accountFolder;
};

// Wrong types are reported in `problem` and take the default.
SandboxStoreOptions sandbox_store_options(const DeviceProfile &profile,
                                          const std::filesystem::path &bundle,
                                          std::string *problem);

} // namespace trel::platform::store

namespace trel::platform {
// Those keys' check, the piece's PROFILE_CHECK.
void check_store_profile(const DeviceProfile &profile, std::vector<std::string> &problems);
} // namespace trel::platform
