#include "platform/clock/device_clock.hpp"

#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "platform/core/file_sync.hpp"
#include "platform/core/log.hpp"
#include "platform/device/device.hpp"
#include "platform/device/json_text.hpp"

namespace trel::platform {

namespace fs = std::filesystem;

namespace {

// clock_gettime is async-signal-safe, which the crash reporter needs.
double system_wall() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Holds for a rate from the file as well as for a new one; with the test for above 0 it keeps
// armCheck's division by the rate valid.
constexpr double kMaxRate = 1e6;

// Timers and a stopped clock's moves keep whole microseconds: at 2e9 seconds a double holds
// about a quarter of one, so 0.3 + 0.199 + 0.001 and 0.3 + 0.2 would otherwise miss each other.
double whole_us(double t) {
    return std::round(t * 1e6) / 1e6;
}
// So a timer due within the rounding of its time is due: one armed for now is not put off.
constexpr double kWithinRounding = 1e-6;

} // namespace

DeviceClock::DeviceClock(fs::path file, MainQueue *queue, Wall wall, std::string *problem)
    : file_(std::move(file)), queue_(queue), wall_(wall ? wall : system_wall) {
    finish_ = [this](std::chrono::steady_clock::time_point) {
        if (queue_)
            while (queue_->drain() > 0) {
            }
    };
    if (file_.empty())
        return;
    nlohmann::json kept;
    bool missing = false;
    if (!read_json_file(file_, kept, nullptr, false, &missing) && missing)
        return; // a new device: the wall clock
    auto number = [&](const char *key) -> std::optional<double> {
        if (!kept.is_object() || !kept.contains(key) || !kept[key].is_number())
            return std::nullopt;
        return kept[key].get<double>();
    };
    std::optional<double> offset = number("offset_s"), rate = number("rate"),
                          since = number("since");
    // A file of an earlier release has no "stopped": its clock runs.
    const bool stoppedShape = !kept.is_object() || !kept.contains("stopped") ||
                              kept["stopped"].is_boolean() || kept["stopped"].is_null();
    if (!offset || !rate || !since || !std::isfinite(*offset) || !std::isfinite(*since) ||
        !(*rate > 0 && *rate <= kMaxRate) || !stoppedShape) {
        if (problem)
            *problem = file_.string() + " is not a clock ({\"offset_s\", \"rate\", \"since\", "
                                        "\"stopped\"}); the device runs on the wall clock";
        return;
    }
    offset_ = *offset;
    rate_ = *rate;
    since_ = *since;
    stopped_ =
        kept.value("stopped", nlohmann::json(false)).is_boolean() && kept.value("stopped", false);
}

double DeviceClock::wallNow() const {
    return wall_();
}

double DeviceClock::now() const {
    if (stopped_.load(std::memory_order_relaxed))
        return whole_us(since_.load(std::memory_order_relaxed) +
                        offset_.load(std::memory_order_relaxed));
    double wall = wall_();
    double rate = rate_.load(std::memory_order_relaxed);
    return wall + offset_.load(std::memory_order_relaxed) +
           (rate == 1 ? 0 : (rate - 1) * (wall - since_.load(std::memory_order_relaxed)));
}

nlohmann::json DeviceClock::describe() const {
    double wall = wall_();
    double device = now();
    nlohmann::json out = {{"now", format_iso8601(device)},
                          {"wall", format_iso8601(wall)},
                          {"offset_s", std::round((device - wall) * 1000) / 1000},
                          {"rate", rate()},
                          {"stopped", stopped()}};
    std::lock_guard lock(mutex_);
    out["timers"] = timers_.size();
    if (!timers_.empty()) {
        const auto &[due, timer] = *timers_.begin();
        out["next_timer"] = {
            {"at", format_iso8601(due)}, {"owner", timer.owner}, {"what", timer.what}};
    }
    return out;
}

// Keeps the new reading durably: a power cut leaves the old or the new one.
bool DeviceClock::keep(double offset, double rate, double since, bool stopped, std::string *why) {
    if (file_.empty())
        return true;
    nlohmann::json kept = {
        {"offset_s", offset}, {"rate", rate}, {"since", since}, {"stopped", stopped}};
    std::string notKept;
    if (!write_file_durably(file_, kept.dump(2) + '\n', &notKept)) {
        if (why)
            *why = "could not keep the clock: " + notKept;
        return false;
    }
    return true;
}

// Keeps the new reading and takes it; the timers are checked against it at the next drain.
// Called with mutex_ held.
bool DeviceClock::apply(double offset, double rate, double since, bool stopped, std::string *why) {
    if (!keep(offset, rate, since, stopped, why))
        return false;
    offset_ = offset;
    rate_ = rate;
    since_ = since;
    stopped_ = stopped;
    armCheck();
    return true;
}

bool DeviceClock::advance(double seconds, std::string *why, std::vector<ClockTimer> *fired) {
    if (!(seconds > 0) || !std::isfinite(seconds)) {
        if (why)
            *why = "the clock only moves forward: give a positive duration";
        return false;
    }
    if (stopped() && queue_)
        return step_to(whole_us(now() + seconds), why, fired);
    std::lock_guard lock(mutex_);
    if (stopped_)
        return apply(whole_us(since_ + offset_ + seconds) - since_, rate_, since_, true, why);
    return apply(offset_ + seconds, rate_, since_, false, why);
}

bool DeviceClock::set(double deviceTime, bool backwards, std::string *why,
                      std::vector<ClockTimer> *fired) {
    if (!std::isfinite(deviceTime))
        return false;
    const double current = now();
    if (deviceTime < current && !backwards) {
        if (why)
            *why = "refused: " + format_iso8601(deviceTime) + " is before the device's now (" +
                   format_iso8601(current) + "); the clock never runs backwards while a game runs";
        return false;
    }
    if (stopped() && queue_ && deviceTime >= current)
        return step_to(whole_us(deviceTime), why, fired);
    std::lock_guard lock(mutex_);
    if (stopped_)
        return apply(whole_us(deviceTime) - since_, rate_, since_, true, why);
    double wall = wall_();
    return apply(deviceTime - wall, rate_, wall, false, why);
}

// The target is kept first, so a refusal changes nothing and a crash half-way leaves the clock
// where the advance was going (the timers are the pieces' to arm again at their start). Then
// each timer that falls due runs with the clock at its time, earliest first, and what it started
// is finished before the next; a timer a step arms for a time within the advance runs in its
// turn.
bool DeviceClock::step_to(double target, std::string *why, std::vector<ClockTimer> *fired) {
    if (stepping_) {
        if (why)
            *why = "refused: the clock is running the timers of another move; try again after it";
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        if (!keep(target - since_, rate_, since_, true, why))
            return false;
    }
    const auto until = std::chrono::steady_clock::now() + kStepWork;
    stepping_ = true;
    struct Done {
        bool &flag;
        ~Done() { flag = false; }
    } done{stepping_};
    for (;;) {
        Task task;
        {
            std::lock_guard lock(mutex_);
            if (timers_.empty() || timers_.begin()->first > target)
                break;
            auto first = timers_.begin();
            // A timer that was due already runs where the clock stands: it never goes back.
            const double at = std::max(first->first, whole_us(since_ + offset_));
            offset_ = at - since_;
            if (fired)
                fired->push_back({first->second.id, at, first->second.owner, first->second.what});
            task = std::move(first->second.task);
            timers_.erase(first);
        }
        if (task)
            task();
        if (finish_)
            finish_(until);
    }
    std::lock_guard lock(mutex_);
    offset_ = target - since_;
    armCheck();
    return true;
}

bool DeviceClock::setRate(double rate, std::string *why) {
    std::lock_guard lock(mutex_);
    if (!(rate > 0 && rate <= kMaxRate)) {
        if (why)
            *why = "the rate must be a number above 0 and at most 1000000";
        return false;
    }
    if (stopped_)
        return apply(offset_, rate, since_, true, why);
    double wall = wall_();
    return apply(now() - wall, rate, wall, false, why);
}

bool DeviceClock::reset(bool backwards, std::string *why) {
    std::lock_guard lock(mutex_);
    double wall = wall_();
    if (!backwards && now() > wall + 0.001) {
        if (why)
            *why = "refused: the device clock is ahead of the wall clock (" +
                   format_iso8601(now()) +
                   ") and never runs backwards while a game runs; reset it when no game runs";
        return false;
    }
    return apply(0, 1, wall, false, why);
}

bool DeviceClock::stop(std::string *why) {
    std::lock_guard lock(mutex_);
    if (stopped_)
        return true;
    // It stands at a whole microsecond, as timers are due at one.
    double wall = wall_();
    return apply(whole_us(now()) - wall, rate_, wall, true, why);
}

bool DeviceClock::run(std::string *why) {
    std::lock_guard lock(mutex_);
    if (!stopped_)
        return true;
    double wall = wall_();
    return apply(now() - wall, rate_, wall, false, why);
}

std::uint64_t DeviceClock::at(double when, Task task, std::string owner, std::string what) {
    std::lock_guard lock(mutex_);
    std::uint64_t id = nextId_++;
    timers_.emplace(whole_us(when), Timer{id, std::move(task), std::move(owner), std::move(what)});
    armCheck();
    return id;
}

std::uint64_t DeviceClock::after(double seconds, Task task, std::string owner, std::string what) {
    return at(now() + std::max(0.0, seconds), std::move(task), std::move(owner), std::move(what));
}

// The map is ordered by time, so the id is searched for from the start. An id that is unknown or
// has already run changes nothing. The queued check stays: if it finds nothing due, it arms itself
// for the next timer.
void DeviceClock::cancel(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    for (auto it = timers_.begin(); it != timers_.end(); ++it)
        if (it->second.id == id) {
            timers_.erase(it);
            return;
        }
}

std::size_t DeviceClock::armed() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
}

