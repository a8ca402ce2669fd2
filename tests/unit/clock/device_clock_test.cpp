/*
 * Tests a device clock that is derived from the wall clock and kept in a file, so that it can be
 * advanced, set or run at another rate. The tests replace the wall clock with a global they move
 * by hand, which makes the expected times exact. A restart is played by building a second clock on
 * the same file. Timers are armed on the clock but run when the main queue is drained, so those
 * tests move the clock first and drain afterwards. The last part covers the texts for durations
 * and times and the command verb built on them.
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
double test_wall() {
    return g_wall;
}

class DeviceClockTest : public ::testing::Test {
  protected:
    // The global outlives a test, so it is put back here; otherwise a test that moved it would
    // shift the next one's start.
    void SetUp() override { g_wall = 1'800'000'000; }
    test::TempDir dir_;
    fs::path file() const { return dir_.path() / "clock.json"; }
};

TEST_F(DeviceClockTest, ANewDeviceRunsOnTheWallClockAndAnAdvanceSurvivesARestart) {
    {
        DeviceClock clock(file(), nullptr, test_wall);
        EXPECT_DOUBLE_EQ(clock.now(), g_wall);
        std::string why;
        ASSERT_TRUE(clock.advance(*parse_duration("30d"), &why)) << why;
        EXPECT_DOUBLE_EQ(clock.now(), g_wall + 30 * 86400);
    }
    // Ten seconds pass with no clock alive. The new one includes them, so what survives is the
    // distance from the wall clock, 30 * 86400 = 2592000 seconds, and not a fixed time.
    g_wall += 10;
    DeviceClock again(file(), nullptr, test_wall);
    EXPECT_DOUBLE_EQ(again.now(), g_wall + 30 * 86400);
}

TEST_F(DeviceClockTest, ARateRunsTheClockFasterFromWhereItStands) {
    DeviceClock clock(file(), nullptr, test_wall);
    std::string why;
    ASSERT_TRUE(clock.advance(100, &why));
    double before = clock.now();
    ASSERT_TRUE(clock.setRate(60, &why)) << why;
    // Changing the rate must not make the time jump; only the seconds after it count at the new
    // speed.
    EXPECT_DOUBLE_EQ(clock.now(), before);
    g_wall += 2;
    // Two wall seconds at rate 60 are 120 device seconds. The 100 advanced before stay as they
    // were and are not multiplied.
    EXPECT_DOUBLE_EQ(clock.now(), before + 120);
    DeviceClock again(file(), nullptr, test_wall);
    EXPECT_DOUBLE_EQ(again.now(), before + 120);
}

TEST_F(DeviceClockTest, ItNeverRunsBackwardsWhileAGameRuns) {
    DeviceClock clock(file(), nullptr, test_wall);
    std::string why;
    ASSERT_TRUE(clock.advance(3600, &why));
    double now = clock.now();
    // The flag says whether going back is allowed: false stands for a running game, true for none.
    EXPECT_FALSE(clock.set(now - 60, false, &why));
    EXPECT_NE(why.find("never runs backwards"), std::string::npos) << why;
    EXPECT_FALSE(clock.reset(false, &why));
    // An advance of nothing and a rate of zero are refused as well, so the clock cannot be
    // stopped.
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
    // Valid JSON with text where a number belongs, so the contents are rejected and not the
    // syntax.
    std::ofstream(file()) << R"({"offset_s": "soon"})";
    std::string problem;
    DeviceClock clock(file(), nullptr, test_wall, &problem);
    EXPECT_DOUBLE_EQ(clock.now(), g_wall);
    EXPECT_NE(problem.find("not a clock"), std::string::npos);
}

TEST_F(DeviceClockTest, TimersFireAtTheirDeviceTimeAlsoWhenTheClockJumps) {
    MainQueue queue;
    DeviceClock clock(file(), &queue, test_wall);
    std::vector<std::string> fired;
    double start = clock.now();
    clock.at(start + 86400, [&] { fired.push_back("day"); });
    clock.at(start + 3600, [&] { fired.push_back("hour"); });
    std::uint64_t week = clock.at(start + 7 * 86400, [&] { fired.push_back("week"); });
    // Already due when it is armed, so it fires without the clock having to move.
    clock.at(start - 1, [&] { fired.push_back("past"); });
    queue.drain();
    EXPECT_EQ(fired, std::vector<std::string>{"past"});
    std::string why;
    ASSERT_TRUE(clock.advance(2 * 86400, &why));
    queue.drain();
    // One jump of two days passes both times. "day" was armed before "hour", but they fire in the
    // order of their device times.
    EXPECT_EQ(fired, (std::vector<std::string>{"past", "hour", "day"}));
    clock.cancel(week);
    // Now 32 days from the start, well past the seventh, so only the cancel can have kept "week"
    // silent.
    ASSERT_TRUE(clock.advance(30 * 86400, &why));
    queue.drain();
    EXPECT_EQ(fired.size(), 3u);
    EXPECT_EQ(clock.armed(), 0u);
}

TEST(ClockTexts, DurationsParseAndBadOnesDoNot) {
    struct Case {
        const char *text;
        // Units add up: 1d12h is 86400 + 43200 = 129600. Zero can mark a failure because "0s"
        // itself does not parse.
        double seconds; // 0: does not parse
    } cases[] = {{"90s", 90},    {"15m", 900},      {"12h", 43200}, {"30d", 2592000},
                 {"1w", 604800}, {"1d12h", 129600}, {"1.5h", 5400}, {"", 0},
                 {"12", 0},      {"h", 0},          {"-5s", 0},     {"0s", 0},
                 {"12y", 0},     {"1..5h", 0},      {"3 d", 0}};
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
        // 11:30 at +02:00 is 09:30 UTC, and a time without a zone is read as UTC. A bare date is
        // midnight: 1801387800 less 9.5 hours, or 34200 seconds, is 1801353600.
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
    // Unlike in clock.set(), a true here goes with refusing to run backwards: an earlier date and
    // a reset are both in the list of bad input.
    run_clock_verb(clock, {"set", ahead}, true);
    const double now = clock.now();
    const std::vector<std::vector<std::string>> bad = {
        {"advance", "soon"}, {"advance", "-3d"}, {"set", "yesterday"}, {"set", "2029-12-31"},
        {"reset"},           {"rate", "fast"},   {"rate", "0"},        {"jump", "1d"}};
    for (const auto &args : bad) {
        try {
            run_clock_verb(clock, args, true);
            // Reached only when the verb did not throw.
            ADD_FAILURE() << args[0] << " was carried out";
        } catch (const control::ControlError &e) {
            std::string line = e.what();
            EXPECT_FALSE(line.empty());
            EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        }
        // Stands outside the try so that the time is checked whether or not the verb threw.
        EXPECT_DOUBLE_EQ(clock.now(), now) << args[0];
    }
    nlohmann::json shown = run_clock_verb(clock, {"advance", "12h"}, true);
    EXPECT_EQ(shown["now"], "2030-01-01T12:00:00.000Z");
    EXPECT_DOUBLE_EQ(shown["rate"].get<double>(), 1.0);
}

} // namespace
} // namespace trel::platform
