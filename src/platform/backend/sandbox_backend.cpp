/*
 * Builds the backend clients from the profile's settings and hands them out as one set.
 * Construction and configuration are separate steps: the clients are enabled in configure(), and
 * only after the options file has been read. The process-wide instance is made by the first call
 * that needs it.
 */
#include "platform/backend/sandbox_backend.hpp"

#include <chrono>

#include "platform/clock/device_clock.hpp"

#include "platform/backend/core_config.hpp"
#include "platform/core/log.hpp"

namespace trel::platform {

SandboxBackend::SandboxBackend(const BackendSettings &s, TaskQueue &queue)
    : analytics(s.stateFolder / "analytics.jsonl", queue,
                [] {
                    // The device clock gives seconds as a double, which does not convert
                    // implicitly to the system clock's integer ticks, hence the explicit cast.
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
    // The first caller alone goes on. The flag stays set after a failed read, so a later call does
    // not try again.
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
    // Stored last, so a reader that sees true knows every enable call above has returned.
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
        // Published inside the one-time initialiser, so made_sandbox_backend() can look without
        // causing construction. The object is never deleted.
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
