// The device's clock: what every sandbox piece reads for "now" (transaction and renewal dates,
// fetch intervals, review-prompt dates, report times, cloud change times). It is the wall
// clock moved by an offset and run at a rate, both kept in <device>/clock.json so they
// survive restarts:
//
//   device now = wall + offset_s + (rate - 1) * (wall - since)
//
// A tester moves it through device control (`trelctl clock ...`). While a game runs it never
// goes back: advancing and setting it later are fine, setting it earlier is refused. Timers
// armed on it (a renewal, an ad load) fire on the main queue when the device clock reaches
// their time, also when it jumps there. Log lines keep the wall clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/core/dispatch.hpp"

namespace trel::platform {

class DeviceClock {
  public:
    // Unix seconds of the wall clock; tests pass their own.
    using Wall = double (*)();

    // Reads `file` when it is there (empty: the clock is kept nowhere). A file that does not
    // parse is one line in `*problem` and the wall clock. Timers run on `queue` (null: none).
    DeviceClock(std::filesystem::path file, MainQueue *queue, Wall wall = nullptr,
                std::string *problem = nullptr);
    DeviceClock(const DeviceClock &) = delete;
    DeviceClock &operator=(const DeviceClock &) = delete;

    // The device's now, in Unix seconds. Async-signal-safe with the default wall clock.
    double now() const;
    double wallNow() const;
    double offset() const { return offset_.load(std::memory_order_relaxed); }
    double rate() const { return rate_.load(std::memory_order_relaxed); }

    // {"now", "wall" (ISO 8601 texts), "offset_s", "rate"}.
    nlohmann::json describe() const;

    // Each returns false with one line in `*why` and changes nothing when refused.
    // Moves the clock forward by `seconds` (> 0).
    bool advance(double seconds, std::string *why);
    // Sets the device's now; earlier than now only with `backwards` (no game runs).
    bool set(double deviceTime, bool backwards, std::string *why);
    // The rate at which the device clock runs against the wall clock (> 0, at most 1e6).
    bool setRate(double rate, std::string *why);
    // Back to the wall clock at rate 1; refused without `backwards` when that would go back.
    bool reset(bool backwards, std::string *why);

    // Runs `task` on the main queue once the device clock has reached `when` (at once when it
    // has). Returns an id for cancel().
    std::uint64_t at(double when, Task task);
    void cancel(std::uint64_t id);
    // Timers armed and not yet run.
    std::size_t armed() const;

  private:
    bool apply(double offset, double rate, double since, std::string *why);
    void armCheck();
    void check(std::uint64_t generation);

    std::filesystem::path file_;
    MainQueue *queue_;
    Wall wall_;
    std::atomic<double> offset_{0};
    std::atomic<double> rate_{1};
    std::atomic<double> since_{0};
    mutable std::mutex mutex_; // changes, and the timers
    struct Timer {
        std::uint64_t id;
        Task task;
    };
    std::multimap<double, Timer> timers_;
    std::uint64_t nextId_ = 1;
    std::uint64_t checks_ = 0;
    // Checks still queued when the clock goes (in tests) find it gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Parses a duration such as "90s", "12h", "30d", "1w", "1d12h" (units s, m, h, d, w); nothing
// for a text that does not parse or is not positive.
std::optional<double> parse_duration(const std::string &text);
// Parses an ISO 8601 time ("2027-01-31T09:30:00Z", "...+02:00", "...T09:30:00.5Z", or a date
// "2027-01-31" for its midnight UTC) into Unix seconds. A time without a zone is UTC.
std::optional<double> parse_iso8601(const std::string &text);
// "2027-01-31T09:30:00.000Z".
std::string format_iso8601(double unixTime);

// The device's clock (<device folder>/clock.json), made once, timers on the main queue.
DeviceClock &device_clock();

} // namespace trel::platform
