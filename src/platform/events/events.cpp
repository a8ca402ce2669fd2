/*
 * Carries events from publishing threads to readers. A publisher serialises its event into shared
 * text, then under the hub's lock gives it a number, pushes it into the ring of each watcher that
 * wants the kind, and wakes that watcher if it has not been woken since its last take. The
 * reader's take swaps the full ring for an empty one under the same lock and writes out the lines
 * after releasing it. The number is known only under the lock, so the shared text leaves it out
 * and take puts it in front.
 */
#include "platform/events/events.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace trel::platform::events {

namespace {
// Whatever a log line or a screen title holds, the event is valid JSON.
std::string dump(const nlohmann::json &value) {
    // The replace handler substitutes invalid UTF-8, where the default one would throw.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
} // namespace

std::string time_text() {
    // 1765753677123 ms becomes "1765753677.123"; the padding to three digits keeps 5 ms as ".005".
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(ms / 1000),
                  static_cast<long long>(ms % 1000));
    return text;
}

// ---- watcher -----------------------------------------------------------------------------

void detail::Ring::push(const Event &event) {
    std::size_t capacity = slots.size();
    // When full, the oldest slot is also the next one to write, so overwriting it and moving head
    // on keeps the order. When not full, the free slot follows the last event: capacity 4, head 3
    // and count 2 give slot (3 + 2) % 4 = 1.
    if (count == capacity) {
        slots[head] = event; // the oldest goes
        head = (head + 1) % capacity;
        ++dropped;
        return;
    }
    slots[(head + count) % capacity] = event;
    ++count;
}

// Both rings get the same size, so swapping them never changes the capacity, and at least one slot
// keeps the modulo in push from dividing by zero.
Watcher::Watcher(Hub &hub, std::vector<std::string> kinds, std::function<void()> wake,
                 std::size_t capacity)
    : hub_(hub), kinds_(std::move(kinds)), wake_(std::move(wake)),
      ring_(std::max<std::size_t>(1, capacity)), spare_(std::max<std::size_t>(1, capacity)) {}

Watcher::~Watcher() {
    hub_.leave(this);
}

bool Watcher::wants(std::string_view kind) const {
    return kinds_.empty() || std::find(kinds_.begin(), kinds_.end(), kind) != kinds_.end();
}

std::size_t Watcher::take(std::string &out) {
    {
        std::lock_guard lock(hub_.mutex_);
        // The spare was emptied at the end of the previous take, so publishers continue with an
        // empty ring. Clearing woken_ under the same lock means the next event pushed wakes the
        // reader again.
        std::swap(ring_, spare_);
        woken_ = false;
    }
    // The events are now the reader's alone; the publishers fill the emptied ring.
    detail::Ring &got = spare_;
    std::size_t lines = 0;
    std::size_t capacity = got.slots.size();
    // The notice borrows the number of the oldest event that survived. With capacity 2 and events
    // 1, 2 and 3, it carries seq 2 and count 1, and events 2 and 3 follow.
    if (got.dropped > 0 && got.count > 0) {
        out +=
            "{\"seq\":" + std::to_string(got.slots[got.head].seq) + ",\"time\":" + time_text() +
            ",\"kind\":\"dropped\",\"piece\":\"events\",\"count\":" + std::to_string(got.dropped) +
            "}\n";
        ++lines;
    }
    for (std::size_t i = 0; i < got.count; ++i) {
        detail::Event &event = got.slots[(got.head + i) % capacity];
        out += "{\"seq\":";
        out += std::to_string(event.seq);
        out += ',';
        out += *event.rest;
        out += '\n';
        // Lets go of the text here, outside the lock, instead of keeping it until the slot is
        // reused.
        event.rest.reset();
        ++lines;
    }
    got.head = 0;
    got.count = 0;
    got.dropped = 0;
    return lines;
}

// ---- hub ---------------------------------------------------------------------------------

Hub &Hub::shared() {
    static Hub *hub = new Hub(&detail::g_watchers);
    return *hub;
}

std::unique_ptr<Watcher> Hub::watch(std::vector<std::string> kinds, std::function<void()> wake,
                                    std::size_t capacity) {
    // Built before locking, so allocating the two rings does not hold up publishers.
    std::unique_ptr<Watcher> watcher(
        new Watcher(*this, std::move(kinds), std::move(wake), capacity));
    std::lock_guard lock(mutex_);
    watchers_.push_back(watcher.get());
    watchers_count_->fetch_add(1, std::memory_order_relaxed);
    return watcher;
}

void Hub::leave(Watcher *watcher) {
    // Once this returns, no delivery can still be using the watcher, since deliver walks the list
    // under the same lock.
    std::lock_guard lock(mutex_);
    auto it = std::find(watchers_.begin(), watchers_.end(), watcher);
    if (it == watchers_.end())
        return;
    watchers_.erase(it);
    watchers_count_->fetch_sub(1, std::memory_order_relaxed);
}

std::uint64_t Hub::published() const {
    std::lock_guard lock(mutex_);
    return seq_;
}

bool Hub::wait_taken(std::chrono::milliseconds limit) const {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            // Checked before the time limit, so even a zero limit looks once. An empty ring means
            // the reader has swapped its events out, not that it has finished with them.
            std::lock_guard lock(mutex_);
            if (std::all_of(watchers_.begin(), watchers_.end(),
                            [](const Watcher *w) { return w->ring_.count == 0; }))
                return true;
        }
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void Hub::deliver(std::string_view kind, std::string_view piece, const nlohmann::json &fields) {
    // Serialised once, outside the lock: `"time":T,"kind":K,"piece":P,<fields>}`.
    std::string rest = "\"time\":" + time_text() + ",\"kind\":" + dump(std::string(kind)) +
                       ",\"piece\":" + dump(std::string(piece));
    if (fields.is_object() && !fields.empty()) {
        std::string own = dump(fields); // {"a":1,...}
        rest += ',';
        // Skips the opening brace of the fields; their closing brace then ends the whole event, so
        // {"a":1} is added as ,"a":1}.
        rest.append(own, 1, std::string::npos);
    } else {
        rest += '}';
    }
    detail::Event event{0, std::make_shared<const std::string>(std::move(rest))};

    std::lock_guard lock(mutex_);
    if (watchers_.empty())
        return; // the last watcher left since the check
    // Numbered once for all watchers, so one that filters by kind sees gaps in seq that are not
    // losses.
    event.seq = ++seq_;
    for (Watcher *watcher : watchers_) {
        if (!watcher->wants(kind))
            continue;
        watcher->ring_.push(event);
        // The flag holds until the next take, so a burst of events causes one wake.
        if (!watcher->woken_ && watcher->wake_) {
            watcher->woken_ = true;
            watcher->wake_();
        }
    }
}

} // namespace trel::platform::events
