#include "platform/events/events.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace trel::platform::events {

namespace {

// How many records one hold of the lock looks at for a reader of some kinds: the lock stays
// short even for a reader that wants none of a long stretch of the journal.
constexpr std::size_t kScanPerLock = 4096;

// Whatever a log line or a screen title holds, the event is valid JSON.
std::string dump(const nlohmann::json &value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The UTF-8 sequence at `at`: its length when it is whole and valid, else (as a negative
// number) how many bytes of it are a valid beginning, at least one: those bytes become one
// U+FFFD, as nlohmann's writer replaces them. Overlong forms, surrogates and code points past
// U+10FFFF are not valid.
long utf8_sequence(std::string_view s, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = byte(at);
    const std::size_t n = c < 0xC2 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 0;
    if (n == 0)
        return -1;
    // The second byte's range depends on the first; the others are 80 to BF.
    unsigned char low = 0x80, high = 0xBF;
    if (c == 0xE0)
        low = 0xA0;
    else if (c == 0xED)
        high = 0x9F;
    else if (c == 0xF0)
        low = 0x90;
    else if (c == 0xF4)
        high = 0x8F;
    std::size_t i = 1;
    for (; i < n && at + i < s.size(); ++i) {
        const unsigned char d = byte(at + i);
        if (d < low || d > high)
            break;
        low = 0x80;
        high = 0xBF;
    }
    return i == n ? static_cast<long>(n) : -static_cast<long>(i);
}

} // namespace

std::string time_text() {
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    // Digits by hand: this runs for every event, and snprintf is most of its cost.
    char text[32];
    char *end = text + sizeof text;
    char *at = end;
    long long rest = ms < 0 ? 0 : ms;
    for (int i = 0; i < 3; ++i) {
        *--at = static_cast<char>('0' + rest % 10);
        rest /= 10;
    }
    *--at = '.';
    do {
        *--at = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest > 0);
    return std::string(at, end);
}

void append_json_text(std::string &out, std::string_view text) {
    static const char *hex = "0123456789abcdef";
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    std::size_t plain = 0; // the start of the bytes not yet appended
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        long n = c >= 0x80 ? utf8_sequence(text, i) : 0;
        if (n > 0) {
            i += static_cast<std::size_t>(n);
            continue;
        }
        out.append(text.substr(plain, i - plain));
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
            } else {
                out += "\xEF\xBF\xBD"; // bytes that are no UTF-8 character
                i += static_cast<std::size_t>(-n) - 1;
            }
        }
        plain = ++i;
    }
    out.append(text.substr(plain));
    out.push_back('"');
}

// ---- watcher -----------------------------------------------------------------------------

Watcher::Watcher(Hub &hub, std::vector<std::string> kinds, std::function<void()> wake,
                 std::uint64_t next)
    : hub_(hub), kinds_(std::move(kinds)), wake_(std::move(wake)), next_(next) {}

Watcher::~Watcher() {
    hub_.leave(this);
}

std::uint64_t Watcher::position() const {
    std::lock_guard lock(hub_.mutex_);
    return next_;
}

bool Watcher::wants(std::string_view kind) const {
    return kinds_.empty() || std::find(kinds_.begin(), kinds_.end(), kind) != kinds_.end();
}

std::size_t Watcher::take(std::string &out, std::size_t most) {
    batch_.clear();
    std::uint64_t lost = 0;
    std::uint64_t lost_until = 0; // the seq of the first event after those lost
    most = std::max<std::size_t>(1, most);
    {
        std::unique_lock lock(hub_.mutex_);
        woken_ = false;
        for (;;) {
            const std::uint64_t first = hub_.first_kept();
            if (next_ < first) {
                lost += first - next_;
                next_ = first;
                lost_until = first;
            }
            const std::deque<detail::Record> &records = hub_.records_;
            std::size_t at = static_cast<std::size_t>(next_ - first);
            const std::size_t end = std::min(records.size(), at + kScanPerLock);
            for (; at < end && batch_.size() < most; ++at)
                if (wants(*records[at].kind))
                    batch_.push_back(records[at]);
            next_ = first + at;
            if (!batch_.empty() || at >= records.size() || batch_.size() >= most)
                break;
            // A long stretch of other kinds: let the publishers in before looking further.
            lock.unlock();
            lock.lock();
        }
    }
    std::size_t lines = 0;
    if (lost > 0) {
        out += "{\"seq\":" + std::to_string(lost_until) + ",\"time\":" + time_text() +
               ",\"kind\":\"dropped\",\"piece\":\"events\",\"count\":" + std::to_string(lost) +
               "}\n";
        ++lines;
    }
    for (detail::Record &record : batch_) {
        out += "{\"seq\":";
        out += std::to_string(record.seq);
        out += ',';
        out += *record.rest;
        out += '\n';
        ++lines;
    }
    batch_.clear(); // the texts go with the journal, not with the reader
    return lines;
}