std::vector<ClockTimer> DeviceClock::timers(const std::string &owner) const {
    std::lock_guard lock(mutex_);
    std::vector<ClockTimer> out;
    for (const auto &[due, timer] : timers_)
        if (owner.empty() || timer.owner == owner)
            out.push_back({timer.id, due, timer.owner, timer.what});
    return out;
}

void DeviceClock::setFinish(Finish finish) {
    finish_ = std::move(finish);
}

// A check on the main queue when the earliest timer is due by the wall clock at the present
// rate; a jump of the clock asks for one at once. A stopped clock asks for one only for a
// timer it has reached. A check that finds nothing due arms again. Called with mutex_ held.
void DeviceClock::armCheck() {
    if (!queue_ || timers_.empty())
        return;
    const double ahead = timers_.begin()->first - now();
    if (stopped_ && ahead > kWithinRounding)
        return;
    double wait = ahead <= kWithinRounding ? 0.0 : ahead / rate_;
    auto ms = std::chrono::milliseconds(
        static_cast<std::int64_t>(std::ceil(std::min(wait, 86400.0) * 1000)));
    // Only the latest check counts: it was armed for the earliest timer.
    queue_->after(ms, [this, alive = std::weak_ptr<bool>(alive_), generation = ++checks_] {
        if (!alive.expired())
            check(generation);
    });
}

