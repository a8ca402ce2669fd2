#include "framework/frame_timer.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>

namespace trel::love {

namespace {

class MonotonicClock final : public Clock {
  public:
    double now() override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }

    // An absolute deadline: a sleep cut short by a signal goes on to the same time, and the
    // time spent getting here does not add to it.
    void sleep_until(double when) override {
        if (!(when > 0))
            return;
        timespec ts{};
        const double whole = std::floor(std::min(when, 1e15));
        ts.tv_sec = static_cast<time_t>(whole);
        ts.tv_nsec = std::clamp(static_cast<long>((when - whole) * 1e9), 0L, 999999999L);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
    }
};

} // namespace

Clock &monotonic_clock() {
    static auto *clock = new MonotonicClock; // never destroyed: a frame may wait at exit
    return *clock;
}

FrameTimer::FrameTimer(Clock &clock, double refresh_hz)
    : clock_(clock), refreshHz_(refresh_hz > 0 ? refresh_hz : 0),
      period_(refresh_hz > 0 ? 1.0 / refresh_hz : 0) {
    origin_ = last_ = fpsSince_ = clock_.now();
}

double FrameTimer::step() {
    const double t = clock_.now();
    delta_ = t - last_;
    last_ = t;
    ++framesSince_;
    if (t - fpsSince_ >= 1.0) {
        fps_ = static_cast<int>(std::lround(framesSince_ / (t - fpsSince_)));
        fpsSince_ = t;
        framesSince_ = 0;
    }
    return delta_;
}

void FrameTimer::wait_for_refresh() {
    if (period_ <= 0)
        return;
    const double elapsed = (clock_.now() - origin_) / period_;
    // The first refresh not before now, counted from the origin rather than by adding periods,
    // so no rounding piles up.
    const auto due = elapsed > 0 ? static_cast<std::int64_t>(std::ceil(elapsed)) : 0;
    refresh_ = std::max(refresh_ + 1, due);
    clock_.sleep_until(origin_ + static_cast<double>(refresh_) * period_);
}

} // namespace trel::love
