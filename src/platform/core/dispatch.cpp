/*
 * Holds two task queues. The main queue runs nothing by itself: async and after store tasks from
 * whichever thread calls them, and they run on the thread that calls drain, which first moves the
 * delayed tasks now due behind those already queued. The background queue runs its tasks on its
 * own worker threads. In both, a mutex guards the lists and is released while a task runs, so a
 * task may queue more.
 */
#include "platform/core/dispatch.hpp"

#include <algorithm>

namespace trel::platform {

void MainQueue::async(Task task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back({next_seq_++, std::move(task)});
    }
    queued_.notify_all();
}

void MainQueue::after(std::chrono::milliseconds delay, Task task) {
    {
        std::lock_guard lock(mutex_);
        delayed_.emplace(Clock::now() + std::max(delay, std::chrono::milliseconds(0)),
                         std::move(task));
    }
    queued_.notify_all(); // a waiter's deadline may now be earlier
}

// The caller holds mutex_. Tasks get their sequence number when they fall due, not when they were
// scheduled; one due exactly at `now` is included.
void MainQueue::take_due(Clock::time_point now) {
    if (delayed_.empty())
        return;
    auto due = delayed_.upper_bound(now);
    for (auto it = delayed_.begin(); it != due; ++it)
        tasks_.push_back({next_seq_++, std::move(it->second)});
    delayed_.erase(delayed_.begin(), due);
}

std::size_t MainQueue::drain() {
    return drain(Clock::duration::max());
}

// Tasks are taken one at a time from the head, so that what a drain does not run (past its
// budget, after a task that threw, or run already by a drain inside a task) stays queued in
// order without being put back.
std::size_t MainQueue::drain(Clock::duration budget) {
    const Clock::time_point start = Clock::now();
    std::uint64_t limit;
    {
        std::lock_guard lock(mutex_);
        take_due(start);
        // Bounds the drain to what is queued now. With tasks 5 and 6 waiting the limit is 7, so a
        // task that 5 queues gets number 7 and waits for the next drain.
        limit = next_seq_;
    }
    // Compares with the room left before the clock's maximum, since start + budget could overflow.
    const Clock::time_point until =
        budget >= Clock::time_point::max() - start ? Clock::time_point::max() : start + budget;
    std::size_t ran = 0;
    for (;;) {
        Task task;
        {
            std::lock_guard lock(mutex_);
            if (tasks_.empty() || tasks_.front().seq >= limit)
                break;
            // The first task runs even on a zero budget, so repeated drains still make progress.
            if (ran > 0 && until != Clock::time_point::max() && Clock::now() >= until)
                break;
            task = std::move(tasks_.front().task);
            tasks_.pop_front();
        }
        ++ran;
        task();
    }
    return ran;
}

std::size_t MainQueue::pending() const {
    std::lock_guard lock(mutex_);
    return tasks_.size() + delayed_.size();
}

std::size_t MainQueue::ready() const {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    std::size_t due = 0;
    for (auto it = delayed_.begin(); it != delayed_.end() && it->first <= now; ++it)
        ++due;
    return tasks_.size() + due;
}

std::optional<MainQueue::Clock::time_point> MainQueue::next_due() const {
    std::lock_guard lock(mutex_);
    if (!tasks_.empty())
        return Clock::now();
    if (!delayed_.empty())
        return delayed_.begin()->first;
    return std::nullopt;
}

bool MainQueue::wait_ready(Clock::duration limit) const {
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline =
        limit >= Clock::time_point::max() - start ? Clock::time_point::max() : start + limit;
    std::unique_lock lock(mutex_);
    for (;;) {
        const Clock::time_point now = Clock::now();
        // Checked before the deadline, so a zero limit still reports work that is ready.
        if (!tasks_.empty() || (!delayed_.empty() && delayed_.begin()->first <= now))
            return true;
        if (now >= deadline)
            return false;
        Clock::time_point wake = deadline;
        if (!delayed_.empty())
            wake = std::min(wake, delayed_.begin()->first);
        queued_.wait_until(lock, wake);
    }
}

BackgroundQueue::BackgroundQueue(unsigned threads) {
    threads = std::max(1u, threads);
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i)
        threads_.emplace_back([this] { work(); });
}

BackgroundQueue::~BackgroundQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread &t : threads_)
        t.join();
}

void BackgroundQueue::async(Task task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

// Must not be called from one of this queue's tasks: that task counts as running, so the wait
// would never end.
void BackgroundQueue::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return tasks_.empty() && running_ == 0; });
}

std::size_t BackgroundQueue::busy() const {
    std::lock_guard lock(mutex_);
    return tasks_.size() + running_;
}

void BackgroundQueue::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        // Stopping alone does not end a worker; the tasks still queued are run first, and the
        // destructor waits for them.
        if (tasks_.empty())
            return; // stopping, and nothing left to run
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        ++running_;
        lock.unlock();
        task();
        // Destroys what the task captured before it counts as finished, and outside the lock, so
        // wait_idle returns only after those destructors have run.
        task = nullptr;
        lock.lock();
        --running_;
        if (tasks_.empty() && running_ == 0)
            idle_.notify_all();
    }
}

MainQueue &main_queue() {
    static MainQueue *queue = new MainQueue();
    return *queue;
}

BackgroundQueue &global_queue() {
    // Never deleted, so exit does not wait for the workers or for tasks still queued.
    static BackgroundQueue *queue =
        new BackgroundQueue(std::max(4u, std::thread::hardware_concurrency()));
    return *queue;
}

} // namespace trel::platform
