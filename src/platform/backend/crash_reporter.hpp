// The crash reporter on the sandbox. Its folder (<device>/backend/crash/) holds
// settings.json (the collection flag, kept across launches), unsent/ (reports written by a
// crash, one JSON file each) and sent/ (reports a later launch has sent). The writer a crash
// runs is in crash_writer.*, the reports as device control shows them in crash_reports.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/backend/backend.hpp"

namespace trel::platform {

// A report is one JSON object: {"exception": {"name", "reason"}, "signal" (for a signal:
// {"name", "number", "code", "address" of a fault or "sent_by"}), "thread" (its name), "log":
// [lines], "backtrace": [addresses], "frames": [{"address", "module", "build_id", "offset",
// "exact" for the one the signal came in}], "script_traceback": {"frames": [{"source", "line",
// "function", "what"}]} or {"why": there is none}, "time": seconds since 1970}. Reports of
// earlier releases have no "signal", "thread", "frames" nor "script_traceback". An uncaught
// exception is reported before the process ends; a fatal signal (SIGSEGV, SIGABRT, SIGBUS, SIGILL,
// SIGFPE) is reported from its handler with async-signal-safe calls only, then takes its default
// action.
// The collection flag kept in a crash reporter's folder (on unless set off).
bool crash_collection_in(const std::filesystem::path &folder);

// A crash reporter's folder for device control: {"configured", "collection", "unsent": [...],
// "sent": [...]}, each list the newest `most` reports first, {"file", "time", "exception":
// {"name", "reason"}, "signal", "thread", "log": the last lines, "log_lines", "backtrace": its
// frame count, "frames": named (crash_symbols.hpp; an earlier report's addresses with why they
// are not), "script_traceback"}, and the count of each. Read without the reporter: trelctl
// reads it when no trel runs (`configured` null then: not known).
nlohmann::json describe_crash_folder(const std::filesystem::path &folder, std::size_t most,
                                     const nlohmann::json &configured);

class SandboxCrashReporter final : public CrashReporter {
  public:
    // The log ring's bound, in bytes of text.
    static constexpr std::size_t kLogRingBytes = 64 * 1024;

    explicit SandboxCrashReporter(std::filesystem::path folder);

    // Until enabled the reporter does nothing and reads collection as off. Enabling installs
    // the reporter for uncaught exceptions and fatal signals (the first one enabled in the
    // process; never uninstalled).
    void enable();
    void enableWithoutHandlers(); // for tests that must not take over the process's handlers

    bool isCrashlyticsCollectionEnabled() const override;
    void setCrashlyticsCollectionEnabled(bool enabled) override;
    // Moves unsent/ to sent/ while collection is on (a report is told sent once its move is
    // synced); leaves them while it is off. Either way removes the reports a crash was still
    // writing when its process died.
    void sendUnsentReports() override;
    void log(std::string_view line) override;

    // For device control: describe_crash_folder of its folder.
    nlohmann::json describe(std::size_t most) const;

    // The ring's lines, oldest first.
    std::deque<std::string> logLines() const;
    const std::filesystem::path &folder() const { return folder_; }

  private:
    bool readFlag() const;
    void removeTornReports();

    std::filesystem::path folder_;
    std::atomic<bool> enabled_{false};
    mutable std::mutex mutex_;
    std::deque<std::string> ring_;
    std::size_t ringBytes_ = 0;
};

} // namespace trel::platform
