#include "platform/consent/consent_options.hpp"

#include <nlohmann/json.hpp>

#include "platform/device/device.hpp"
#include "platform/device/profile_problems.hpp"
#include "platform/device/system_info.hpp"

namespace trel::platform {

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
        std::optional<ConsentGeography> named =
            it->is_string() ? geography_named(it->get<std::string>()) : std::nullopt;
        if (named)
            config.geography = *named;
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

void check_consent_profile(const DeviceProfile &profile, std::vector<std::string> &problems) {
    std::string problem;
    (void)consent_config(profile, &problem);
    if (!problem.empty())
        problems.push_back(std::move(problem));
}

} // namespace trel::platform
