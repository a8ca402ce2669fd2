#include "platform/core/dispatch.hpp"

#include <algorithm>
#include <iterator>

namespace trel::platform {

void MainQueue::async(Task task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
}

void MainQueue::after(std::chrono::milliseconds delay, Task task) {
    std::lock_guard lock(mutex_);
    delayed_.emplace(Clock::now() + std::max(delay, std::chrono::milliseconds(0)), std::move(task));
}

std::size_t MainQueue::drain() {
    return drain(Clock::duration::max());
}

std::size_t MainQueue::drain(Clock::duration budget) {
    std::deque<Task> batch;
    const Clock::time_point start = Clock::now();
    {
        std::lock_guard lock(mutex_);
        batch.swap(tasks_);
        if (!delayed_.empty()) {
            auto due = delayed_.upper_bound(start);
            for (auto it = delayed_.begin(); it != due; ++it)
                batch.push_back(std::move(it->second));
            delayed_.erase(delayed_.begin(), due);
        }
    }
    const Clock::time_point until =
        budget >= Clock::time_point::max() - start ? Clock::time_point::max() : start + budget;
    std::size_t ran = 0;
    // What is not run goes back to the head of the queue, before anything queued meanwhile.
    struct Requeue {
        MainQueue &queue;
        std::deque<Task> &batch;
        std::size_t &ran;
        ~Requeue() {
            if (ran >= batch.size())
                return;
            std::lock_guard lock(queue.mutex_);
            queue.tasks_.insert(queue.tasks_.begin(), std::make_move_iterator(batch.begin() + ran),
                                std::make_move_iterator(batch.end()));
        }
    } requeue{*this, batch, ran};
    while (ran < batch.size()) {
        Task task = std::move(batch[ran++]);
        task();
        if (until != Clock::time_point::max() && ran < batch.size() && Clock::now() >= until)
            break;
    }
    return ran;
}

std::size_t MainQueue::pending() const {
    std::lock_guard lock(mutex_);
    return tasks_.size() + delayed_.size();
}

std::optional<MainQueue::Clock::time_point> MainQueue::next_due() const {
    std::lock_guard lock(mutex_);
    if (!tasks_.empty())
        return Clock::now();
    if (!delayed_.empty())
        return delayed_.begin()->first;
    return std::nullopt;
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

void BackgroundQueue::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return tasks_.empty() && running_ == 0; });
}

void BackgroundQueue::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty())
            return; // stopping, and nothing left to run
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        ++running_;
        lock.unlock();
        task();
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
    static BackgroundQueue *queue =
        new BackgroundQueue(std::max(4u, std::thread::hardware_concurrency()));
    return *queue;
}

} // namespace trel::platform
