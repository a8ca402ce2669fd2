#include "platform/backend/sandbox_backend.hpp"

#include <chrono>

#include "platform/clock/device_clock.hpp"

#include "platform/backend/core_config.hpp"
#include "platform/core/log.hpp"
#include "platform/core/text_escape.hpp"
#include "platform/device/device.hpp"
#include "platform/device/system_info.hpp"

namespace trel::platform {

namespace fs = std::filesystem;

namespace {

// A text of a profile section; a value of the wrong type is logged and the default used.
std::string text_setting(const nlohmann::json &section, const char *sectionName, const char *key,
                         std::string fallback) {
    auto it = section.find(key);
    if (it == section.end() || it->is_null())
        return fallback;
    if (!it->is_string()) {
        log_plain("trel: device.json: %s.%s is not a text; using the default", sectionName, key);
        return fallback;
    }
    return it->get<std::string>();
}

} // namespace

BackendSettings backend_settings_from_profile() {
    const DeviceProfile &profile = device_profile();
    BackendSettings s;
    s.stateFolder = profile.folder() / "backend";
    s.optionsFile = bundle_resource_folder() / "GoogleService-Info.plist";
    const nlohmann::json &rc = profile.section("remote_config");
    std::string tmpl = text_setting(rc, "remote_config", "template", "");
    s.templateFile = tmpl.empty() ? bundle_resource_folder() / "remote_config_template.json"
                                  : profile.folder() / tmpl; // an absolute path stays as it is
    std::string mode = text_setting(rc, "remote_config", "fetch", "normal");
    if (mode == "fail")
        s.fetchMode = FetchMode::fail;
    else if (mode == "throttle")
        s.fetchMode = FetchMode::throttle;
    else if (mode != "normal")
        log_plain("trel: device.json: remote_config.fetch is \"%s\", not normal, fail or "
                  "throttle; using normal",
                  mode.c_str());
    s.appVersion = text_setting(rc, "remote_config", "app_version", "1.0");
    std::string pinned = text_setting(profile.section("push"), "push", "device_token", "");
    if (!pinned.empty())
        s.deviceToken = pinned;
    s.locale = current_locale_identifier(profile);
    const nlohmann::json &links = profile.section("dynamic_links");
    if (auto it = links.find("short_links"); it != links.end() && !it->is_null()) {
        if (!it->is_object())
            log_plain("trel: device.json: dynamic_links.short_links is not an object; ignored");
        else
            for (const auto &[from, to] : it->items()) {
                if (to.is_string())
                    s.shortLinks.emplace(from, to.get<std::string>());
                else
                    log_plain("trel: device.json: dynamic_links.short_links.%s is not a text; "
                              "ignored",
                              shown_text(from).c_str());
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

} // namespace trel::platform
