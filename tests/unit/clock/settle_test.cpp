// Whether the device has settled, asked of parts that answer as the test says, over a clock of
// the test's own.
#include "platform/clock/settle.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trel::platform {
namespace {

double g_wall = 1'800'000'000;
double test_wall() {
    return g_wall;
}

// What the test's parts answer; each part's answer is a plain function, so it reads these.
SettleReport g_store, g_cloud;
void store_answer(SettleReport &r) {
    r = g_store;
}
void cloud_answer(SettleReport &r) {
    r = g_cloud;
}

struct Settle : ::testing::Test {
    MainQueue queue;
    DeviceClock clock{std::filesystem::path(), &queue, test_wall};
    std::vector<SettlePart> parts{{"store", store_answer}, {"cloudkv", cloud_answer}};
    void SetUp() override {
        g_wall = 1'800'000'000;
        g_store = {};
        g_cloud = {};
    }
};

TEST_F(Settle, NothingInFlightAndNoTimerIsSettled) {
    SettleLook look = look_settled(clock, parts);
    EXPECT_TRUE(look.settled);
    EXPECT_FALSE(look.next);
    EXPECT_EQ(look.json()["clock"], "running");
}

TEST_F(Settle, WorkInFlightHoldsItUpNamedByItsPieceAndAPersonNeverDoes) {
    g_cloud.busy = {"the cloud's exchange with its account"};
    g_store.waiting = {"the purchase-sheet screen, answered by hand"};
    SettleLook look = look_settled(clock, parts);
    EXPECT_FALSE(look.settled);
    EXPECT_EQ(look.busy,
              std::vector<std::string>{"cloudkv: the cloud's exchange with its account"});
    EXPECT_EQ(look.waiting,
              std::vector<std::string>{"store: the purchase-sheet screen, answered by hand"});
    g_cloud.busy.clear();
    look = look_settled(clock, parts);
    EXPECT_TRUE(look.settled) << "a screen that waits for a person does not hold it up";
    EXPECT_EQ(look.waiting.size(), 1u);
}

// A running clock: a timer within 50 ms holds it up, a later one is named as the next.
// A stopped one: only a timer it has reached holds it up, since nothing else will come.
TEST_F(Settle, ATimerHoldsItUpWhenDueWithin50MsOfARunningClockOrReachedByAStoppedOne) {
    const double now = clock.now();
    std::uint64_t soon = clock.at(
        now + 0.030, [] {}, "store", "the next renewal");
    std::uint64_t later = clock.at(
        now + 60, [] {}, "store", "a renewal a minute away");
    g_store.timers = {{soon, now + 0.030, "the next renewal"},
                      {later, now + 60, "a renewal a minute away"}};
    SettleLook look = look_settled(clock, parts);
    EXPECT_FALSE(look.settled);
    EXPECT_EQ(look.due, std::vector<std::string>{"store: the next renewal (due in 30 ms)"});
    ASSERT_TRUE(look.next);
    EXPECT_EQ(look.next->what, "a renewal a minute away");

    std::string why;
    ASSERT_TRUE(clock.stop(&why));
    look = look_settled(clock, parts);
    EXPECT_TRUE(look.settled) << "stopped: the timer 30 ms ahead waits for an advance";
    ASSERT_TRUE(look.next);
    EXPECT_EQ(look.next->what, "the next renewal");
    EXPECT_EQ(look.json()["clock"], "stopped");
    ASSERT_TRUE(clock.set(now + 0.030, false, &why));
    // The advance ran it; the test's part still answers it, as one reached.
    look = look_settled(clock, parts);
    EXPECT_FALSE(look.settled);
    EXPECT_EQ(look.due, std::vector<std::string>{"store: the next renewal (due now)"});
}

TEST_F(Settle, ATimerNoPartAnswersForIsTakenUnderItsOwnerSoNoneGoesUnseen) {
    const double now = clock.now();
    clock.at(
        now + 0.010, [] {}, "ads", "the load of a rewarded ad");
    clock.at(
        now, [] {}, "", "");
    SettleLook look = look_settled(clock, parts);
    EXPECT_FALSE(look.settled);
    EXPECT_EQ(look.due,
              (std::vector<std::string>{"clock: a timer (due now)",
                                        "ads: the load of a rewarded ad (due in 10 ms)"}));
    queue.drain();
    look = look_settled(clock, parts);
    EXPECT_EQ(look.due.size(), 1u) << "the one due now ran at the drain";
}

TEST_F(Settle, BusyWorkIsOnlyTheWorkInFlight) {
    g_store.busy = {"2 writes"};
    g_store.waiting = {"a person"};
    g_cloud.timers = {{1, clock.now(), "now"}};
    EXPECT_EQ(busy_work(parts), std::vector<std::string>{"store: 2 writes"});
}

} // namespace
} // namespace trel::platform
