/*
 * Checks events on the caller's thread, holds the good ones in memory and appends them as JSON
 * lines to a file from a queued task. logEvent puts an event in pending_ and queues writeBatches
 * unless a writer is already marked as active; writeBatches swaps the whole list out, writes it,
 * and repeats until the list is empty. Refused events and parameters go to a short in-memory list
 * instead. mutex_ guards the in-memory state, fileMutex_ the passage from memory to file, and code
 * that needs both takes fileMutex_ first. The readers parse the file back and skip lines that are
 * not JSON objects.
 */
#include "platform/backend/analytics.hpp"

#include "platform/core/file_bytes.hpp"
#include "platform/core/file_sync.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/core/log.hpp"
#include "platform/core/nesting.hpp"
#include "platform/device/json_text.hpp"
#include "platform/events/events.hpp"

namespace trel::platform {

namespace {

// Counted in bytes. The text returned by name_problem spells out the 40, so the two change
// together.
constexpr std::size_t kMaxNameLength = 40;
// Bounds the memory used when a game keeps logging bad names: the 101st record pushes out the
// oldest.
constexpr std::size_t kDroppedKept = 100;
constexpr std::array<std::string_view, 3> kReservedPrefixes = {"firebase_", "google_", "ga_"};
// Event names the real client keeps for itself.
constexpr std::string_view kReservedEvents[] = {"ad_activeview",
                                                "ad_click",
                                                "ad_exposure",
                                                "ad_impression",
                                                "ad_query",
                                                "ad_reward",
                                                "adunit_exposure",
                                                "app_background",
                                                "app_clear_data",
                                                "app_exception",
                                                "app_open",
                                                "app_remove",
                                                "app_store_refund",
                                                "app_store_subscription_cancel",
                                                "app_store_subscription_convert",
                                                "app_store_subscription_renew",
                                                "app_uninstall",
                                                "app_update",
                                                "app_upgrade",
                                                "dynamic_link_app_open",
                                                "dynamic_link_app_update",
                                                "dynamic_link_first_open",
                                                "error",
                                                "first_open",
                                                "first_visit",
                                                "in_app_purchase",
                                                "notification_dismiss",
                                                "notification_foreground",
                                                "notification_open",
                                                "notification_receive",
                                                "os_update",
                                                "screen_view",
                                                "session_start",
                                                "session_start_with_rollout",
                                                "user_engagement"};

// Plain ASCII ranges, so the result does not depend on the locale and the bytes of a multi-byte
// character are never letters.
bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Returns the first rule broken, worded to follow "its name" in the log and in the dropped record;
// an empty text means the name is good. The empty test must come first because name[0] is read
// later. For example "2fast" gives "does not start with a letter", and "ga_x" passes the character
// rules but fails on its prefix.
std::string name_problem(std::string_view name) {
    if (name.empty())
        return "is empty";
    if (name.size() > kMaxNameLength)
        return "is longer than 40 characters";
    if (!is_letter(name[0]))
        return "does not start with a letter";
    for (char c : name)
        if (!is_letter(c) && !(c >= '0' && c <= '9') && c != '_')
            return "holds a character other than letters, digits and underscores";
    for (std::string_view prefix : kReservedPrefixes)
        if (name.starts_with(prefix))
            return "starts with the reserved prefix " + std::string(prefix);
    return {};
}

// A name as the warning shows it: at most 48 bytes, cut before a UTF-8 continuation byte.
std::string shown(std::string_view text) {
    if (text.size() <= 48)
        return std::string(text);
    // text[48] exists here, since the text is longer than 48 bytes. With a three-byte character in
    // bytes 46 to 48, n steps from 48 over two continuation bytes to 46, so the whole character is
    // left out and 46 bytes are kept.
    std::size_t n = 48;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    return std::string(text.substr(0, n)) + "...";
}

// Writes UTC with milliseconds: 1767323045678 ms splits into 1767323045 s and 678, giving
// "2026-01-02T03:04:05.678Z". gmtime_r fills a local tm, so threads logging at once do not share a
// buffer.
std::string iso_time(std::chrono::system_clock::time_point t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms % 1000));
    return buffer;
}

} // namespace

std::string event_name_problem(std::string_view name) {
    std::string problem = name_problem(name);
    if (!problem.empty())
        return problem;
    // Exact, case-sensitive match against the whole name, so "error" is refused while
    // "error_shown" is accepted.
    if (std::find(std::begin(kReservedEvents), std::end(kReservedEvents), name) !=
        std::end(kReservedEvents))
        return "is a reserved event name";
    return {};
}

std::string parameter_name_problem(std::string_view name) {
    return name_problem(name);
}

bool parameter_value_fits(std::string_view value) {
    // A code point takes at least one byte, so a value of at most 100 bytes fits without counting.
    if (value.size() <= kMaxParameterValueLength)
        return true;
    std::size_t characters = 0;
    // Counts the bytes that start a code point, skipping continuation bytes (10xxxxxx). Sixty
    // two-byte characters are 120 bytes but count as 60 and fit; 101 ASCII letters fail at the
    // last one.
    for (char c : value)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 &&
            ++characters > kMaxParameterValueLength)
            return false;
    return true;
}

