// The frame timer over a clock the test moves: when each frame's wait returns, the deltas and
// the frames-per-second count a game reads, and the refresh rate the profile gives.
#include "framework/frame_timer.hpp"

#include <cmath>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/device/device.hpp"
#include "platform/device/system_info.hpp"
#include "support/test_support.hpp"

namespace trel::love {
namespace {

// Time moves only when the test says, or when a sleep ends: each sleep returns `late` after
// its time (a busy machine's wake-up), never before.
class FakeClock final : public Clock {
  public:
    double now() override { return now_; }
    void sleep_until(double when) override {
        sleeps.push_back(when);
        if (when > now_)
            now_ = when;
        now_ += late ? late(sleeps.size()) : 0.0;
    }
    void advance(double seconds) { now_ += seconds; }

    std::vector<double> sleeps;              // every time slept until, in order
    std::function<double(std::size_t)> late; // the n-th sleep's lateness (n from 1)

  private:
    double now_ = 1000.0;
};

// The stand-in's main loop, as the timer sees it: step, the frame's work, the wait.
struct Frames {
    std::vector<double> deltas;
    std::vector<double> starts; // time of each step
};
Frames run_frames(FakeClock &clock, FrameTimer &timer, int count,
                  const std::function<double(int)> &work) {
    Frames out;
    for (int i = 0; i < count; ++i) {
        out.starts.push_back(clock.now());
        out.deltas.push_back(timer.step());
        clock.advance(work(i));
        timer.wait_for_refresh();
    }
    return out;
}

TEST(FrameTimer, WaitsForEachRefreshOnAFixedGrid) {
    struct Case {
        double hz;
        double work; // seconds of each frame's work
        double late; // each wake-up's lateness
        bool jitter; // lateness varies from 0 to `late` instead
    } cases[] = {{60, 0.005, 0, false},     {60, 0.0, 0, false},
                 {60, 0.005, 0.002, false}, {120, 0.001, 0.0005, false},
                 {120, 0.006, 0.002, true}, {59.94, 0.01, 0.001, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.hz << " Hz, work " << c.work << ", late " << c.late
                                        << (c.jitter ? " (jitter)" : ""));
        FakeClock clock;
        const double origin = clock.now();
        if (c.late > 0)
            clock.late = [&](std::size_t n) {
                return c.jitter ? c.late * static_cast<double>((n * 7) % 5) / 4 : c.late;
            };
        FrameTimer timer(clock, c.hz);
        const int frames = 600;
        Frames got = run_frames(clock, timer, frames, [&](int) { return c.work; });
        const double period = 1.0 / c.hz;

        // Each wait is for the next refresh, counted from the origin: lateness never adds up.
        ASSERT_EQ(clock.sleeps.size(), static_cast<std::size_t>(frames));
        for (std::size_t k = 0; k < clock.sleeps.size(); ++k)
            ASSERT_NEAR(clock.sleeps[k], origin + static_cast<double>(k + 1) * period, 1e-9)
                << "wait " << k;
        // Frames start one period apart, give or take one wake-up's lateness.
        for (std::size_t k = 1; k < got.deltas.size(); ++k)
            ASSERT_NEAR(got.deltas[k], period, c.late + 1e-9) << "frame " << k;
        // Over 600 frames the loop took 600 periods (plus the last wake-up's lateness), not
        // 600 times a period and the work, as sleeping for a period after the work would.
        EXPECT_NEAR(clock.now() - origin, frames * period, c.late + 1e-9);
        EXPECT_EQ(timer.fps(), static_cast<int>(std::lround(c.hz)));
        EXPECT_DOUBLE_EQ(timer.delta(), got.deltas.back());
    }
}

TEST(FrameTimer, AFrameThatOutlastsItsRefreshWaitsForTheNext) {
    FakeClock clock;
    const double origin = clock.now();
    const double period = 1.0 / 60;
    FrameTimer timer(clock, 60);
    // Frame 10 works for one and a half periods: its refresh (11) has passed when it ends.
    Frames got =
        run_frames(clock, timer, 20, [&](int i) { return i == 10 ? 1.5 * period : 0.004; });
    ASSERT_EQ(clock.sleeps.size(), 20u);
    for (int k = 0; k < 20; ++k) {
        const int refresh = k < 10 ? k + 1 : k + 2; // refresh 11 is missed, never made up for
        EXPECT_NEAR(clock.sleeps[k], origin + refresh * period, 1e-9) << "wait " << k;
    }
    EXPECT_NEAR(got.deltas[11], 2 * period, 1e-9) << "the frame after the late one";
    EXPECT_NEAR(got.deltas[12], period, 1e-9) << "and then one refresh a frame again";
}

TEST(FrameTimer, CountsTheFramesThatCameInTheLastSecond) {
    struct Case {
        double hz;
        double work;
        int fps;
    } cases[] = {{60, 0.004, 60}, {120, 0.004, 120}, {60, 1.2 / 60, 30}, {120, 0.02, 40}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.hz << " Hz, work " << c.work);
        FakeClock clock;
        FrameTimer timer(clock, c.hz);
        EXPECT_EQ(timer.fps(), 0) << "no whole second yet";
        run_frames(clock, timer, static_cast<int>(c.hz) * 3, [&](int) { return c.work; });
        EXPECT_EQ(timer.fps(), c.fps);
    }
}

TEST(FrameTimer, WithoutARefreshRateFramesComeAsFastAsTheyAreMade) {
    for (double hz : {0.0, -60.0}) {
        FakeClock clock;
        FrameTimer timer(clock, hz);
        EXPECT_EQ(timer.refresh_hz(), 0);
        Frames got = run_frames(clock, timer, 50, [](int i) { return 0.001 * (i % 3 + 1); });
        EXPECT_TRUE(clock.sleeps.empty()) << hz;
        for (std::size_t k = 1; k < got.deltas.size(); ++k)
            EXPECT_NEAR(got.deltas[k], 0.001 * static_cast<double>((k - 1) % 3 + 1), 1e-12);
    }
}

TEST(FrameTimer, MonotonicClockSleepsUntilTheTimeGiven) {
    Clock &clock = monotonic_clock();
    const double start = clock.now();
    clock.sleep_until(start + 0.002);
    EXPECT_GE(clock.now(), start + 0.002);
    const double before = clock.now();
    clock.sleep_until(before - 1.0); // a time past: at once
    clock.sleep_until(0);
    EXPECT_GE(clock.now(), before);
}

TEST(DisplayRefreshRate, ReadFromTheProfile) {
    struct Case {
        const char *profile;
        double hz;
        bool wrong; // said as a problem of the profile
    } cases[] = {
        {R"({})", 60, false},
        {R"({"display": {}})", 60, false},
        {R"({"display": {"refresh_hz": null}})", 60, false},
        {R"({"display": {"refresh_hz": 120}})", 120, false},
        {R"({"display": {"refresh_hz": 59.94}})", 59.94, false},
        {R"({"display": {"refresh_hz": 0}})", 0, false},
        {R"({"display": {"refresh_hz": 1000}})", 1000, false},
        {R"({"display": {"refresh_hz": -1}})", 60, true},
        {R"({"display": {"refresh_hz": 1001}})", 60, true},
        {R"({"display": {"refresh_hz": "120"}})", 60, true},
        {R"({"display": {"refresh_hz": true}})", 60, true},
        {R"({"display": 120})", 60, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.profile);
        test::TempDir device;
        device.write("device.json", c.profile);
        test::LogCapture logs;
        std::string problem;
        EXPECT_EQ(platform::display_refresh_hz(platform::DeviceProfile(device.path()), &problem),
                  c.hz);
        EXPECT_EQ(problem.find("display") != std::string::npos, c.wrong) << problem;
        EXPECT_EQ(logs.text(), "") << "reading logs nothing: trel says it at start";
    }
}

TEST(DisplayRefreshRate, ANewDeviceFolderNamesTheDefault) {
    test::TempDir device;
    device.write("device.json", platform::default_profile_text());
    const platform::DeviceProfile profile(device.path());
    EXPECT_EQ(profile.json().at("display").at("refresh_hz"), 60);
    EXPECT_TRUE(profile.warnings().empty());
    EXPECT_EQ(platform::display_refresh_hz(profile), 60);
}

} // namespace
} // namespace trel::love
