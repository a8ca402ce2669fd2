// The event hub: what happens on the device (log lines, system screens, requests, links, each
// piece's own changes), published by the pieces and kept in the run's journal. Device
// control's `watch` verb reads it; `trelctl watch`, `trelctl wait`, `trelctl exec` and the
// inspector page are its readers.
//
//   events::publish("screen", "application", [&] { return nlohmann::json{{"event", "shown"}}; });
//
// Every event is built, numbered and kept, whether or not anybody reads: a reader that comes
// late replays the run from its start (or from an event number) and goes on live, so nothing a
// test waits for depends on when it connected. The journal is bounded in events and in bytes;
// when either bound is passed its oldest events go, and are counted. A reader is a cursor into
// the journal; one that falls behind its oldest event is told how many it lost, with
// {"kind":"dropped","count":N} before the next events it takes.
//
// Nothing that publishes ever waits for a reader: the event is built and serialised before the
// hub's one lock, which is held to number it, append a pointer to it to the journal and wake
// the readers that wait (O(1) each). A take copies at most a batch of pointers under the lock
// and writes the lines outside it.
//
// An event on the wire, one JSON object:
//   {"seq": N, "time": T, "kind": K, "piece": P, ...the publisher's fields}
// seq counts the events of this hub from 1; time is wall-clock seconds since the Unix epoch,
// to the millisecond.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace trel::platform::events {

// What the process's journal keeps, at most: a test of an hour of a busy game (bench/README.md).
inline constexpr std::size_t kJournalEvents = 100000;
inline constexpr std::size_t kJournalBytes = 32u << 20;
// What one take() hands a reader at most.
inline constexpr std::size_t kTakeBatch = 1024;

struct Limits {
    std::size_t events = kJournalEvents;
    std::size_t bytes = kJournalBytes; // the events' text, and a record's keeping (kRecordBytes)
};
// What keeping one event costs besides its text: the record, the shared block, the string.
inline constexpr std::size_t kRecordBytes = 96;

namespace detail {
struct Record {
    std::uint64_t seq = 0;
    const std::string *kind = nullptr; // the hub's own copy, kept while the hub lives
    // The object after its seq: `"time":...,"kind":...,...}`; shared with the readers.
    std::shared_ptr<const std::string> rest;
};
} // namespace detail

class Hub;

// One reader of a hub: the kinds it wants and where it is in the journal. Leaves the hub when
// destroyed. take() is for one thread at a time (the reader's).
class Watcher {
  public:
    ~Watcher();
    Watcher(const Watcher &) = delete;
    Watcher &operator=(const Watcher &) = delete;

    // Appends the events of its kinds that came after the last take, oldest first, at most
    // `most` of them, one JSON object and "\n" each; when the journal let some go before they
    // were read, a dropped event comes first. Returns how many lines were appended.
    std::size_t take(std::string &out, std::size_t most = kTakeBatch);

    // The kinds watched; empty: all.
    const std::vector<std::string> &kinds() const { return kinds_; }
    bool wants(std::string_view kind) const;
    // The seq of the next event it would read: every event before it has been read or passed.
    std::uint64_t position() const;

  private:
    friend class Hub;
    Watcher(Hub &hub, std::vector<std::string> kinds, std::function<void()> wake,
            std::uint64_t next);

    Hub &hub_;
    const std::vector<std::string> kinds_;
    const std::function<void()> wake_;
    std::uint64_t next_; // guarded by the hub's lock: the seq of the next event to read
    bool woken_ = false; // guarded by the hub's lock: wake_ called since the last take
    std::vector<detail::Record> batch_; // the reader's own
};

class Hub {
  public:
    // A hub of its own (tests, benchmarks).
    explicit Hub(Limits limits = {});
    Hub(const Hub &) = delete;
    Hub &operator=(const Hub &) = delete;
    ~Hub() = default; // its watchers must be gone first

    // The process's hub; never destroyed.
    static Hub &shared();

    // Builds the event with `build` (returning the fields, a JSON object), numbers it and keeps
    // it in the journal.
    template <class Build>
    void publish(std::string_view kind, std::string_view piece, Build &&build) {
        try {
            deliver(kind, piece, std::forward<Build>(build)());
        } catch (...) {
            // Out of memory while building: the event is lost, the publisher goes on.
        }
    }

    // Adds a watcher of `kinds` (empty: all) that reads the events after event `after`: 0 for
    // the whole journal; nothing for live events only (those after the last one so far).
    // `wake` is called when an event of its kinds comes after a take (so the reader need not
    // poll); it runs under the hub's lock on the publisher's thread, so it must be quick, must
    // not block and must not publish (an eventfd write is the intended use).
    std::unique_ptr<Watcher> watch(std::vector<std::string> kinds, std::function<void()> wake,
                                   std::optional<std::uint64_t> after = std::nullopt);

    // Whether anybody reads now.
    bool watched() const;
    // What names this hub's journal among every run's: the process, its start, the hub.
    const std::string &run() const { return run_; }
    // The seq of the last event so far (0: none yet).
    std::uint64_t published() const;

    struct Journal {
        std::uint64_t first = 1;   // the seq of the oldest event kept
        std::uint64_t last = 0;    // the seq of the newest (first - 1 when it keeps none)
        std::uint64_t dropped = 0; // events let go so far
        std::size_t events = 0;
        std::size_t bytes = 0;
        Limits limits;
    };
    Journal journal() const;
    // Lets the oldest events go at once when the journal is over the new bounds.
    void set_limits(Limits limits);

    // Waits, at most `limit`, until every watcher has taken what is there for it: for a process
    // about to end on purpose (a crash) that wants its last event seen. True when nothing is
    // left unread.
    bool wait_taken(std::chrono::milliseconds limit) const;

    // Numbers the event and keeps it. Use publish().
    void deliver(std::string_view kind, std::string_view piece, const nlohmann::json &fields);
    // The same with the fields already written: `"a":1,"b":"x"` (valid JSON members, or empty).
    void deliver_members(std::string_view kind, std::string_view piece, std::string_view members);

  private:
    friend class Watcher;
    void leave(Watcher *watcher);
    void keep(std::string_view kind, std::string rest);
    std::uint64_t first_kept() const { return records_.empty() ? seq_ + 1 : records_.front().seq; }
    void trim();

    const std::string run_;
    mutable std::mutex mutex_;
    std::vector<Watcher *> watchers_;          // guarded by mutex_
    std::deque<detail::Record> records_;       // guarded by mutex_: the journal, oldest first
    std::set<std::string, std::less<>> kinds_; // guarded by mutex_: every kind seen
    std::uint64_t seq_ = 0;                    // guarded by mutex_
    std::uint64_t dropped_ = 0;                // guarded by mutex_
    std::size_t bytes_ = 0;                    // guarded by mutex_
    Limits limits_;                            // guarded by mutex_
    std::atomic<int> watching_{0};             // how many watchers: watched() without the lock
};

// Publishes to the process's hub.
template <class Build>
inline void publish(std::string_view kind, std::string_view piece, Build &&build) {
    Hub::shared().publish(kind, piece, std::forward<Build>(build));
}

// Whether anybody reads the process's hub now.
inline bool watched() {
    return Hub::shared().watched();
}

// Wall-clock seconds since the Unix epoch as the events write them: "1765753677.123".
std::string time_text();

// Appends `text` as a JSON string (quoted and escaped; bytes that are not UTF-8 become U+FFFD),
// for publishers that write their members themselves (deliver_members).
void append_json_text(std::string &out, std::string_view text);

} // namespace trel::platform::events
