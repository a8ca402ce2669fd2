/*
 * Turns the device profile's backend keys into BackendSettings, and checks the same keys without
 * building any. Both uses go through read_backend_keys, so a key is judged by the same rules when
 * it is checked and when it is used. backend_settings fills in the defaults first and lets the
 * profile replace them; check_backend_profile passes no settings and keeps only the problem text.
 */
#include "platform/backend/backend_profile.hpp"

#include <nlohmann/json.hpp>

#include "platform/core/text_escape.hpp"
#include "platform/device/device.hpp"
#include "platform/device/profile_problems.hpp"
#include "platform/device/system_info.hpp"

namespace trel::platform {

namespace {

// A text of a profile section, or null when it is absent; a value of the wrong type is said
// and taken as absent (the default).
const std::string *text_setting(const nlohmann::json &section, const char *sectionName,
                                const char *key, std::string *problem) {
    // An explicit null counts as absent and is not reported.
    auto it = section.find(key);
    if (it == section.end() || it->is_null())
        return nullptr;
    if (!it->is_string()) {
        note_profile_problem(problem, std::string(sectionName) + "." + key +
                                          " is not a text; using the default");
        return nullptr;
    }
    // Points into the profile's own JSON, so it is valid only while that section lives unchanged.
    return it->get_ptr<const std::string *>();
}

// The backend's keys, each read once: into `s` when it is given, and what is wrong with them
// into `problem`. Nothing else is looked at.
void read_backend_keys(const DeviceProfile &profile, BackendSettings *s, std::string *problem) {
    const nlohmann::json &rc = profile.section("remote_config");
    const std::string *tmpl = text_setting(rc, "remote_config", "template", problem);
    const std::string *mode = text_setting(rc, "remote_config", "fetch", problem);
    // Stays normal when the key is absent, of the wrong type or an unknown word; only the last two
    // are reported.
    FetchMode fetch = FetchMode::normal;
    if (mode && *mode == "fail")
        fetch = FetchMode::fail;
    else if (mode && *mode == "throttle")
        fetch = FetchMode::throttle;
    else if (mode && *mode != "normal")
        note_profile_problem(problem, "remote_config.fetch is \"" + *mode +
                                          "\", not normal, fail or throttle; using normal");
    const std::string *appVersion = text_setting(rc, "remote_config", "app_version", problem);
    const std::string *pinned =
        text_setting(profile.section("push"), "push", "device_token", problem);
    // Skipped when only checking. An empty template or device token counts as not given, so the
    // value already in `s` stays.
    if (s) {
        if (tmpl && !tmpl->empty())
            s->templateFile = profile.folder() / *tmpl; // an absolute path stays as it is
        s->fetchMode = fetch;
        if (appVersion)
            s->appVersion = *appVersion;
        if (pinned && !pinned->empty())
            s->deviceToken = *pinned;
    }
    const nlohmann::json &links = profile.section("dynamic_links");
    if (auto it = links.find("short_links"); it != links.end() && !it->is_null()) {
        if (!it->is_object())
            note_profile_problem(problem, "dynamic_links.short_links is not an object; ignored");
        else
            for (const auto &[from, to] : it->items()) {
                // A bad entry is skipped alone; the other links are still taken.
                if (!to.is_string())
                    note_profile_problem(problem, "dynamic_links.short_links." + shown_text(from) +
                                                      " is not a text; ignored");
                else if (s)
                    s->shortLinks.emplace(from, to.get<std::string>());
            }
    }
}

} // namespace

BackendSettings backend_settings_from_profile() {
    // A bad value is said at start (check_backend_profile).
    return backend_settings(device_profile(), nullptr);
}

// The bundle's paths must be set before read_backend_keys, which replaces templateFile only when
// the profile names one; in the other order the default would overwrite the profile's choice.
BackendSettings backend_settings(const DeviceProfile &profile, std::string *problem) {
    BackendSettings s;
    s.stateFolder = profile.folder() / "backend";
    const std::filesystem::path bundle = bundle_resource_folder();
    s.optionsFile = bundle / "GoogleService-Info.plist";
    s.templateFile = bundle / "remote_config_template.json";
    read_backend_keys(profile, &s, problem);
    s.locale = current_locale_identifier(profile);
    return s;
}

// Adds at most one entry to `problems`, however many keys are wrong, since they share one text.
void check_backend_profile(const DeviceProfile &profile, std::vector<std::string> &problems) {
    std::string problem;
    read_backend_keys(profile, nullptr, &problem);
    if (!problem.empty())
        problems.push_back(std::move(problem));
}

} // namespace trel::platform