JsonLinesAnalytics::JsonLinesAnalytics(std::filesystem::path file, TaskQueue &queue,
                                       std::function<std::chrono::system_clock::time_point()> now)
    : file_(std::move(file)), queue_(queue),
      now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }) {}

// Queued write tasks hold a bare `this`, so they must finish before the members go away.
JsonLinesAnalytics::~JsonLinesAnalytics() {
    queue_.wait_idle();
}

void JsonLinesAnalytics::enable() {
    std::lock_guard lock(mutex_);
    enabled_ = true;
}

void JsonLinesAnalytics::logEvent(
    std::string_view name, const std::optional<std::map<std::string, std::string>> &parameters) {
    // Dated before any check or wait, so the time is that of the call and not of the write.
    Event event{now_(), {}, {}};
    {
        // The lock ends with this block: dropped() takes mutex_ again further down, and a
        // std::mutex must not be locked twice by one thread.
        std::lock_guard lock(mutex_);
        if (!enabled_)
            return;
    }
    if (std::string problem = event_name_problem(name); !problem.empty()) {
        log_plain("Analytics: event \"%s\" dropped: its name %s", shown(name).c_str(),
                  problem.c_str());
        dropped(event.time, shown(name), nullptr, "its name " + problem);
        return;
    }
    event.name = name;
    if (parameters) {
        // A bad parameter is left out alone; the event still goes on with the others, or with an
        // empty map when none is left.
        for (const auto &[key, value] : *parameters) {
            if (std::string problem = parameter_name_problem(key); !problem.empty()) {
                log_plain("Analytics: parameter \"%s\" of event \"%s\" dropped: its name %s",
                          shown(key).c_str(), event.name.c_str(), problem.c_str());
                std::string parameter = shown(key);
                dropped(event.time, event.name, &parameter, "its name " + problem);
            } else if (!parameter_value_fits(value)) {
                log_plain("Analytics: parameter \"%s\" of event \"%s\" dropped: its value is "
                          "longer than 100 characters",
                          key.c_str(), event.name.c_str());
                dropped(event.time, event.name, &key, "its value is longer than 100 characters");
            } else
                event.parameters.emplace(key, value);
        }
    }
    // Published before the event is moved into pending_ below, after which its name and parameters
    // could no longer be read here.
    events::publish("backend", "backend", [&] {
        return nlohmann::json{{"event", "logged"},
                              {"name", event.name},
                              {"parameters", event.parameters},
                              {"at", iso_time(event.time)}};
    });
    bool startWriter = false;
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(event));
        // Only the caller that turns writing_ from false to true queues a task, so one writer
        // serves many events: those added while it runs are taken by its next swap.
        startWriter = !writing_;
        writing_ = true;
    }
    if (startWriter) {
        try {
            queue_.async([this] { writeBatches(); });
        } catch (...) {
            // The event stays in pending_. Were writing_ left true, no later call would queue a
            // writer and the list would only grow.
            std::lock_guard lock(mutex_);
            writing_ = false; // the next event tries again
        }
    }
}

// `parameter` is null when the whole event was refused; the record then has no "parameter" key.
void JsonLinesAnalytics::dropped(std::chrono::system_clock::time_point time, std::string_view name,
                                 const std::string *parameter, const std::string &why) {
    nlohmann::json record = {{"time", iso_time(time)}, {"name", name}, {"why", why}};
    if (parameter)
        record["parameter"] = *parameter;
    events::publish("backend", "backend", [&] {
        // Watchers get a copy with "time" renamed to "at" and an "event" key, matching the shape
        // of the "logged" event; the kept record stays unchanged.
        nlohmann::json event = record;
        event["event"] = "dropped";
        event["at"] = event["time"];
        event.erase("time");
        return event;
    });
    std::lock_guard lock(mutex_);
    dropped_.push_back(std::move(record));
    if (dropped_.size() > kDroppedKept)
        dropped_.pop_front();
}

nlohmann::json JsonLinesAnalytics::recentEvents(std::size_t most) const {
    nlohmann::json out = nlohmann::json::array();
    // Taken before mutex_, as in writeBatches; the opposite order could deadlock with the writer.
    std::lock_guard file(fileMutex_);
    {
        // Released before the file is read, so logEvent does not wait for the disk.
        std::lock_guard lock(mutex_);
        for (auto it = pending_.rbegin(); it != pending_.rend() && out.size() < most; ++it)
            out.push_back(
                {{"time", iso_time(it->time)}, {"name", it->name}, {"parameters", it->parameters}});
    }
    // About 200 bytes a line: enough of the tail for `most` events.
    std::vector<nlohmann::json> written = read_analytics_tail(file_, most * 512 + 4096);
    // Fills up what pending_ did not supply: with `most` 10 and 3 events pending, up to 7 come
    // from the end of the file.
    for (auto it = written.rbegin(); it != written.rend() && out.size() < most; ++it)
        out.push_back(std::move(*it));
    return out;
}

