/*
 * Turns the store section of a device profile into options for the sandbox store, or only checks
 * it. Both ways go through read_store_keys: sandbox_store_options passes options to fill,
 * check_store_profile passes null. The checks are therefore the same, and a wrong key leaves its
 * default in place while the later keys are still read.
 */
#include "platform/store/store_options.hpp"

#include <nlohmann/json.hpp>

#include "platform/device/device.hpp"
#include "platform/device/profile_problems.hpp"

namespace trel::platform::store {

namespace fs = std::filesystem;

namespace {

// The store's keys, each read once: into `options` when it is given (a path taken from the
// device folder), and what is wrong with them into `problem`. Nothing else is looked at.
void read_store_keys(const DeviceProfile &profile, SandboxStoreOptions *options,
                     std::string *problem) {
    const nlohmann::json &section = profile.section("store");
    auto note = [&](const std::string &text) { note_profile_problem(problem, text); };
    // A null value counts as a missing key, here and for the keys below: no problem is noted and
    // the default stays.
    if (auto it = section.find("can_make_payments"); it != section.end() && !it->is_null()) {
        if (!it->is_boolean())
            note("store.can_make_payments must be true or false");
        else if (options)
            options->canMakePayments = it->get<bool>();
    }
    if (auto it = section.find("configuration"); it != section.end() && !it->is_null()) {
        if (!it->is_string() || it->get_ref<const std::string &>().empty()) {
            note("store.configuration must be a path");
        } else if (options) {
            fs::path file = it->get<std::string>();
            // With the profile in /devices/a, "shop/x.storekit" becomes
            // /devices/a/shop/x.storekit; an absolute path is kept as given.
            options->configuration = file.is_absolute() ? file : profile.folder() / file;
            options->configurationFromProfile = true;
        }
    }
    if (auto it = section.find("renewal_every_s"); it != section.end() && !it->is_null()) {
        // Written as a negated >= so that a value which is not a number fails too. 1 is accepted
        // and 0.5 refused.
        if (!it->is_number() || !(it->get<double>() >= 1))
            note("store.renewal_every_s must be a number of seconds, at least 1");
        else if (options)
            options->renewalEvery = it->get<double>();
    }
    if (auto it = section.find("account_folder"); it != section.end() && !it->is_null()) {
        if (!it->is_string() || it->get_ref<const std::string &>().empty()) {
            note("store.account_folder must be a path");
        } else if (options) {
            fs::path folder = it->get<std::string>();
            options->accountFolder = folder.is_absolute() ? folder : profile.folder() / folder;
        }
    }
}

} // namespace

SandboxStoreOptions sandbox_store_options(const DeviceProfile &profile, const fs::path &bundle,
                                          std::string *problem) {
    SandboxStoreOptions options;
    // Set before the keys are read, so that a configuration named in the profile replaces it.
    options.configuration = bundle / "Products.storekit";
    read_store_keys(profile, &options, problem);
    return options;
}

} // namespace trel::platform::store

namespace trel::platform {

// Adds at most one entry, however many keys are wrong, since they share one problem text.
void check_store_profile(const DeviceProfile &profile, std::vector<std::string> &problems) {
    std::string problem;
    store::read_store_keys(profile, nullptr, &problem);
    if (!problem.empty())
        problems.push_back(std::move(problem));
}

} // namespace trel::platform