// Runs the timers due that were armed before the check began, earliest first; one a task arms
// waits for the next drain, as a task queued while the queue drains does. One at a time, so
// that a task may cancel a later one.
void DeviceClock::check(std::uint64_t generation) {
    std::uint64_t armedBefore;
    {
        std::lock_guard lock(mutex_);
        if (generation != checks_)
            return;
        armedBefore = nextId_;
    }
    for (;;) {
        Task task;
        {
            std::lock_guard lock(mutex_);
            const double reached = now() + kWithinRounding;
            auto it = timers_.begin();
            while (it != timers_.end() && it->first <= reached && it->second.id >= armedBefore)
                ++it;
            if (it == timers_.end() || it->first > reached)
                break;
            task = std::move(it->second.task);
            timers_.erase(it);
        }
        if (task)
            task();
    }
    std::lock_guard lock(mutex_);
    armCheck();
}

std::optional<double> parse_duration(const std::string &text) {
    if (text.empty())
        return std::nullopt;
    double total = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t digits = at;
        while (digits < text.size() &&
               ((text[digits] >= '0' && text[digits] <= '9') || text[digits] == '.'))
            ++digits;
        if (digits == at || digits == text.size())
            return std::nullopt; // no number, or a number without its unit
        // Digits and one dot only, read without the locale's decimal sign.
        std::string number = text.substr(at, digits - at);
        if (number.find('.') != number.rfind('.') || number == ".")
            return std::nullopt;
        double whole = 0, scale = 0;
        for (char c : number) {
            if (c == '.') {
                scale = 1;
                continue;
            }
            if (scale > 0) {
                scale /= 10;
                whole += (c - '0') * scale;
            } else {
                whole = whole * 10 + (c - '0');
            }
        }
        double unit;
        if (text.compare(digits, 2, "ms") == 0) {
            total += whole / 1000;
            at = digits + 2;
            continue;
        }
        switch (text[digits]) {
        case 's':
            unit = 1;
            break;
        case 'm':
            unit = 60;
            break;
        case 'h':
            unit = 3600;
            break;
        case 'd':
            unit = 86400;
            break;
        case 'w':
            unit = 7 * 86400;
            break;
        default:
            return std::nullopt;
        }
        total += whole * unit;
        at = digits + 1;
    }
    if (!(total > 0) || !std::isfinite(total))
        return std::nullopt;
    return total;
}

