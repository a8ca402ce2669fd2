#include "platform/store/store_options.hpp"

#include <nlohmann/json.hpp>

#include "platform/device/device.hpp"
#include "platform/device/profile_problems.hpp"

namespace trel::platform::store {

namespace fs = std::filesystem;

SandboxStoreOptions sandbox_store_options(const DeviceProfile &profile, const fs::path &bundle,
                                          std::string *problem) {
    SandboxStoreOptions options;
    options.configuration = bundle / "Products.storekit";
    const nlohmann::json &section = profile.section("store");
    auto note = [&](const std::string &text) { note_profile_problem(problem, text); };
    if (auto it = section.find("can_make_payments"); it != section.end() && !it->is_null()) {
        if (it->is_boolean())
            options.canMakePayments = it->get<bool>();
        else
            note("store.can_make_payments must be true or false");
    }
    if (auto it = section.find("configuration"); it != section.end() && !it->is_null()) {
        if (it->is_string() && !it->get<std::string>().empty()) {
            fs::path file = it->get<std::string>();
            options.configuration = file.is_absolute() ? file : profile.folder() / file;
            options.configurationFromProfile = true;
        } else {
            note("store.configuration must be a path");
        }
    }
    if (auto it = section.find("renewal_every_s"); it != section.end() && !it->is_null()) {
        if (it->is_number() && it->get<double>() >= 1)
            options.renewalEvery = it->get<double>();
        else
            note("store.renewal_every_s must be a number of seconds, at least 1");
    }
    if (auto it = section.find("account_folder"); it != section.end() && !it->is_null()) {
        if (it->is_string() && !it->get<std::string>().empty()) {
            fs::path folder = it->get<std::string>();
            options.accountFolder = folder.is_absolute() ? folder : profile.folder() / folder;
        } else {
            note("store.account_folder must be a path");
        }
    }
    return options;
}

} // namespace trel::platform::store

namespace trel::platform {

void check_store_profile(const DeviceProfile &profile, std::vector<std::string> &problems) {
    std::string problem;
    (void)store::sandbox_store_options(profile, bundle_resource_folder(), &problem);
    if (!problem.empty())
        problems.push_back(std::move(problem));
}

} // namespace trel::platform
