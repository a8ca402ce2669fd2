// love.timer's arithmetic and the display's refresh, over a clock that tests replace: the
// delta and frames-per-second count of step(), and the wait for the next refresh that a
// present with vsync makes.
#pragma once

#include <cstdint>

namespace trel::love {

// Seconds on a monotonic clock, and a sleep until a time on it.
class Clock {
  public:
    virtual ~Clock() = default;
    virtual double now() = 0;
    // Returns at `when` or later (never earlier); at once for a time already past.
    virtual void sleep_until(double when) = 0;
};

// CLOCK_MONOTONIC, the clock other processes see too (the start-up benchmark relies on it).
Clock &monotonic_clock();

// The display refreshes at fixed times, origin + k / refresh_hz for k = 1, 2, ... from the
// timer's making, so the pace never drifts however late each wait returns. A refresh rate of 0
// is no display to wait for: frames come as fast as the game makes them.
class FrameTimer {
  public:
    FrameTimer(Clock &clock, double refresh_hz);

    // The start of a frame: the seconds since the previous step (or since the timer was made)
    // become the delta; the frames-per-second count is renewed once a second.
    double step();
    double delta() const { return delta_; }
    int fps() const { return fps_; }
    double now() { return clock_.now(); }

    // The end of a frame: returns at the display's next refresh, the first one not before
    // now that is after the last one waited for. A frame whose work outlasted its refresh
    // waits for the one after, as a display does: late frames are not made up for.
    void wait_for_refresh();
    double refresh_hz() const { return refreshHz_; }

  private:
    Clock &clock_;
    double refreshHz_;
    double period_;
    double origin_;
    std::int64_t refresh_ = 0; // index of the last refresh waited for

    double last_;         // time of the last step
    double delta_ = 0;    // seconds between the last two steps
    double fpsSince_;     // start of the current one-second window
    int framesSince_ = 0; // steps in that window
    int fps_ = 0;         // steps counted in the last whole window
};

} // namespace trel::love
