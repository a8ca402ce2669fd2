/*
 * Turns the cloud section of a device profile into a DeviceCloudConfig and hands out the one store
 * that belongs to it. A single key reader serves both the check, which wants only the complaints,
 * and the configuration, which wants the values, so the two agree on what is valid. The
 * process-wide source is built on first request; its store is opened later still, on first use,
 * and then published through an atomic pointer so that cloud_settled() can look at it without
 * opening it.
 */
#include "platform/cloudkv/device_cloud.hpp"

#include "platform/core/log.hpp"
#include "platform/core/settle.hpp"
#include "platform/device/device.hpp"
#include "platform/device/profile_problems.hpp"

namespace trel::platform {

namespace fs = std::filesystem;

bool cloud_account_name_usable(const std::string &name) {
    // The name becomes one path component. The character set keeps separators out and the ban on a
    // leading '.' keeps out "." and "..": "a.b-1" passes, "a/b" and ".." do not.
    if (name.empty() || name.size() > 64 || name[0] == '.')
        return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

fs::path default_accounts_folder(const fs::path &deviceFolder) {
    return deviceFolder / "cloud-accounts";
}

// Nothing means signed out, which SqliteCloudKeyValueStore::open() takes as a store without an
// account, not as an error.
std::optional<fs::path> DeviceCloudConfig::accountFolder() const {
    if (!account)
        return std::nullopt;
    return accountsFolder / *account;
}

namespace {

// The cloud's keys, each read once: into `config` when it is given (a path taken from the device
// folder), and what is wrong with them into `problem`. Nothing else is looked at.
void read_cloud_keys(const DeviceProfile &profile, DeviceCloudConfig *config,
                     std::string *problem) {
    const nlohmann::json &section = profile.section("cloud");
    auto note = [&](const std::string &text) { note_profile_problem(problem, text); };
    // No entry (no cloud section at all, or one without it) is the default account; an
    // explicit null is a device signed out.
    if (auto it = section.find("account"); it == section.end()) {
        if (config)
            config->account = kDefaultCloudAccount;
    } else if (!it->is_null()) {
        // The type is tested before get_ref(), which throws on anything but a string. A bad name
        // leaves `account` empty, so the device is signed out instead of landing in the default
        // account.
        if (!it->is_string() || !cloud_account_name_usable(it->get_ref<const std::string &>()))
            note("cloud.account must be a folder name (letters, digits, '.', '_', '-'); "
                 "no account");
        else if (config)
            config->account = it->get<std::string>();
    }
    if (auto it = section.find("accounts_folder"); it != section.end() && !it->is_null()) {
        if (!it->is_string() || it->get_ref<const std::string &>().empty()) {
            note("cloud.accounts_folder must be a path");
        } else if (config) {
            fs::path folder = it->get<std::string>();
            // A relative "shared" in the device folder /d/one becomes /d/one/shared, whatever the
            // working directory is.
            config->accountsFolder = folder.is_absolute() ? folder : profile.folder() / folder;
        }
    }
    if (auto it = section.find("default_store"); it != section.end() && !it->is_null()) {
        if (!it->is_boolean())
            note("cloud.default_store must be true or false");
        else if (config)
            config->defaultStore = it->get<bool>();
    }
}

} // namespace

DeviceCloudConfig cloud_config(const DeviceProfile &profile, std::string *problem) {
    DeviceCloudConfig config;
    // Set before the keys are read, so an absent, null or unusable accounts_folder leaves this
    // default standing.
    config.accountsFolder = default_accounts_folder(profile.folder());
    read_cloud_keys(profile, &config, problem);
    return config;
}

DeviceCloudSource::DeviceCloudSource(DeviceCloudConfig config, fs::path deviceFolder,
                                     SqliteCloudOptions options)
    : config_(std::move(config)), deviceFolder_(std::move(deviceFolder)), options_(options) {}

std::optional<std::string> DeviceCloudSource::ubiquityIdentityToken() {
    if (!config_.account)
        return std::nullopt;
    // Built from the name alone: the accounts folder has no part in the token.
    return "account:" + *config_.account;
}

CloudKeyValueStore *DeviceCloudSource::defaultStore() {
    // Concurrent first callers wait here for one open. A failed open also uses up the flag, so it
    // is not tried again and later calls return null.
    std::call_once(once_, [this] {
        if (!config_.defaultStore)
            return;
        std::string error;
        store_ = SqliteCloudKeyValueStore::open(config_.accountFolder(), deviceFolder_ / "cloud",
                                                options_, &error);
        if (!store_)
            log_plain("trel: cannot open the cloud store: %s", error.c_str());
        // Published only after the open has finished, so openedStore() on another thread sees
        // either null or a complete store.
        opened_.store(store_.get());
    });
    return store_.get();
}

namespace {
// Stays null until device_cloud_source() first runs; cloud_settled() only reads it and so never
// creates the source.
std::atomic<DeviceCloudSource *> g_source{nullptr};
}

CloudKeyValueSource &device_cloud_source() {
    static CloudKeyValueSource *source = [] {
        const DeviceProfile &profile = device_profile();
        // A bad value is said at start (check_cloud_profile).
        DeviceCloudConfig config = cloud_config(profile, nullptr);
        // Never deleted, so the returned reference and g_source stay valid until the process ends.
        auto *made = new DeviceCloudSource(std::move(config), profile.folder());
        g_source.store(made);
        return made;
    }();
    return *source;
}

void check_cloud_profile(const DeviceProfile &profile, std::vector<std::string> &problems) {
    std::string problem;
    read_cloud_keys(profile, nullptr, &problem);
    if (!problem.empty())
        problems.push_back(std::move(problem));
}

void cloud_settled(SettleReport &report) {
    const DeviceCloudSource *source = g_source.load();
    if (SqliteCloudKeyValueStore *store = source ? source->openedStore() : nullptr)
        store->settleState(report.busy, report.waiting);
}

} // namespace trel::platform
