#include "platform/backend/sandbox_backend.hpp"

#include <chrono>

#include "platform/clock/device_clock.hpp"

#include "platform/backend/core_config.hpp"
#include "platform/core/log.hpp"
#include "platform/core/text_escape.hpp"
#include "platform/device/device.hpp"
#include "platform/device/profile_problems.hpp"
#include "platform/device/system_info.hpp"

namespace trel::platform {

namespace fs = std::filesystem;

namespace {

// A text of a profile section; a value of the wrong type is said and the default used.
std::string text_setting(const nlohmann::json &section, const char *sectionName, const char *key,
                         std::string fallback, std::string *problem) {
    auto it = section.find(key);
    if (it == section.end() || it->is_null())
        return fallback;
    if (!it->is_string()) {
        note_profile_problem(problem, std::string(sectionName) + "." + key +
                                          " is not a text; using the default");
        return fallback;
    }
    return it->get<std::string>();
}

} // namespace

BackendSettings backend_settings_from_profile() {
    // A bad value is said at start (check_backend_profile).
    return backend_settings(device_profile(), nullptr);
}

BackendSettings backend_settings(const DeviceProfile &profile, std::string *problem) {
    BackendSettings s;
    s.stateFolder = profile.folder() / "backend";
    s.optionsFile = bundle_resource_folder() / "GoogleService-Info.plist";
    const nlohmann::json &rc = profile.section("remote_config");
    std::string tmpl = text_setting(rc, "remote_config", "template", "", problem);
    s.templateFile = tmpl.empty() ? bundle_resource_folder() / "remote_config_template.json"
                                  : profile.folder() / tmpl; // an absolute path stays as it is
    std::string mode = text_setting(rc, "remote_config", "fetch", "normal", problem);
    if (mode == "fail")
        s.fetchMode = FetchMode::fail;
    else if (mode == "throttle")
        s.fetchMode = FetchMode::throttle;
    else if (mode != "normal")
        note_profile_problem(problem, "remote_config.fetch is \"" + mode +
                                          "\", not normal, fail or throttle; using normal");
    s.appVersion = text_setting(rc, "remote_config", "app_version", "1.0", problem);
    std::string pinned = text_setting(profile.section("push"), "push", "device_token", "", problem);
    if (!pinned.empty())
        s.deviceToken = pinned;
    s.locale = current_locale_identifier(profile);
    const nlohmann::json &links = profile.section("dynamic_links");
    if (auto it = links.find("short_links"); it != links.end() && !it->is_null()) {
        if (!it->is_object())
            note_profile_problem(problem, "dynamic_links.short_links is not an object; ignored");
        else
            for (const auto &[from, to] : it->items()) {
                if (to.is_string())
                    s.shortLinks.emplace(from, to.get<std::string>());
                else
                    note_profile_problem(problem, "dynamic_links.short_links." + shown_text(from) +
                                                      " is not a text; ignored");
            }
    }
    return s;
}

SandboxBackend::SandboxBackend(const BackendSettings &s, TaskQueue &queue)
    : analytics(s.stateFolder / "analytics.jsonl", queue,
                [] {
                    auto since = std::chrono::duration<double>(device_clock().now());
                    return std::chrono::system_clock::time_point(
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
                }),
      crash(s.stateFolder / "crash"),
      remoteConfig(s.stateFolder / "remote_config", s.templateFile, s.fetchMode,
                   facts_from_locale(s.locale, s.appVersion), queue,
                   [] { return device_clock().now(); }),
      links(s.shortLinks), messaging(s.stateFolder / "push", s.deviceToken),
      optionsFile_(s.optionsFile), crashHandlers_(s.crashHandlers) {}

void SandboxBackend::configure() {
    if (configureCalled_.exchange(true))
        return;
    std::string why;
    std::optional<BackendOptions> options = read_backend_options(optionsFile_, why);
    if (!options) {
        log_plain("Backend: not configured, every app-services client does nothing: %s",
                  why.c_str());
        return;
    }
    analytics.enable();
    if (crashHandlers_)
        crash.enable();
    else
        crash.enableWithoutHandlers();
    remoteConfig.enable();
    links.enable();
    messaging.enable();
    configured_.store(true);
}

BackendClients SandboxBackend::clients() {
    return {*this, analytics, crash, remoteConfig, links, messaging};
}

namespace {
std::atomic<SandboxBackend *> g_made{nullptr};
}

SandboxBackend &sandbox_backend() {
    static SandboxBackend *backend = [] {
        auto *made = new SandboxBackend(backend_settings_from_profile(), global_queue());
        g_made.store(made);
        return made;
    }();
    return *backend;
}

SandboxBackend *made_sandbox_backend() {
    return g_made.load();
}

BackendClients device_backend() {
    return sandbox_backend().clients();
}

void check_backend_profile(const DeviceProfile &profile, std::vector<std::string> &problems) {
    std::string problem;
    (void)backend_settings(profile, &problem);
    if (!problem.empty())
        problems.push_back(std::move(problem));
}

} // namespace trel::platform
