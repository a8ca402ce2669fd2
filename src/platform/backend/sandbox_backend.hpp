// The sandbox's backend: one object owning every client, configured from the bundle's
// default backend configuration when the service asks. Its state is in <device>/backend/.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/backend/analytics.hpp"
#include "platform/backend/backend.hpp"
#include "platform/backend/backend_profile.hpp"
#include "platform/backend/crash_reporter.hpp"
#include "platform/backend/dynamic_links.hpp"
#include "platform/backend/push.hpp"
#include "platform/backend/remote_config.hpp"

namespace trel::platform {

class SandboxBackend final : public BackendCore {
  public:
    SandboxBackend(const BackendSettings &settings, TaskQueue &queue);

    // Reads the configuration file once; when it is missing or broken, one line in the log
    // and every client stays unconfigured and does nothing.
    void configure() override;
    bool configured() const { return configured_.load(); }

    BackendClients clients();

    JsonLinesAnalytics analytics;
    SandboxCrashReporter crash;
    TemplateRemoteConfig remoteConfig;
    LocalLinkResolver links;
    SandboxMessaging messaging;

  private:
    std::filesystem::path optionsFile_;
    bool crashHandlers_;
    std::atomic<bool> configureCalled_{false};
    std::atomic<bool> configured_{false};
};

// The device's sandbox backend (for device control).
SandboxBackend &sandbox_backend();
// The same once it has been made, else null; never makes it.
SandboxBackend *made_sandbox_backend();

} // namespace trel::platform
