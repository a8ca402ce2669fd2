// The crash reporter on the sandbox. Its folder (<device>/backend/crash/) holds
// settings.json (the collection flag, kept across launches), unsent/ (reports written by a
// crash, one JSON file each) and sent/ (reports a later launch has sent).
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/backend/backend.hpp"

namespace trel::platform {

class SandboxCrashReporter final : public CrashReporter {
  public:
    // The log ring's bound, in bytes of text.
    static constexpr std::size_t kLogRingBytes = 64 * 1024;

    explicit SandboxCrashReporter(std::filesystem::path folder);

    // Until enabled the reporter does nothing and reads collection as off.
    void enable();

    bool isCrashlyticsCollectionEnabled() const override;
    void setCrashlyticsCollectionEnabled(bool enabled) override;
    // Moves unsent/ to sent/ while collection is on; leaves them while it is off.
    void sendUnsentReports() override;
    void log(std::string_view line) override;

    // The ring's lines, oldest first.
    std::deque<std::string> logLines() const;
    const std::filesystem::path &folder() const { return folder_; }

  private:
    bool readFlag() const;

    std::filesystem::path folder_;
    std::atomic<bool> enabled_{false};
    mutable std::mutex mutex_;
    std::deque<std::string> ring_;
    std::size_t ringBytes_ = 0;
};

} // namespace trel::platform