// ---- hub ---------------------------------------------------------------------------------

namespace {
std::string new_run_name() {
    static std::atomic<unsigned> hubs{0};
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return std::to_string(::getpid()) + "-" + std::to_string(ms) + "-" +
           std::to_string(hubs.fetch_add(1) + 1);
}
} // namespace

Hub::Hub(Limits limits) : run_(new_run_name()), limits_(limits) {}

Hub &Hub::shared() {
    static Hub *hub = new Hub();
    return *hub;
}

std::unique_ptr<Watcher> Hub::watch(std::vector<std::string> kinds, std::function<void()> wake,
                                    std::optional<std::uint64_t> after) {
    std::lock_guard lock(mutex_);
    const std::uint64_t next = after ? std::min(*after, seq_) + 1 : seq_ + 1;
    std::unique_ptr<Watcher> watcher(new Watcher(*this, std::move(kinds), std::move(wake), next));
    watchers_.push_back(watcher.get());
    watching_.fetch_add(1, std::memory_order_relaxed);
    return watcher;
}

void Hub::leave(Watcher *watcher) {
    std::lock_guard lock(mutex_);
    auto it = std::find(watchers_.begin(), watchers_.end(), watcher);
    if (it == watchers_.end())
        return;
    watchers_.erase(it);
    watching_.fetch_sub(1, std::memory_order_relaxed);
}

bool Hub::watched() const {
    return watching_.load(std::memory_order_relaxed) != 0;
}

std::uint64_t Hub::published() const {
    std::lock_guard lock(mutex_);
    return seq_;
}

Hub::Journal Hub::journal() const {
    std::lock_guard lock(mutex_);
    Journal j;
    j.first = first_kept();
    j.last = seq_;
    j.dropped = dropped_;
    j.events = records_.size();
    j.bytes = bytes_;
    j.limits = limits_;
    return j;
}

void Hub::set_limits(Limits limits) {
    std::lock_guard lock(mutex_);
    limits_ = limits;
    trim();
}

void Hub::trim() {
    // The newest event stays whatever its size: a reader always gets the last one.
    while (records_.size() > 1 &&
           (records_.size() > limits_.events || bytes_ > limits_.bytes || limits_.events == 0)) {
        bytes_ -= records_.front().rest->size() + kRecordBytes;
        records_.pop_front();
        ++dropped_;
    }
}

bool Hub::wait_taken(std::chrono::milliseconds limit) const {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            const std::uint64_t first = first_kept();
            bool all = true;
            for (const Watcher *w : watchers_) {
                for (std::uint64_t s = std::max(w->next_, first); s <= seq_ && all; ++s)
                    all = !w->wants(*records_[static_cast<std::size_t>(s - first)].kind);
                if (!all)
                    break;
            }
            if (all)
                return true;
        }
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void Hub::deliver(std::string_view kind, std::string_view piece, const nlohmann::json &fields) {
    std::string members;
    if (fields.is_object() && !fields.empty()) {
        members = dump(fields); // {"a":1,...}
        members.pop_back();
        members.erase(0, 1);
    }
    deliver_members(kind, piece, members);
}

void Hub::deliver_members(std::string_view kind, std::string_view piece, std::string_view members) {
    // Serialised once, outside the lock: `"time":T,"kind":K,"piece":P,<members>}`.
    std::string rest;
    rest.reserve(48 + kind.size() + piece.size() + members.size());
    rest += "\"time\":";
    rest += time_text();
    rest += ",\"kind\":";
    append_json_text(rest, kind);
    rest += ",\"piece\":";
    append_json_text(rest, piece);
    if (!members.empty()) {
        rest += ',';
        rest += members;
    }
    rest += '}';
    keep(kind, std::move(rest));
}

void Hub::keep(std::string_view kind, std::string rest) {
    detail::Record record;
    const std::size_t size = rest.size();
    record.rest = std::make_shared<const std::string>(std::move(rest));

    std::lock_guard lock(mutex_);
    auto known = kinds_.find(kind);
    if (known == kinds_.end())
        known = kinds_.emplace(kind).first;
    record.kind = &*known;
    record.seq = ++seq_;
    records_.push_back(std::move(record));
    bytes_ += size + kRecordBytes;
    trim();
    for (Watcher *watcher : watchers_) {
        if (watcher->woken_ || !watcher->wake_ || !watcher->wants(kind))
            continue;
        watcher->woken_ = true;
        watcher->wake_();
    }
}

} // namespace trel::platform::events
