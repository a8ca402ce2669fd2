/*
 * Checks the device clock against a wall clock that the tests move by hand, so nothing here waits
 * for real time. A fixture case builds a DeviceClock on a file in a temporary folder, moves the
 * wall time or the clock itself, and compares now(). A second DeviceClock on the same file stands
 * for a restart: what it reports must have come from that file. Cases with timers also pass a
 * MainQueue, which they drain themselves on a running clock, while a stopped clock's advance runs
 * the due work before it returns. The remaining cases cover the text forms of durations and times,
 * and the verb that drives the clock from words.
 */
#include "platform/clock/device_clock.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock/clock_verbs.hpp"
#include "platform/control/verbs.hpp"
#include "support/test_support.hpp"

namespace trel::platform {
namespace {

namespace fs = std::filesystem;

// The wall clock the tests move by hand.
double g_wall = 1'800'000'000;
// Handed to the clocks as their time source. It reads the global at the moment of the call, so a
// test that raises g_wall sees the effect at the next now() without telling the clock.
double test_wall() {
    return g_wall;
}

class DeviceClockTest : public ::testing::Test {
  protected:
    // g_wall outlives each test, and several tests add to it or replace it, so it is put back
    // here; otherwise the start time would depend on which tests ran before.
    void SetUp() override { g_wall = 1'800'000'000; }
    test::TempDir dir_;
    // The same path on each call, which is what lets a second clock in a test pick up the first
    // one's state.
    fs::path file() const { return dir_.path() / "clock.json"; }
};

TEST_F(DeviceClockTest, ANewDeviceRunsOnTheWallClockAndAnAdvanceSurvivesARestart) {
    {
        // The inner scope ends this clock before the second one opens the file.
        DeviceClock clock(file(), nullptr, test_wall);
        EXPECT_DOUBLE_EQ(clock.now(), g_wall);
        std::string why;
        ASSERT_TRUE(clock.advance(*parse_duration("30d"), &why)) << why;
        EXPECT_DOUBLE_EQ(clock.now(), g_wall + 30 * 86400);
    }
    // Ten wall seconds pass between the two clocks, and the expected value below uses the new
    // g_wall. So what survives is the distance from the wall clock, 30 * 86400 = 2592000 s, and
    // not the time the first clock last showed.
    g_wall += 10;
    DeviceClock again(file(), nullptr, test_wall);
    EXPECT_DOUBLE_EQ(again.now(), g_wall + 30 * 86400);
}

TEST_F(DeviceClockTest, ARateRunsTheClockFasterFromWhereItStands) {
    DeviceClock clock(file(), nullptr, test_wall);
    std::string why;
    ASSERT_TRUE(clock.advance(100, &why));
    double before = clock.now();
    // A new rate applies from this moment on. The 100 s already gained must be kept as they are,
    // so now() may not jump when the rate changes.
    ASSERT_TRUE(clock.setRate(60, &why)) << why;
    EXPECT_DOUBLE_EQ(clock.now(), before);
    // Two wall seconds at rate 60 are 120 device seconds.
    g_wall += 2;
    EXPECT_DOUBLE_EQ(clock.now(), before + 120);
    // The first clock is still alive here, so the new rate must already be in the file; a save
    // left to the destructor would fail this check.
    DeviceClock again(file(), nullptr, test_wall);
    EXPECT_DOUBLE_EQ(again.now(), before + 120);
}

TEST_F(DeviceClockTest, ItNeverRunsBackwardsWhileAGameRuns) {
    DeviceClock clock(file(), nullptr, test_wall);
    std::string why;
    ASSERT_TRUE(clock.advance(3600, &why));
    double now = clock.now();
    // The second argument says whether going back is allowed: false while a game runs, true when
    // none does.
    EXPECT_FALSE(clock.set(now - 60, false, &why));
    EXPECT_NE(why.find("never runs backwards"), std::string::npos) << why;
    // A reset would go back to the wall clock, 3600 s earlier, so it is refused for the same
    // reason as the set above.
    EXPECT_FALSE(clock.reset(false, &why));
    // A step of zero and a rate of zero are refused as well; standing still is what stop() is for.
    EXPECT_FALSE(clock.advance(0, &why));
    EXPECT_FALSE(clock.setRate(0, &why));
    EXPECT_DOUBLE_EQ(clock.now(), now);
    // Later is fine; with no game running, earlier and a reset are too.
    EXPECT_TRUE(clock.set(now + 86400, false, &why));
    EXPECT_DOUBLE_EQ(clock.now(), now + 86400);
    EXPECT_TRUE(clock.set(now - 60, true, &why));
    EXPECT_DOUBLE_EQ(clock.now(), now - 60);
    EXPECT_TRUE(clock.reset(true, &why));
    EXPECT_DOUBLE_EQ(clock.now(), g_wall);
}

TEST_F(DeviceClockTest, AFileThatIsNotAClockIsTheWallClockWithOneProblem) {
    // The offset is text where a number belongs. The stream is a temporary, closed at the end of
    // the statement, so the bytes are in the file before the clock reads it.
    std::ofstream(file()) << R"({"offset_s": "soon"})";
    std::string problem;
    DeviceClock clock(file(), nullptr, test_wall, &problem);
    // Nothing of the unusable file is taken over, and the constructor reports through the string
    // instead of throwing.
    EXPECT_DOUBLE_EQ(clock.now(), g_wall);
    EXPECT_NE(problem.find("not a clock"), std::string::npos);
}

TEST_F(DeviceClockTest, TimersFireAtTheirDeviceTimeAlsoWhenTheClockJumps) {
    MainQueue queue;
    DeviceClock clock(file(), &queue, test_wall);
    std::vector<std::string> fired;
    double start = clock.now();
    // Armed out of order on purpose, the day before the hour, so that the order seen later can
    // only come from the due times.
    clock.at(start + 86400, [&] { fired.push_back("day"); });
    clock.at(start + 3600, [&] { fired.push_back("hour"); });
    std::uint64_t week = clock.at(start + 7 * 86400, [&] { fired.push_back("week"); });
    // Due one second before the clock's present time: it runs at the first drain, without any move
    // of the clock.
    clock.at(start - 1, [&] { fired.push_back("past"); });
    queue.drain();
    EXPECT_EQ(fired, std::vector<std::string>{"past"});
    std::string why;
    // Two days pass the timers at 1 hour and 1 day in a single jump, but not the one at 7 days.
    ASSERT_TRUE(clock.advance(2 * 86400, &why));
    queue.drain();
    EXPECT_EQ(fired, (std::vector<std::string>{"past", "hour", "day"}));
    // The next advance brings the clock to day 32, well past day 7, so a timer that was still
    // armed would show up as a fourth entry.
    clock.cancel(week);
    ASSERT_TRUE(clock.advance(30 * 86400, &why));
    queue.drain();
    EXPECT_EQ(fired.size(), 3u);
    EXPECT_EQ(clock.armed(), 0u);
}

TEST_F(DeviceClockTest, AStoppedClockStandsStillMovesOnlyWhenToldAndStaysStoppedOverARestart) {
    std::string why;
    double held = 0;
    {
        DeviceClock clock(file(), nullptr, test_wall);
        ASSERT_TRUE(clock.advance(60, &why)) << why;
        ASSERT_TRUE(clock.setRate(2, &why)) << why;
        ASSERT_TRUE(clock.stop(&why)) << why;
        EXPECT_TRUE(clock.stopped());
        held = clock.now();
        g_wall += 500;
        EXPECT_DOUBLE_EQ(clock.now(), held) << "the wall clock moved, the device's did not";
        // The rate is 2 here, yet the clock moves by 30 and not 60: an advance counts in device
        // seconds and is not multiplied by the rate.
        ASSERT_TRUE(clock.advance(30, &why)) << why;
        EXPECT_DOUBLE_EQ(clock.now(), held + 30);
        ASSERT_TRUE(clock.set(held + 3600, false, &why)) << why;
        EXPECT_DOUBLE_EQ(clock.now(), held + 3600);
        // The clock now stands at held + 3600, so held is an hour back. Being stopped does not
        // lift the rule.
        EXPECT_FALSE(clock.set(held, false, &why)) << "never backwards while a game runs";
        ASSERT_TRUE(clock.stop(&why)) << "stopping a stopped clock is no error";
        EXPECT_EQ(clock.describe()["stopped"], true);
    }
    g_wall += 1000;
    DeviceClock again(file(), nullptr, test_wall);
    EXPECT_TRUE(again.stopped());
    EXPECT_DOUBLE_EQ(again.now(), held + 3600);
    // Run: from where it stands, at the rate it kept.
    ASSERT_TRUE(again.run(&why)) << why;
    EXPECT_FALSE(again.stopped());
    g_wall += 10;
    EXPECT_DOUBLE_EQ(again.now(), held + 3600 + 20);
    // A reset also ends the stop; otherwise the clock would stay frozen at the wall time of the
    // reset.
    ASSERT_TRUE(again.reset(true, &why));
    EXPECT_FALSE(again.stopped());
    EXPECT_DOUBLE_EQ(again.now(), g_wall);
}

TEST_F(DeviceClockTest, AFileOfAnEarlierReleaseWithoutStoppedRuns) {
    // The file has no "stopped" key, and a missing key must read as running, with the offset of
    // 100 s still honoured.
    std::ofstream(file()) << R"({"offset_s": 100, "rate": 1, "since": 0})";
    DeviceClock clock(file(), nullptr, test_wall);
    EXPECT_FALSE(clock.stopped());
    EXPECT_DOUBLE_EQ(clock.now(), g_wall + 100);
}

// A stopped clock's advance as a discrete-event simulation: what falls due runs in order of due
// time, the clock standing at each timer's time, and what a timer starts on the main queue
// runs before the next timer.
TEST_F(DeviceClockTest, AStoppedClocksAdvanceRunsWhatFallsDueInOrderEachToCompletion) {
    MainQueue queue;
    DeviceClock clock(file(), &queue, test_wall);
    std::string why;
    ASSERT_TRUE(clock.stop(&why));
    const double start = clock.now();
    std::vector<std::pair<std::string, double>> seen;
    // Reads the clock inside the callback, so each entry shows what time the device had while that
    // piece of work ran, not when it was armed.
    auto note = [&](std::string what) { seen.emplace_back(std::move(what), clock.now() - start); };
    clock.after(
        1, [&] { note("one"); }, "test", "one second");
    clock.after(
        3, [&] { note("three"); }, "test", "three seconds");
    clock.after(
        0.5,
        [&] {
            note("half");
            // Work the timer starts: on the main queue, and a timer within the same advance.
            queue.async([&] {
                note("half's work");
                queue.async([&] { note("half's work's work"); });
            });
            // Armed while the advance is under way and the clock stands at 0.5, so it is due at
            // 0.75. It must run before "one" at 1, although that was armed earlier; a list of due
            // timers taken once at the start of the advance would miss it.
            clock.after(
                0.25, [&] { note("three quarters"); }, "test", "armed by half");
        },
        "test", "half a second");
    g_wall += 100; // the wall clock runs nothing of a stopped clock
    queue.drain();
    // On a running clock, 100 wall seconds would have passed all three due times.
    EXPECT_TRUE(seen.empty());

    std::vector<ClockTimer> fired;
    ASSERT_TRUE(clock.advance(2, &why, &fired)) << why;
    // The times are compared exactly. That holds because 0.5, 0.75 and 1 are binary fractions,
    // which a double near 1.8e9 adds and subtracts without rounding.
    const std::vector<std::pair<std::string, double>> expected = {{"half", 0.5},
                                                                  {"half's work", 0.5},
                                                                  {"half's work's work", 0.5},
                                                                  {"three quarters", 0.75},
                                                                  {"one", 1}};
    EXPECT_EQ(seen, expected);
    // Three timers ran but five entries were noted: work put on the main queue is not a timer and
    // is not reported.
    ASSERT_EQ(fired.size(), 3u);
    EXPECT_EQ(fired[0].what, "half a second");
    EXPECT_EQ(fired[1].what, "armed by half");
    EXPECT_EQ(fired[2].owner, "test");
    EXPECT_DOUBLE_EQ(clock.now(), start + 2) << "the clock ends at the target";
    ASSERT_EQ(clock.timers().size(), 1u);
    EXPECT_EQ(clock.timers()[0].what, "three seconds");
    EXPECT_TRUE(clock.timers("other").empty());

    // A timer for a time the clock has reached runs at the next drain, without a move.
    clock.after(
        0, [&] { note("now"); }, "test", "now");
    queue.drain();
    EXPECT_EQ(seen.back(), (std::pair<std::string, double>{"now", 2}));
    // A set forward runs them the same way.
    ASSERT_TRUE(clock.set(start + 10, false, &why, &fired)) << why;
    // No drain comes before this check, so the set itself ran the timer, with the clock at 3 and
    // not yet at its target of 10.
    EXPECT_EQ(seen.back(), (std::pair<std::string, double>{"three", 3}));
    EXPECT_EQ(clock.armed(), 0u);
}

// At 2e9 seconds a double cannot tell 0.3 + 0.199 + 0.001 from 0.3 + 0.2 reliably; timers
// and a stopped clock's moves keep whole microseconds, so steps that add up meet the timer.
TEST_F(DeviceClockTest, StepsThatAddUpToATimersTimeReachIt) {
    MainQueue queue;
    // More digits than a double can hold here: near 1.9e9 its neighbouring values lie about 0.24
    // microseconds apart, so sums of small steps can miss by a rounding.
    g_wall = 1'893'456'000.123456789;
    DeviceClock clock(file(), &queue, test_wall);
    std::string why;
    ASSERT_TRUE(clock.stop(&why));
    ASSERT_TRUE(clock.advance(0.3, &why));
    bool ran = false;
    // Due at 0.3 + 0.2 = 0.5 s after the stop. The advance to 0.499 must leave it waiting, and the
    // last millisecond must reach it.
    clock.after(0.2, [&] { ran = true; });
    ASSERT_TRUE(clock.advance(0.199, &why));
    EXPECT_FALSE(ran);
    ASSERT_TRUE(clock.advance(0.001, &why));
    EXPECT_TRUE(ran);
    DeviceClock again(file(), nullptr, test_wall);
    // EXPECT_EQ rather than EXPECT_DOUBLE_EQ: the time read back from the file must be the same
    // double, with no tolerance.
    EXPECT_EQ(again.now(), clock.now()) << "the same instant after a restart";
}

TEST_F(DeviceClockTest, AnAdvanceInsideAnAdvanceIsRefusedAndTheFirstGoesOn) {
    MainQueue queue;
    DeviceClock clock(file(), &queue, test_wall);
    std::string why, inner;
    ASSERT_TRUE(clock.stop(&why));
    const double start = clock.now();
    bool refused = false;
    clock.after(
        1, [&] { refused = !clock.advance(60, &inner); }, "test", "nested");
    ASSERT_TRUE(clock.advance(5, &why)) << why;
    EXPECT_TRUE(refused);
    EXPECT_NE(inner.find("refused"), std::string::npos) << inner;
    EXPECT_DOUBLE_EQ(clock.now(), start + 5);
}

TEST_F(DeviceClockTest, AStoppedClocksAdvanceWaitsForTheFinishItIsGivenAfterEachTimer) {
    MainQueue queue;
    DeviceClock clock(file(), &queue, test_wall);
    std::string why;
    ASSERT_TRUE(clock.stop(&why));
    std::vector<std::string> order;
    std::chrono::steady_clock::time_point first{};
    clock.setFinish([&](std::chrono::steady_clock::time_point until) {
        order.push_back("finished");
        // A default time_point marks that no call has come yet. The first limit is kept and later
        // calls must bring the same one, so the timers of one advance share a single limit instead
        // of getting a fresh one each.
        if (first == std::chrono::steady_clock::time_point{})
            first = until;
        EXPECT_EQ(until, first) << "one time limit for the whole advance";
    });
    clock.after(1, [&] { order.push_back("a"); });
    clock.after(2, [&] { order.push_back("b"); });
    ASSERT_TRUE(clock.advance(3, &why));
    EXPECT_EQ(order, (std::vector<std::string>{"a", "finished", "b", "finished"}));
}

TEST(ClockTexts, DurationsParseAndBadOnesDoNot) {
    struct Case {
        const char *text;
        // Zero can stand for a refusal because "0s" and "0ms" are refused themselves. Units add
        // up, as in 1d12h = 86400 + 43200 = 129600, and "ms" must be taken whole, not as minutes
        // followed by a stray letter.
        double seconds; // 0: does not parse
    } cases[] = {{"90s", 90},      {"15m", 900},      {"12h", 43200}, {"30d", 2592000},
                 {"1w", 604800},   {"1d12h", 129600}, {"1.5h", 5400}, {"", 0},
                 {"12", 0},        {"h", 0},          {"-5s", 0},     {"0s", 0},
                 {"12y", 0},       {"1..5h", 0},      {"3 d", 0},     {"250ms", 0.25},
                 {"1s500ms", 1.5}, {"0ms", 0},        {"5mss", 0}};
    for (const Case &c : cases) {
        std::optional<double> got = parse_duration(c.text);
        if (c.seconds == 0)
            EXPECT_FALSE(got) << c.text;
        else
            EXPECT_EQ(got, std::optional<double>(c.seconds)) << c.text;
    }
}

TEST(ClockTexts, Iso8601TimesParseAndBadOnesDoNot) {
    struct Case {
        const char *text;
        // A time without a zone is read as UTC, an offset is subtracted (11:30 at +02:00 is 09:30
        // UTC), and a bare date is midnight, 34200 s before 09:30. The 31st of February is
        // refused, not rolled over into March.
        double seconds; // -1: does not parse
    } cases[] = {{"2027-01-31T09:30:00Z", 1801387800},
                 {"2027-01-31T09:30:00.5Z", 1801387800.5},
                 {"2027-01-31T11:30:00+02:00", 1801387800},
                 {"2027-01-31T09:30:00", 1801387800},
                 {"2027-01-31", 1801353600},
                 {"2027-02-31T00:00:00Z", -1},
                 {"2027-01-31T25:00:00Z", -1},
                 {"tomorrow", -1},
                 {"2027-01-31T09:30Z", -1},
                 {"2027-01-31T09:30:00Zjunk", -1}};
    for (const Case &c : cases) {
        std::optional<double> got = parse_iso8601(c.text);
        if (c.seconds < 0)
            EXPECT_FALSE(got) << c.text;
        else
            EXPECT_EQ(got, std::optional<double>(c.seconds)) << c.text;
    }
    EXPECT_EQ(format_iso8601(1801387800.25), "2027-01-31T09:30:00.250Z");
}

TEST_F(DeviceClockTest, TheVerbAnswersBadInputWithOneLineAndChangesNothing) {
    DeviceClock clock(file(), nullptr, test_wall);
    std::string ahead = R"(2030-01-01T00:00:00Z)";
    // Puts the clock well ahead of the wall, so that "set 2029-12-31" and "reset" below are well
    // formed but would go backwards.
    run_clock_verb(clock, {"set", ahead}, true);
    const double now = clock.now();
    const std::vector<std::vector<std::string>> bad = {
        {"advance", "soon"}, {"advance", "-3d"}, {"set", "yesterday"}, {"set", "2029-12-31"},
        {"reset"},           {"rate", "fast"},   {"rate", "0"},        {"jump", "1d"}};
    for (const auto &args : bad) {
        // Just ControlError is caught; another type of exception would escape and fail the test.
        try {
            run_clock_verb(clock, args, true);
            ADD_FAILURE() << args[0] << " was carried out";
        } catch (const control::ControlError &e) {
            std::string line = e.what();
            EXPECT_FALSE(line.empty());
            EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        }
        EXPECT_DOUBLE_EQ(clock.now(), now) << args[0];
    }
    // After all the refusals a proper command still works: midnight plus 12 h is noon, at the
    // unchanged rate of 1.
    nlohmann::json shown = run_clock_verb(clock, {"advance", "12h"}, true);
    EXPECT_EQ(shown["now"], "2030-01-01T12:00:00.000Z");
    EXPECT_DOUBLE_EQ(shown["rate"].get<double>(), 1.0);
}

} // namespace
} // namespace trel::platform
