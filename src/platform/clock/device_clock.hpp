// The device's clock: what every sandbox piece reads for "now" (transaction and renewal dates,
// fetch intervals, review-prompt dates, report times, cloud change times) and what every delay
// the sandbox makes runs on (a screen's answer, an ad's load, a renewal). It is the wall clock
// moved by an offset and run at a rate, or stopped, all kept in <device>/clock.json so they
// survive restarts:
//
//   running: device now = wall + offset_s + (rate - 1) * (wall - since)
//   stopped: device now = since + offset_s           (it moves only by advance and set)
//
// A tester moves it through device control (`trelctl clock ...`). While a game runs it never
// goes back: advancing and setting it later are fine, setting it earlier is refused. Log lines
// keep the wall clock.
//
// Timers. A piece arms a timer with at() or after(), naming itself and what the timer stands
// for; the task runs on the main queue once the device clock has reached its time:
//   - running clock: at the first drain after that time by the wall clock at the clock's
//     rate, or at once when the clock jumps past it;
//   - stopped clock: never by the wall clock. advance() and set() run what falls due, in order
//     of due time, with the clock standing at each timer's time while it runs, and each run to
//     completion (see setFinish) before the next; then the clock stands at the target. A timer
//     armed for a time already reached runs at the next drain.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/dispatch.hpp"

namespace trel::platform {

// A timer armed on the clock, as settle and the clock's state show it.
struct ClockTimer {
    std::uint64_t id = 0;
    double due = 0;    // device time, Unix seconds
    std::string owner; // the piece that armed it: "store", "ads"
    std::string what;  // what it stands for: "the load of a rewarded ad"
};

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
    bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

    // {"now", "wall" (ISO 8601 texts), "offset_s", "rate", "stopped", "timers" (how many are
    // armed), "next_timer" ({"at", "owner", "what"}) when one is}.
    nlohmann::json describe() const;

    // Each returns false with one line in `*why` and changes nothing when refused. With the
    // clock stopped and a queue, advance() and set() run the timers that fall due (see above)
    // and must be called on the main thread; `fired`, when given, gets each timer run.
    // Moves the clock forward by `seconds` (> 0).
    bool advance(double seconds, std::string *why, std::vector<ClockTimer> *fired = nullptr);
    // Sets the device's now; earlier than now only with `backwards` (no game runs).
    bool set(double deviceTime, bool backwards, std::string *why,
             std::vector<ClockTimer> *fired = nullptr);
    // The rate at which the device clock runs against the wall clock (> 0, at most 1e6). A
    // stopped clock keeps it for when it runs again.
    bool setRate(double rate, std::string *why);
    // Back to the wall clock at rate 1, running; refused without `backwards` when that would
    // go back.
    bool reset(bool backwards, std::string *why);
    // Stops the clock where it stands; run() lets it run again from there at its rate. Either
    // is carried out (and answers true) when the clock is that way already.
    bool stop(std::string *why);
    bool run(std::string *why);

    // Runs `task` on the main queue once the device clock has reached `when` (device Unix
    // seconds). `owner` is the piece that arms it (its registered name) and `what` what the
    // timer stands for, both for settle's answers. Any thread. Returns an id for cancel().
    std::uint64_t at(double when, Task task, std::string owner = {}, std::string what = {});
    // The same, `seconds` of device time from now.
    std::uint64_t after(double seconds, Task task, std::string owner = {}, std::string what = {});
    // Forgets a timer that has not run; nothing for one that ran or is unknown. Any thread.
    void cancel(std::uint64_t id);
    // Timers armed and not yet run.
    std::size_t armed() const;
    // Those timers, earliest first; with `owner`, only that piece's.
    std::vector<ClockTimer> timers(const std::string &owner = {}) const;

    // What a stopped clock's advance runs after each timer until the work the timer started is
    // done, or `until` (the same for every step of one advance, kStepWork after its start)
    // has passed: by default the queue drained until it has nothing ready. The device's own
    // (trel's) also waits for the work its pieces have in flight on other threads.
    using Finish = std::function<void(std::chrono::steady_clock::time_point until)>;
    void setFinish(Finish finish);
    // How long one advance waits in all for work in flight on other threads (a real server's
    // answer) before it goes on without it; below device control's answer time-out.
    static constexpr std::chrono::seconds kStepWork{5};

  private:
    struct Timer {
        std::uint64_t id;
        Task task;
        std::string owner;
        std::string what;
    };
    // The reading kept in the clock file, then taken; false with `*why` when it cannot be kept.
    bool keep(double offset, double rate, double since, bool stopped, std::string *why);
    bool apply(double offset, double rate, double since, bool stopped, std::string *why);
    // A stopped clock moved forward to `target`, through the timers that fall due.
    bool step_to(double target, std::string *why, std::vector<ClockTimer> *fired);
    void armCheck();
    void check(std::uint64_t generation);

    std::filesystem::path file_;
    MainQueue *queue_;
    Wall wall_;
    std::atomic<double> offset_{0};
    std::atomic<double> rate_{1};
    std::atomic<double> since_{0};
    std::atomic<bool> stopped_{false};
    mutable std::mutex mutex_; // changes, and the timers
    std::multimap<double, Timer> timers_;
    std::uint64_t nextId_ = 1;
    std::uint64_t checks_ = 0;
    bool stepping_ = false; // main thread: an advance is running its timers
    Finish finish_;
    // Checks still queued when the clock goes (in tests) find it gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Parses a duration such as "250ms", "90s", "12h", "30d", "1w", "1d12h" (units ms, s, m, h, d,
// w); nothing for a text that does not parse or is not positive.
std::optional<double> parse_duration(const std::string &text);
// Parses an ISO 8601 time ("2027-01-31T09:30:00Z", "...+02:00", "...T09:30:00.5Z", or a date
// "2027-01-31" for its midnight UTC) into Unix seconds. A time without a zone is UTC.
std::optional<double> parse_iso8601(const std::string &text);
// "2027-01-31T09:30:00.000Z".
std::string format_iso8601(double unixTime);

// The device's clock (<device folder>/clock.json), made once, timers on the main queue.
DeviceClock &device_clock();

class DeviceProfile;
// The profile's clock.stopped: true stopped, false running, nothing (null or absent, or a value
// that cannot be used, said in `*problem`) as clock.json keeps it.
std::optional<bool> clock_stopped_in(const DeviceProfile &profile, std::string *problem);
// The clock piece's PROFILE_CHECK.
void check_clock_profile(const DeviceProfile &profile, std::vector<std::string> &problems);

// The clock's step as trel starts: the profile's clock.stopped put in force.
void start_device_clock();

} // namespace trel::platform
