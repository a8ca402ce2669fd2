#include "platform/validation/validation_layer.hpp"

#include <csignal>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "api/trel_api_list.hpp"
#include "api/trel_codes.hpp"
#include "platform/core/log.hpp"
#include "platform/core/utf8.hpp"
#include "platform/events/events.hpp"

namespace trel::platform::validation {

namespace {

struct Row {
    CheckText text;
    const char *signature; // the function's, for the log line
};

constexpr Row kRows[] = {
#define TREL_CHECK(name, function, problem, advice)                                                \
    {{#name, #function, problem, advice}, api::sig::function.c_str()},
#include "platform/validation/checks.def"
#undef TREL_CHECK
};
static_assert(std::size(kRows) == kCheckCount);

// At most this many ended requests are followed at once; past it, new ones are not.
constexpr std::size_t kMaxFollowed = 1 << 16;
// A detail is cut to this many bytes before it goes into a line.
constexpr std::size_t kDetailBytes = 80;

std::size_t index_of(Check check) {
    return static_cast<std::size_t>(check);
}

// The check of requests never deleted for the service that made requests of `type`, from the
// list of request types: the row "<family>_not_deleted".
std::optional<Check> leak_check(int type) {
    static const std::unordered_map<int, Check> *const byType = [] {
        auto *map = new std::unordered_map<int, Check>;
        for (const codes::Entry &code : codes::entries) {
            if (code.kind() != codes::Kind::request_type)
                continue;
            std::string name = std::string(code.family) + "_not_deleted";
            for (std::size_t i = 0; i < kCheckCount; ++i)
                if (kRows[i].text.name == name)
                    map->emplace(code.number, static_cast<Check>(i));
        }
        return map;
    }();
    auto it = byType->find(type);
    return it == byType->end() ? std::nullopt : std::optional<Check>(it->second);
}

struct EndedRequest {
    Check check;
    std::uint64_t frame;
};

// A read of remote configuration while an activation ran, waiting for a read after it.
struct EarlyRead {
    Check check;
    int request;
    std::optional<std::uint64_t> endedAt; // the frame in which the last activation ended
};

struct State {
    std::atomic<bool> told[kCheckCount] = {};
    std::atomic<std::uint64_t> seen[kCheckCount] = {};
    std::atomic<std::uint64_t> total{0};
    std::atomic<std::uint64_t> frame{0};

    std::mutex mutex; // over what follows
    std::unordered_map<int, EndedRequest> ended;
    std::deque<std::pair<std::uint64_t, int>> endOrder; // (frame, id), oldest first
    int activations = 0;
    int activationRequest = 0;
    std::optional<EarlyRead> early;
};

// Never destroyed: a background thread may report while the process exits.
State &state() {
    static State *s = new State;
    return *s;
}

// The detail as a line may carry it: at most kDetailBytes (cut before a UTF-8 sequence, "..."
// after), control bytes shown as "?", and every byte over 0x7F too in a text that is not UTF-8.
std::string printable(std::string_view detail) {
    const bool utf8 = is_valid_utf8(detail);
    bool cut = detail.size() > kDetailBytes;
    if (cut) {
        std::size_t end = kDetailBytes;
        while (end > 0 && (static_cast<unsigned char>(detail[end]) & 0xC0) == 0x80)
            --end;
        detail = detail.substr(0, end);
    }
    std::string out;
    out.reserve(detail.size() + 3);
    for (char c : detail) {
        auto byte = static_cast<unsigned char>(c);
        out.push_back(byte < 0x20 || byte == 0x7F || (!utf8 && byte > 0x7F) ? '?' : c);
    }
    if (cut)
        out += "...";
    return out;
}

std::string message_of(const Row &row, std::string_view detail) {
    std::string problem(row.text.problem);
    if (std::size_t at = problem.find("{}"); at != std::string::npos)
        problem.replace(at, 2, detail);
    return problem + "; " + std::string(row.text.advice);
}

void tell(Check check, const std::string &detail) {
    const Row &row = kRows[index_of(check)];
    std::string message = message_of(row, detail);
    log_line(row.signature, "validation: %s", message.c_str());
    events::publish("validation", "validation", [&] {
        return nlohmann::json{{"event", "misuse"},
                              {"check", row.text.name},
                              {"function", row.text.function},
                              {"message", message},
                              {"mode", mode_name(mode())}};
    });
}

// Counts the check; true the first time, when it is to be told.
bool count(Check check) {
    State &s = state();
    std::size_t i = index_of(check);
    s.seen[i].fetch_add(1, std::memory_order_relaxed);
    s.total.fetch_add(1, std::memory_order_relaxed);
    return !s.told[i].exchange(true, std::memory_order_acq_rel);
}

} // namespace

namespace detail {

void report(Check check, std::string_view detail) noexcept {
    try {
        if (count(check))
            tell(check, printable(detail));
    } catch (...) {
        // Out of memory while telling: the check is counted, its line lost.
    }
}

void report_quoted(Check check, const char *text, std::size_t size) noexcept {
    try {
        if (count(check))
            tell(check, text ? "\"" + printable(std::string_view(text, size)) + "\""
                             : std::string("(null)"));
    } catch (...) {
    }
}

void request_ended(int id, int type) noexcept {
    State &s = state();
    std::uint64_t frame = s.frame.load(std::memory_order_relaxed);
    if (frame == 0)
        return; // no frame loop: nothing counts the frames a request waits
    std::optional<Check> check = leak_check(type);
    if (!check || s.told[index_of(*check)].load(std::memory_order_relaxed))
        return;
    try {
        std::lock_guard lock(s.mutex);
        if (s.ended.size() >= kMaxFollowed)
            return;
        if (s.ended.emplace(id, EndedRequest{*check, frame}).second)
            s.endOrder.emplace_back(frame, id);
    } catch (...) {
    }
}

void request_deleted(int id) noexcept {
    State &s = state();
    std::lock_guard lock(s.mutex);
    s.ended.erase(id);
}

void activation_started(int request) noexcept {
    State &s = state();
    std::lock_guard lock(s.mutex);
    ++s.activations;
    s.activationRequest = request;
}

void activation_ended() noexcept {
    State &s = state();
    std::lock_guard lock(s.mutex);
    if (s.activations > 0)
        --s.activations;
    if (s.activations == 0 && s.early && !s.early->endedAt)
        s.early->endedAt = s.frame.load(std::memory_order_relaxed);
}

void remote_config_read(Check check) noexcept {
    State &s = state();
    std::lock_guard lock(s.mutex);
    if (s.activations > 0) {
        if (!s.early || s.early->endedAt)
            s.early = EarlyRead{check, s.activationRequest, std::nullopt};
    } else if (s.early && s.early->endedAt) {
        s.early.reset(); // read again once the values had come
    }
}

} // namespace detail

Mode profile_mode(const DeviceProfile &profile, std::string *problem) {
    const nlohmann::json &json = profile.json();
    auto it = json.find("validation");
    if (it == json.end() || it->is_null())
        return Mode::warn;
    if (it->is_string()) {
        if (*it == "off")
            return Mode::off;
        if (*it == "warn")
            return Mode::warn;
        if (*it == "error")
            return Mode::error;
    }
    if (problem)
        *problem = "validation must be \"off\", \"warn\" or \"error\"; it is \"warn\"";
    return Mode::warn;
}

void check_profile(const DeviceProfile &profile, std::vector<std::string> &problems) {
    std::string problem;
    (void)profile_mode(profile, &problem);
    if (!problem.empty())
        problems.push_back(std::move(problem));
}

void start() {
    static std::once_flag once;
    std::call_once(once, [] {
        // A bad value is said at start with the other pieces' (check_profile).
        Mode m = profile_mode(device_profile(), nullptr);
        detail::g_mode.store(static_cast<int>(m), std::memory_order_relaxed);
    });
}

Mode mode() noexcept {
    return static_cast<Mode>(detail::g_mode.load(std::memory_order_relaxed));
}

const char *mode_name(Mode m) noexcept {
    switch (m) {
    case Mode::off:
        return "off";
    case Mode::warn:
        return "warn";
    case Mode::error:
        return "error";
    }
    return "off";
}

void frame() noexcept {
    if (!on())
        return;
    State &s = state();
    const std::uint64_t now = s.frame.fetch_add(1, std::memory_order_relaxed) + 1;
    std::vector<std::pair<Check, int>> due;
    {
        std::lock_guard lock(s.mutex);
        while (!s.endOrder.empty() && now - s.endOrder.front().first >= kLeakFrames) {
            auto [frame, id] = s.endOrder.front();
            s.endOrder.pop_front();
            auto it = s.ended.find(id);
            if (it == s.ended.end() || it->second.frame != frame)
                continue; // deleted since
            try {
                due.emplace_back(it->second.check, id);
            } catch (...) {
            }
            s.ended.erase(it);
        }
        if (s.early && s.early->endedAt && now - *s.early->endedAt >= kFreshReadFrames) {
            try {
                due.emplace_back(s.early->check, s.early->request);
            } catch (...) {
            }
            s.early.reset();
        }
    }
    for (auto &[check, id] : due)
        detail::report(check, std::to_string(id));
}

int exit_status(int status) noexcept {
    if (mode() != Mode::error || seen_total() == 0)
        return status;
    if (status != 0 && status != 128 + SIGINT && status != 128 + SIGTERM)
        return status; // it says the run failed already, and how
    std::size_t kinds = 0;
    for (std::size_t i = 0; i < kCheckCount; ++i)
        kinds += state().told[i].load(std::memory_order_relaxed) ? 1 : 0;
    log_plain("trel: validation: %llu misuses of the C interface seen (%zu checks): the process "
              "ends with status %d instead of %d",
              static_cast<unsigned long long>(seen_total()), kinds, kMisuseStatus, status);
    return kMisuseStatus;
}

const CheckText &text_of(Check check) noexcept {
    return kRows[index_of(check)].text;
}

std::uint64_t seen(Check check) noexcept {
    return state().seen[index_of(check)].load(std::memory_order_relaxed);
}

std::uint64_t seen_total() noexcept {
    return state().total.load(std::memory_order_relaxed);
}

void set_mode_for_testing(Mode m) {
    detail::g_mode.store(static_cast<int>(m), std::memory_order_relaxed);
}

void reset_for_testing() {
    State &s = state();
    for (std::size_t i = 0; i < kCheckCount; ++i) {
        s.told[i].store(false);
        s.seen[i].store(0);
    }
    s.total.store(0);
    s.frame.store(0);
    detail::g_calls.store(0);
    std::lock_guard lock(s.mutex);
    s.ended.clear();
    s.endOrder.clear();
    s.activations = 0;
    s.activationRequest = 0;
    s.early.reset();
}

} // namespace trel::platform::validation
