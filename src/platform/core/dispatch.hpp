// The platform's queues: the main queue, drained on the main thread by the run loop (the
// framework's event pump every frame), and one global concurrent background queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace trel::platform {

using Task = std::function<void()>;

// A serial queue whose tasks run when its owner drains it.
class MainQueue {
  public:
    using Clock = std::chrono::steady_clock;

    // Safe from any thread.
    void async(Task task);
    // Runs `task` at the first drain once `delay` has passed. Safe from any thread. The
    // sandbox's own delays run on the device clock instead (DeviceClock::after); this wall-clock
    // wait is for the clock's own checks.
    void after(std::chrono::milliseconds delay, Task task);
    // Runs the tasks queued before the call, in order, then the delayed tasks that are due,
    // earliest first; tasks they queue wait for the next drain. Returns how many ran. Call on
    // the main thread. A task may drain the queue itself (a stopped clock's advance runs what
    // falls due to completion): the inner drain goes on from the task after it, in order.
    std::size_t drain();
    // The same, but stops starting tasks once `budget` has passed since the call (one task
    // always runs): those not run stay at the head of the queue, in order, for the next drain.
    // A task that throws leaves the ones after it queued the same way.
    std::size_t drain(Clock::duration budget);
    // Tasks waiting for a drain, delayed ones included.
    std::size_t pending() const;
    // Tasks that the next drain runs: queued ones, and delayed ones that are due. Not the task
    // running now.
    std::size_t ready() const;
    // When the next drain has work: now when a task is queued, else when the earliest delayed
    // task is due; nothing when no task waits.
    std::optional<Clock::time_point> next_due() const;
    // Blocks until a task is ready (see ready()) or `limit` has passed; true when one is.
    bool wait_ready(Clock::duration limit) const;

  private:
    struct Entry {
        std::uint64_t seq; // the order of queueing: a drain runs those before its start
        Task task;
    };
    // Moves the delayed tasks due by `now` to the queue. Called with mutex_ held.
    void take_due(Clock::time_point now);

    mutable std::mutex mutex_;
    mutable std::condition_variable queued_;
    std::deque<Entry> tasks_;
    std::multimap<Clock::time_point, Task> delayed_; // equal times keep their order
    std::uint64_t next_seq_ = 0;
};

// Where a service sends work to run off the main thread.
class TaskQueue {
  public:
    virtual ~TaskQueue() = default;
    // Queues the task; it may run at once on another thread. Throws when the task cannot be
    // queued (it then never runs).
    virtual void async(Task task) = 0;
    // Blocks until every task queued so far, and every task those queue, has finished.
    virtual void wait_idle() = 0;
};

// A pool of worker threads; tasks may run at the same time and finish in any order.
class BackgroundQueue final : public TaskQueue {
  public:
    explicit BackgroundQueue(unsigned threads);
    ~BackgroundQueue() override; // finishes the queued tasks, then joins
    BackgroundQueue(const BackgroundQueue &) = delete;
    BackgroundQueue &operator=(const BackgroundQueue &) = delete;

    void async(Task task) override;
    void wait_idle() override;
    // Tasks queued or running.
    std::size_t busy() const;

  private:
    void work();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Task> tasks_;
    std::size_t running_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// The process's main queue and global background queue: made once, never destroyed.
MainQueue &main_queue();
BackgroundQueue &global_queue();

} // namespace trel::platform
