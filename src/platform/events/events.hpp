// The event hub: what happens on the device (log lines, system screens, requests, links, each
// piece's own changes), published by the pieces to whoever watches. Device control's `watch`
// verb is the watcher; the inspector page and `trelctl watch` read it.
//
//   events::publish("screen", "application", [&] { return nlohmann::json{{"event", "shown"}}; });
//
// With nobody watching, publishing costs one relaxed atomic load: the event is built only
// after that check. Each watcher has a bounded queue; a watcher that falls behind loses its
// oldest events and the next take starts with {"kind":"dropped","count":N}. Nothing that
// publishes ever waits for a watcher: the hub's one lock is held only to number the event
// and put a pointer to it in each watcher's preallocated ring (O(1) per watcher, no
// allocation; an event that overflows a ring is released there), and a watcher's take swaps
// its ring out in O(1). The event is built and serialised before the lock, once for all.
//
// An event on the wire, one JSON object:
//   {"seq": N, "time": T, "kind": K, "piece": P, ...the publisher's fields}
// seq counts the events of this hub from 1; time is wall-clock seconds since the Unix epoch,
// to the millisecond.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace trel::platform::events {

// Events a watcher keeps waiting before the oldest go.
inline constexpr std::size_t kDefaultCapacity = 4096;

namespace detail {
// How many watch the process's hub. A namespace-scope constant-initialised atomic, so the
// check before publishing is a plain load with no guard of a function-local static.
inline constinit std::atomic<int> g_watchers{0};

struct Event {
    std::uint64_t seq = 0;
    // The object after its seq: `"time":...,"kind":...,...}`; shared by every watcher.
    std::shared_ptr<const std::string> rest;
};

// A watcher's queue: a ring over preallocated slots.
struct Ring {
    std::vector<Event> slots;
    std::size_t head = 0;
    std::size_t count = 0;
    std::uint64_t dropped = 0; // oldest events overwritten since the last take

    explicit Ring(std::size_t capacity) : slots(capacity) {}
    void push(const Event &event);
};
} // namespace detail

class Hub;

// One watcher of a hub: what it wants, and the events waiting for it. Leaves the hub when
// destroyed. take() is for one thread at a time (the watcher's reader).
class Watcher {
  public:
    ~Watcher();
    Watcher(const Watcher &) = delete;
    Watcher &operator=(const Watcher &) = delete;

    // Appends the waiting events to `out`, oldest first, one JSON object and "\n" each; when
    // some were lost since the last take, a dropped event comes first. Returns how many
    // lines were appended.
    std::size_t take(std::string &out);

    // The kinds watched; empty: all.
    const std::vector<std::string> &kinds() const { return kinds_; }
    bool wants(std::string_view kind) const;
    std::size_t capacity() const { return spare_.slots.size(); }

  private:
    friend class Hub;
    Watcher(Hub &hub, std::vector<std::string> kinds, std::function<void()> wake,
            std::size_t capacity);

    Hub &hub_;
    const std::vector<std::string> kinds_;
    const std::function<void()> wake_;
    detail::Ring ring_;  // guarded by the hub's lock; publishers fill it
    detail::Ring spare_; // the reader's own: take() swaps it with ring_
    bool woken_ = false; // guarded by the hub's lock: wake_ called since the last take
};

class Hub {
  public:
    // A hub of its own (tests, benchmarks).
    Hub() : watchers_count_(&own_count_) {}
    Hub(const Hub &) = delete;
    Hub &operator=(const Hub &) = delete;
    ~Hub() = default; // its watchers must be gone first

    // The process's hub; never destroyed.
    static Hub &shared();

    bool watched() const noexcept { return watchers_count_->load(std::memory_order_relaxed) != 0; }

    // Builds the event with `build` (returning the fields, a JSON object) and hands it to the
    // watchers, only when somebody watches.
    template <class Build>
    void publish(std::string_view kind, std::string_view piece, Build &&build) {
        if (watched())
            try {
                deliver(kind, piece, std::forward<Build>(build)());
            } catch (...) {
                // Out of memory while building: the event is lost, the publisher goes on.
            }
    }

    // Adds a watcher of `kinds` (empty: all). `wake` is called when its queue gets an event
    // after a take (so the reader need not poll); it runs under the hub's lock on the
    // publisher's thread, so it must be quick, must not block and must not publish (an
    // eventfd write is the intended use).
    std::unique_ptr<Watcher> watch(std::vector<std::string> kinds, std::function<void()> wake,
                                   std::size_t capacity = kDefaultCapacity);

    // Events numbered so far (those published while somebody watched).
    std::uint64_t published() const;

    // Waits, at most `limit`, until every watcher has taken what is queued for it: for a
    // process about to end on purpose (a crash) that wants its last event seen. True when
    // nothing is left queued.
    bool wait_taken(std::chrono::milliseconds limit) const;

    // Numbers the event and queues it for the watchers that want its kind. Use publish().
    void deliver(std::string_view kind, std::string_view piece, const nlohmann::json &fields);

  private:
    friend class Watcher;
    explicit Hub(std::atomic<int> *count) : watchers_count_(count) {}
    void leave(Watcher *watcher);

    std::atomic<int> *const watchers_count_;
    std::atomic<int> own_count_{0};
    mutable std::mutex mutex_;
    std::vector<Watcher *> watchers_; // guarded by mutex_
    std::uint64_t seq_ = 0;           // guarded by mutex_
};

// True when somebody watches the process's hub: one relaxed atomic load.
inline bool watched() noexcept {
    return detail::g_watchers.load(std::memory_order_relaxed) != 0;
}

// Publishes to the process's hub; `build` runs only when somebody watches.
template <class Build>
inline void publish(std::string_view kind, std::string_view piece, Build &&build) {
    if (watched())
        try {
            Hub::shared().deliver(kind, piece, std::forward<Build>(build)());
        } catch (...) {
            // Out of memory while building: the event is lost, the publisher goes on.
        }
}

// Wall-clock seconds since the Unix epoch as the events write them: "1765753677.123".
std::string time_text();

} // namespace trel::platform::events