nlohmann::json JsonLinesAnalytics::droppedEvents() const {
    std::lock_guard lock(mutex_);
    return nlohmann::json(std::vector<nlohmann::json>(dropped_.rbegin(), dropped_.rend()));
}

void JsonLinesAnalytics::writeBatches() {
    bool reported = false;
    for (;;) {
        std::vector<Event> batch;
        // Locked anew for each batch, before the swap, so a reader can get in between batches but
        // never while one is on its way to the file.
        std::lock_guard file(fileMutex_);
        {
            std::lock_guard lock(mutex_);
            batch.swap(pending_);
            if (batch.empty()) {
                // Cleared under the same lock that found the list empty. An event added afterwards
                // sees false and queues a new writer, so none is left behind without one.
                writing_ = false;
                return;
            }
        }
        try {
            std::string text;
            for (const Event &e : batch) {
                nlohmann::json line = {
                    {"time", iso_time(e.time)}, {"name", e.name}, {"parameters", e.parameters}};
                // Indent -1 keeps the object on one line, and line breaks inside texts are
                // escaped. `replace` substitutes invalid UTF-8; the default handler would throw
                // and cost the whole batch.
                text += line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                text += '\n';
            }
            std::filesystem::create_directories(file_.parent_path());
            if (!tailChecked_) {
                // A crash may have torn the last line: the first batch starts a fresh one.
                std::ifstream in(file_, std::ios::binary | std::ios::ate);
                // Opened at the end, so tellg is the file's size; a file that is absent or empty
                // needs no line break.
                if (in && in.tellg() > 0) {
                    in.seekg(-1, std::ios::end);
                    if (in.get() != '\n')
                        text.insert(text.begin(), '\n');
                }
                tailChecked_ = true;
            }
            // Asked before the stream below creates the file, as afterwards it would exist either
            // way.
            std::error_code ec;
            bool made = !std::filesystem::exists(file_, ec);
            {
                // The inner block closes the stream before the sync. The flush makes a write error
                // show in the stream's state before it is tested.
                std::ofstream out(file_, std::ios::binary | std::ios::app);
                out << text;
                out.flush();
                if (!out)
                    throw std::runtime_error("cannot write " + file_.string());
            }
            // Written lines survive a power cut too: the file is synced, and its folder once
            // the file is new.
            if (!sync_file(file_) || (made && !sync_folder(file_.parent_path())))
                throw std::runtime_error("cannot sync " + file_.string());
        } catch (const std::exception &e) {
            // One log line for each run of the writer, however many batches fail. A failed batch
            // is not put back; the loop goes on with the next.
            if (!reported)
                log_plain("Analytics: %zu events lost: %s", batch.size(), e.what());
            reported = true;
        }
    }
}

namespace {

// Whether a line can be a JSON object as the parser reads it: after a UTF-8 byte order mark,
// which it skips, and blanks, a '{'.
bool may_be_object(std::string_view line) {
    if (line.starts_with("\xEF\xBB\xBF"))
        line.remove_prefix(3);
    // A line of blanks only gives npos, which must be tested before indexing.
    std::size_t at = line.find_first_not_of(" \t\n\r");
    return at != std::string_view::npos && line[at] == '{';
}

} // namespace

std::vector<nlohmann::json> read_analytics_events(const std::filesystem::path &file) {
    std::vector<nlohmann::json> events;
    std::optional<std::string> bytes = read_file_bytes(file);
    if (!bytes)
        return events;
    // A view into `bytes`, which has to outlive the loop.
    std::string_view rest = *bytes;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // A last line without a line break leaves `rest` empty, which ends the loop.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!may_be_object(line))
            continue; // would parse to no object, or fail (and a failure builds its message)
        nlohmann::json event;
        // A torn line such as {"name": "lev passes may_be_object but fails here and is skipped.
        if (parse_json_text(line, event, nullptr) && event.is_object())
            events.push_back(std::move(event));
    }
    return events;
}

std::vector<nlohmann::json> read_analytics_tail(const std::filesystem::path &file,
                                                std::size_t bytes) {
    std::vector<nlohmann::json> events;
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in)
        return events;
    std::streamoff size = in.tellg();
    // True only when the file is larger than the tail, so the seek below cannot go under 0. For
    // 1000 bytes and a tail of 300 it goes to 699: if that byte is a line break, the line starting
    // at 700 is kept whole.
    bool cut = size > static_cast<std::streamoff>(bytes);
    // From the byte before the tail: the first getline ends the line cut by the tail (or reads
    // nothing when the tail starts a line).
    in.seekg(cut ? size - static_cast<std::streamoff>(bytes) - 1 : 0);
    std::string line;
    if (cut)
        std::getline(in, line);
    while (std::getline(in, line)) {
        nlohmann::json event;
        if (parse_json_text(line, event, nullptr) && event.is_object())
            events.push_back(std::move(event));
    }
    return events;
}

} // namespace trel::platform
