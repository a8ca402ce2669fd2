#include "platform/core/log.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/core/text_escape.hpp"
#include "platform/events/events.hpp"

namespace trel {

namespace {
std::mutex g_sink_mutex;

void write_stderr(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
}

LogSink &sink() {
    static LogSink *s = new LogSink(write_stderr);
    return *s;
}

// The piece a log line speaks for, for watchers that filter by piece: a service line by the
// family of its signature, a plain line by the prefix the platform's pieces write.
struct Voice {
    std::string_view mark;
    const char *piece;
};
constexpr Voice kSignatureVoices[] = {
    {"qohttps_", "https"},      {"Qohttps", "https"},      {"qodeeplink_", "deeplink"},
    {"QoDeepLink", "deeplink"}, {"gkw_", "gamecenter"},    {"GameCenterW", "gamecenter"},
    {"qocloud_", "cloud"},      {"QoCloud", "cloud"},      {"skw_", "store"},
    {"QoStore", "store"},       {"qogump_", "consent"},    {"QoGump", "consent"},
    {"qofb_", "backend"},       {"QoFirebase", "backend"}, {"qoadmob_", "ads"},
    {"QoAdMob", "ads"},         {"trel_", "host"},         {"SDL_main", "host"},
};
constexpr Voice kPlainVoices[] = {
    {"screen ", "application"},
    {"device control:", "control"},
    {"device profile:", "device"},
    {"store:", "store"},
    {"game centre:", "gamecenter"},
    {"consent:", "consent"},
    {"tracking:", "ads"},
    {"ads:", "ads"},
    {"Analytics:", "backend"},
    {"Crash reporter:", "backend"},
    {"Remote config:", "backend"},
    {"Backend:", "backend"},
    {"validation:", "validation"},
    {"trel:", "host"},
    {"found ", "host"},
};

const char *piece_of(const char *signature, std::string_view line) {
    if (signature) {
        std::string_view sig(signature);
        for (const Voice &v : kSignatureVoices)
            if (sig.find(v.mark) != std::string_view::npos)
                return v.piece;
        return "core";
    }
    for (const Voice &v : kPlainVoices)
        if (line.starts_with(v.mark))
            return v.piece;
    return "core";
}

// Every line goes to the sink and to the event hub's journal. No control
// character reaches either: a line's own line feeds stay (some lines of the services span
// several, as the platform writes them), every other control is written out. Outside text that
// could hold a line feed goes in through shown_text().
void emit(std::string_view raw, const char *signature) {
    const std::string shown = escape_controls(raw, /*keep_line_feeds=*/true);
    const std::string_view line = shown;
    {
        std::lock_guard lock(g_sink_mutex);
        sink()(line);
    }
    // Every line is an event: written here without a JSON object between, as it is the
    // commonest one.
    try {
        std::string members = "\"line\":";
        platform::events::append_json_text(members, line);
        platform::events::Hub::shared().deliver_members("log", piece_of(signature, line), members);
    } catch (...) {
        // Out of memory: the event is lost, the line is not.
    }
}

void append_v(std::string &out, const char *format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    char small[256];
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < sizeof small) {
        out.append(small, static_cast<size_t>(n));
        return;
    }
    size_t at = out.size();
    out.resize(at + static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data() + at, static_cast<size_t>(n) + 1, format, args);
    out.resize(at + static_cast<size_t>(n));
}
} // namespace

LogSink set_log_sink(LogSink next) {
    std::lock_guard lock(g_sink_mutex);
    LogSink old = std::move(sink());
    sink() = next ? std::move(next) : LogSink(write_stderr);
    return old;
}

double absolute_time_now() {
    constexpr double kUnixToReference = 978307200.0; // 2001-01-01T00:00:00Z in Unix seconds
    auto since_unix = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(since_unix).count() - kUnixToReference;
}

void vlog_line(const char *signature, const char *suffix, const char *format, va_list args) {
    // "(%f) " as the "C" locale writes it: a script's os.setlocale must not bring a comma.
    char head[64] = "(";
    auto [end, ec] = std::to_chars(head + 1, head + sizeof head, absolute_time_now(),
                                   std::chars_format::fixed, 6);
    std::string line(head, ec == std::errc() ? end : head + 1);
    line.append(") ");
    line.append(signature ? signature : "");
    line.append(suffix ? suffix : "");
    line.append(" - ");
    append_v(line, format, args);
    emit(line, signature ? signature : "");
}

void log_line(const char *signature, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vlog_line(signature, nullptr, format, args);
    va_end(args);
}

void log_block(const char *signature, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vlog_line(signature, "_block_invoke", format, args);
    va_end(args);
}

void log_plain(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string line;
    append_v(line, format, args);
    va_end(args);
    emit(line, nullptr);
}

} // namespace trel
