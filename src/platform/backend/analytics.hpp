// Analytics on the sandbox: events appended as JSON lines to a file a person can read, one
// object a line: {"time": "2026-01-02T03:04:05.678Z", "name": "...", "parameters": {...}}.
// The caller only queues the event; the lines are written in batches on a background queue,
// so no frame waits for the disk.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/backend/backend.hpp"
#include "platform/core/dispatch.hpp"

namespace trel::platform {

// The real client's rules. What is wrong with an event or parameter name ("" when nothing):
// 1 to 40 characters, letters, digits and underscores, starting with a letter, no reserved
// prefix ("firebase_", "google_", "ga_"); event names also not a reserved event name.
std::string event_name_problem(std::string_view name);
std::string parameter_name_problem(std::string_view name);
// Parameter values: at most 100 characters (UTF-8 code points).
inline constexpr std::size_t kMaxParameterValueLength = 100;
bool parameter_value_fits(std::string_view value);

class JsonLinesAnalytics final : public AnalyticsClient {
  public:
    // Lines go to `file` (its folder made on the first write), written on `queue`.
    // `now` dates the events (default: the system clock).
    JsonLinesAnalytics(std::filesystem::path file, TaskQueue &queue,
                       std::function<std::chrono::system_clock::time_point()> now = nullptr);
    // Waits for the lines already queued.
    ~JsonLinesAnalytics() override;

    // Until enabled, events are ignored (the client is not configured).
    void enable();

    // Drops (with a warning in the log) what the real client would drop: the event for a bad
    // name, a parameter for a bad name or a value over 100 characters.
    void logEvent(std::string_view name,
                  const std::optional<std::map<std::string, std::string>> &parameters) override;

    const std::filesystem::path &file() const { return file_; }

    // For device control: the newest `most` events, newest first (those still waiting for
    // the writer before those in the file), and the events and parameters dropped since this
    // process started, newest first, each {"time", "name", "parameter"?, "why"}.
    nlohmann::json recentEvents(std::size_t most) const;
    nlohmann::json droppedEvents() const;

  private:
    struct Event {
        std::chrono::system_clock::time_point time;
        std::string name;
        std::map<std::string, std::string> parameters;
    };
    void writeBatches();
    void dropped(std::chrono::system_clock::time_point time, std::string_view name,
                 const std::string *parameter, const std::string &why);

    std::filesystem::path file_;
    TaskQueue &queue_;
    std::function<std::chrono::system_clock::time_point()> now_;
    mutable std::mutex mutex_;
    // Held by the writer from taking a batch until it is in the file, and by a reader of the
    // recent events, which so never sees a batch in neither place nor in both. Before mutex_.
    mutable std::mutex fileMutex_;
    std::deque<nlohmann::json> dropped_; // newest last, at most kDroppedKept
    bool enabled_ = false;
    bool writing_ = false; // a write task is queued or running
    std::vector<Event> pending_;
    bool tailChecked_ = false; // writer only
};

// The events of a file written by JsonLinesAnalytics, in order; lines that do not parse as
// JSON objects (the torn last line after a crash) are skipped.
std::vector<nlohmann::json> read_analytics_events(const std::filesystem::path &file);

// The same, from the last `bytes` of the file only (its first, cut line skipped): the newest
// events of a file of any size.
std::vector<nlohmann::json> read_analytics_tail(const std::filesystem::path &file,
                                                std::size_t bytes);

} // namespace trel::platform
