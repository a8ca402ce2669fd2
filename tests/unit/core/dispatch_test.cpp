/*
 * Checks the order, timing and counts with which MainQueue and BackgroundQueue run tasks. The
 * main-queue tests call drain() on the test thread, so tasks run at known points and the numbers
 * they push into a vector show their order. Helper threads there only queue tasks and are joined
 * before the locals they capture go away. The background-queue tests leave running to the workers,
 * so they check totals, read once wait_idle() or the destructor has returned.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/core/dispatch.hpp"

namespace trel::platform {
namespace {

TEST(MainQueueTest, DrainRunsWhatWasQueuedInOrderAndLeavesLaterTasks) {
    MainQueue q;
    std::vector<int> ran;
    q.async([&] {
        ran.push_back(1);
        q.async([&] { ran.push_back(3); }); // queued while draining: next frame
    });
    std::thread other([&] { q.async([&] { ran.push_back(2); }); });
    // Joined before the drain, so task 2 is surely queued behind task 1 and the expected order
    // does not hang on thread timing.
    other.join();
    EXPECT_EQ(q.drain(), 2u);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_EQ(q.pending(), 1u);
    EXPECT_EQ(q.drain(), 1u);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(q.drain(), 0u);
}

TEST(MainQueueTest, DelayedTasksRunAtTheFirstDrainOnceDueEarliestFirst) {
    using namespace std::chrono_literals;
    MainQueue q;
    std::vector<int> ran;
    q.after(40ms, [&] { ran.push_back(3); });
    q.after(0ms, [&] { ran.push_back(2); });
    q.after(-5ms, [&] { ran.push_back(1); }); // a negative delay is no delay
    q.async([&] { ran.push_back(0); });
    EXPECT_EQ(q.drain(), 3u);
    // The -5ms task was added after the 0ms one. Counted as zero delay it falls due no earlier, so
    // 2 precedes 1; a due time 5 ms in the past would have put 1 first.
    EXPECT_EQ(ran, (std::vector<int>{0, 2, 1}));
    EXPECT_EQ(q.pending(), 1u);
    EXPECT_EQ(q.drain(), 0u) << "not due yet";
    std::this_thread::sleep_for(45ms);
    EXPECT_EQ(q.drain(), 1u);
    EXPECT_EQ(ran.back(), 3);
}

TEST(MainQueueTest, NextDueIsNowForAQueuedTaskElseTheEarliestDelayedOne) {
    using namespace std::chrono_literals;
    MainQueue q;
    EXPECT_FALSE(q.next_due());
    // Taken before after() reads the clock, so the due time must lie between this plus 30s and a
    // later reading plus 30s.
    auto before = MainQueue::Clock::now();
    q.after(1h, [] {});
    q.after(30s, [] {});
    auto later = q.next_due();
    ASSERT_TRUE(later);
    EXPECT_GE(*later, before + 30s);
    EXPECT_LE(*later, MainQueue::Clock::now() + 30s);
    q.async([] {});
    auto now = q.next_due();
    ASSERT_TRUE(now);
    EXPECT_LE(*now, MainQueue::Clock::now());
    EXPECT_EQ(q.drain(), 1u);
    EXPECT_EQ(q.next_due(), later) << "the delayed ones wait on";
}

TEST(MainQueueTest, ABudgetedDrainLeavesTheRestAtTheHeadInOrder) {
    using namespace std::chrono_literals;
    MainQueue q;
    std::vector<int> ran;
    q.async([&] {
        ran.push_back(1);
        q.async([&] { ran.push_back(4); });
    });
    q.async([&] { ran.push_back(2); });
    q.async([&] { ran.push_back(3); });
    // A spent budget still runs one task, so every frame gets somewhere.
    EXPECT_EQ(q.drain(0ns), 1u);
    EXPECT_EQ(ran, (std::vector<int>{1}));
    // Tasks 2 and 3 left over, plus 4, which task 1 queued behind them.
    EXPECT_EQ(q.pending(), 3u);
    q.async([&] { ran.push_back(5); }); // queued after the ones left over: runs after them
    EXPECT_EQ(q.drain(0ns), 1u);
    EXPECT_EQ(q.drain(1h), 3u);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(MainQueueTest, ATaskThatThrowsLeavesTheOnesAfterItQueued) {
    MainQueue q;
    std::vector<int> ran;
    q.async([&] { ran.push_back(1); });
    q.async([] { throw std::runtime_error("task failed"); });
    q.async([&] { ran.push_back(3); });
    EXPECT_THROW(q.drain(), std::runtime_error);
    EXPECT_EQ(ran, (std::vector<int>{1}));
    // The throwing task has left the queue: this drain starts at task 3 instead of throwing again.
    EXPECT_EQ(q.drain(), 1u);
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));
}

TEST(MainQueueTest, ADrainInsideATaskGoesOnInOrderAndTheOuterOneDoesNotRunThemTwice) {
    MainQueue q;
    std::vector<int> ran;
    q.async([&] {
        ran.push_back(1);
        q.async([&] { ran.push_back(4); });
        EXPECT_EQ(q.ready(), 3u) << "the two queued before, and the one just queued";
        // The inner drain takes its own batch, so it runs 2, 3 and also 4, which the outer drain
        // would have left for later.
        EXPECT_EQ(q.drain(), 3u);
        ran.push_back(5);
    });
    q.async([&] { ran.push_back(2); });
    q.async([&] { ran.push_back(3); });
    EXPECT_EQ(q.drain(), 1u) << "the others ran inside the first";
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(q.ready(), 0u);
    EXPECT_EQ(q.pending(), 0u);
}

TEST(MainQueueTest, WaitReadyReturnsWhenAnotherThreadQueuesAndNotBefore) {
    using namespace std::chrono_literals;
    MainQueue q;
    q.after(1h, [] {});
    EXPECT_EQ(q.ready(), 0u) << "a delayed task is not ready before it is due";
    EXPECT_FALSE(q.wait_ready(0ms));
    std::atomic<bool> queued{false};
    std::thread other([&] {
        // Set before queueing, so a wait woken by the task must find it true.
        queued = true;
        q.async([] {});
    });
    // Generous: the other thread's task must wake the wait long before this.
    EXPECT_TRUE(q.wait_ready(1h));
    EXPECT_TRUE(queued.load());
    other.join();
    // Waiting runs nothing: the task is still there to drain.
    EXPECT_EQ(q.ready(), 1u);
    q.after(0ms, [] {});
    EXPECT_EQ(q.ready(), 2u) << "a delayed task that is due is ready";
}

TEST(BackgroundQueueTest, RunsTasksConcurrentlyAndWaitIdleSeesNestedWork) {
    BackgroundQueue q(3);
    std::mutex m;
    std::set<std::thread::id> threads;
    std::atomic<int> done{0};
    for (int i = 0; i < 50; ++i)
        q.async([&] {
            {
                std::lock_guard lock(m);
                threads.insert(std::this_thread::get_id());
            }
            // Queued before the outer task ends, so the queue is never idle in between; 50 outer
            // and 50 nested tasks give 100.
            q.async([&] { ++done; }); // work that queues more work
            ++done;
        });
    q.wait_idle();
    EXPECT_EQ(done.load(), 100);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u) << "ran on the caller";
}

TEST(BackgroundQueueTest, DestructionFinishesQueuedTasks) {
    // Declared outside the block so that it outlives the queue, whose destructor still runs tasks
    // that increment it.
    std::atomic<int> done{0};
    {
        BackgroundQueue q(1);
        for (int i = 0; i < 20; ++i)
            q.async([&] { ++done; });
    }
    EXPECT_EQ(done.load(), 20);
}

} // namespace
} // namespace trel::platform
