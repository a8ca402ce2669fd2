#include "platform/consent/consent_options.hpp"

#include <nlohmann/json.hpp>

#include "platform/device/device.hpp"
#include "platform/device/profile_problems.hpp"
#include "platform/device/system_info.hpp"

namespace trel::platform {

namespace {

// The consent keys, each read once: into `config` when it is given, and what is wrong with them
// into `problems`. The section is read where it is, not copied; the locale is looked up (ICU)
// only for a config whose geography the profile does not pin.
void read_consent_keys(const DeviceProfile &profile, ConsentConfig *config, std::string &problems) {
    auto note = [&](const std::string &what) { note_profile_problem(&problems, what); };
    static const nlohmann::json kNone = nlohmann::json::object();
    const nlohmann::json *section = &kNone;
    if (auto it = profile.json().find("consent"); it != profile.json().end() && !it->is_null()) {
        if (it->is_object())
            section = &*it;
        else
            note("consent is not an object; its defaults are used");
    }
    std::optional<ConsentGeography> geography;
    if (auto it = section->find("geography"); it != section->end() && !it->is_null()) {
        geography = it->is_string() ? geography_named(it->get<std::string>()) : std::nullopt;
        if (!geography)
            note("consent.geography is not \"eea\", \"not_eea\" or \"other\"; the locale's "
                 "region is used");
    }
    if (config)
        config->geography =
            geography ? *geography : geography_of_locale(current_locale_identifier(profile));
    auto flag = [&](const char *key, bool &value) {
        auto it = section->find(key);
        if (it == section->end() || it->is_null())
            return;
        if (!it->is_boolean())
            note(std::string("consent.") + key + " is not true or false; its default is used");
        else if (config)
            value = it->get<bool>();
    };
    bool ignored = false;
    flag("simulator", config ? config->simulator : ignored);
    flag("fail_update", config ? config->failUpdate : ignored);
    flag("fail_form_load", config ? config->failFormLoad : ignored);
}

} // namespace

ConsentConfig consent_config(const DeviceProfile &profile, std::string *problem) {
    ConsentConfig config;
    std::string problems;
    read_consent_keys(profile, &config, problems);
    if (problem)
        *problem = problems;
    return config;
}

void check_consent_profile(const DeviceProfile &profile, std::vector<std::string> &problems) {
    std::string problem;
    read_consent_keys(profile, nullptr, problem);
    if (!problem.empty())
        problems.push_back(std::move(problem));
}

} // namespace trel::platform