std::optional<double> parse_iso8601(const std::string &text) {
    auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
        if (at + n > text.size())
            return std::nullopt;
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return std::nullopt;
            v = v * 10 + (text[i] - '0');
        }
        return v;
    };
    std::optional<int> year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
    // The three digit groups are tested first: they prove at least ten characters, so text[4] and
    // text[7] exist.
    if (!year || !month || !day || text[4] != '-' || text[7] != '-')
        return std::nullopt;
    int hour = 0, minute = 0, second = 0;
    double fraction = 0;
    int zone = 0; // seconds east of UTC
    std::size_t at = 10;
    if (at < text.size()) {
        if (text[at] != 'T' && text[at] != 't' && text[at] != ' ')
            return std::nullopt;
        // Seconds are required, so "2027-01-31T09:30" does not parse. These groups reach index 18,
        // and `at` moves on to 19, just behind them.
        std::optional<int> h = digits(at + 1, 2), m = digits(at + 4, 2), s = digits(at + 7, 2);
        if (!h || !m || !s || text[at + 3] != ':' || text[at + 6] != ':')
            return std::nullopt;
        hour = *h;
        minute = *m;
        second = *s;
        at += 9;
        if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
            double scale = 1;
            std::size_t from = ++at;
            while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
                scale /= 10;
                fraction += (text[at] - '0') * scale;
                ++at;
            }
            if (at == from)
                return std::nullopt;
        }
        if (at < text.size()) {
            if ((text[at] == 'Z' || text[at] == 'z') && at + 1 == text.size()) {
                ++at;
            } else if (text[at] == '+' || text[at] == '-') {
                std::optional<int> zh = digits(at + 1, 2);
                std::optional<int> zm;
                // Both "+02:00" and "+0200" are read; "+02" alone is refused for want of minutes.
                std::size_t end = at + 3;
                if (end < text.size() && text[end] == ':')
                    zm = digits(end + 1, 2), end += 3;
                else
                    zm = digits(end, 2), end += 2;
                if (!zh || !zm || end != text.size() || *zh > 23 || *zm > 59)
                    return std::nullopt;
                zone = (text[at] == '+' ? 1 : -1) * (*zh * 3600 + *zm * 60);
                at = end;
            } else {
                return std::nullopt;
            }
        }
    }
    if (at != text.size() && text.size() != 10)
        return std::nullopt;
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || hour > 23 || minute > 59 ||
        second > 60)
        return std::nullopt;
    tm parts{};
    parts.tm_year = *year - 1900;
    parts.tm_mon = *month - 1;
    parts.tm_mday = *day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // timegm reads the fields as UTC whatever the process's time zone, and writes the normalised
    // fields back into `parts` for the test below.
    time_t seconds = timegm(&parts);
    // timegm normalises 31 February into March: such a date does not parse.
    if (parts.tm_mday != *day || parts.tm_mon != *month - 1)
        return std::nullopt;
    // A zone east of UTC is ahead of it, so it is subtracted: 09:30 at +02:00 is 07:30 UTC.
    return static_cast<double>(seconds) + fraction - zone;
}

std::string format_iso8601(double unixTime) {
    // Rounding down keeps the fraction positive before 1970 too: -0.25 becomes second -1 and 750
    // milliseconds.
    double whole = std::floor(unixTime);
    auto millis = static_cast<int>(std::round((unixTime - whole) * 1000));
    // A fraction such as .9996 rounds to 1000, which would print four digits, so it carries into
    // the next second.
    if (millis == 1000) {
        whole += 1;
        millis = 0;
    }
    time_t seconds = static_cast<time_t>(whole);
    tm parts{};
    gmtime_r(&seconds, &parts);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  millis);
    return text;
}

std::optional<bool> clock_stopped_in(const DeviceProfile &profile, std::string *problem) {
    const nlohmann::json &section = profile.section("clock");
    auto it = section.find("stopped");
    if (it == section.end() || it->is_null())
        return std::nullopt;
    if (!it->is_boolean()) {
        if (problem)
            *problem = "clock.stopped must be true, false or null; the clock is as clock.json "
                       "keeps it";
        return std::nullopt;
    }
    return it->get<bool>();
}

void check_clock_profile(const DeviceProfile &profile, std::vector<std::string> &problems) {
    std::string problem;
    (void)clock_stopped_in(profile, &problem);
    if (!problem.empty())
        problems.push_back(std::move(problem));
}

void start_device_clock() {
    // A bad value is said at start (check_clock_profile).
    std::optional<bool> stopped = clock_stopped_in(device_profile(), nullptr);
    if (!stopped)
        return;
    std::string why;
    if (!(*stopped ? device_clock().stop(&why) : device_clock().run(&why)))
        log_plain("clock: %s", why.c_str());
}

DeviceClock &device_clock() {
    // Made by the first caller and never deleted, so the reference stays valid while the process
    // exits.
    static DeviceClock *clock = [] {
        std::string problem;
        // Where the folder is, without making it: trel has made it at start; a process with no
        // device (a unit test of a piece) runs on the wall clock.
        auto made = new DeviceClock(default_device_folder() / "clock.json", &main_queue(), nullptr,
                                    &problem);
        if (!problem.empty())
            log_plain("clock: %s", problem.c_str());
        return made;
    }();
    return *clock;
}

} // namespace trel::platform
