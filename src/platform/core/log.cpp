#include "platform/core/log.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include <sys/types.h>

#include "platform/core/log_voices.hpp"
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
    // Never destroyed, so code that logs while statics are torn down at exit still finds a sink.
    static LogSink *s = new LogSink(write_stderr);
    return *s;
}

// Every line goes to the sink and to the event hub's journal. No control character reaches
// either: the line feeds left are the line's own (its format's, or a multi-line argument's),
// every other control is written out.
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
        platform::events::Hub::shared().deliver_members("log", log_voice_of(signature, line),
                                                        members);
    } catch (...) {
        // Out of memory: the event is lost, the line is not.
    }
}

// One conversion of the format with its value, as the C library writes it. `directive` is the
// conversion's own text ("%-8.3f"); its '*' take `stars` values first.
template <class T>
void append_one(std::string &out, const char *directive, int stars, const int *star, T value) {
    char small[128];
    auto print = [&](char *to, std::size_t size) {
        if (stars == 0)
            return std::snprintf(to, size, directive, value);
        if (stars == 1)
            return std::snprintf(to, size, directive, star[0], value);
        return std::snprintf(to, size, directive, star[0], star[1], value);
    };
    const int n = print(small, sizeof small);
    if (n < 0)
        return;
    if (static_cast<std::size_t>(n) < sizeof small) {
        out.append(small, static_cast<std::size_t>(n));
        return;
    }
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(n) + 1);
    print(out.data() + at, static_cast<std::size_t>(n) + 1);
    out.resize(at + static_cast<std::size_t>(n));
}

// A text argument: its bytes up to the precision, every control written out (line feeds too
// unless `keep_line_feeds`), then padded to the width in bytes as "%s" pads.
void append_text(std::string &out, std::string_view text, bool left, int width,
                 bool keep_line_feeds) {
    const std::string shown = escape_controls(text, keep_line_feeds);
    const std::size_t pad =
        width > 0 && shown.size() < static_cast<std::size_t>(width) ? width - shown.size() : 0;
    if (!left)
        out.append(pad, ' ');
    out += shown;
    if (left)
        out.append(pad, ' ');
}

// `format` with `args` as vsnprintf writes it, except that every text ("%s", "%c") is outside
// text: it cannot end the line. The compiler has checked the arguments against the format
// (the functions' format attribute), so each is read here as its conversion says.
void append_v(std::string &out, const char *format, va_list args, bool keep_line_feeds) {
    const int error = errno; // for "%m"
    for (const char *p = format; *p;) {
        const char *percent = std::strchr(p, '%');
        if (!percent) {
            out.append(p);
            return;
        }
        out.append(p, percent);
        const char *c = percent + 1;
        if (*c == '%') {
            out += '%';
            p = c + 1;
            continue;
        }
        bool left = false;
        for (; *c && std::strchr("-+ #0'I", *c); ++c)
            left = left || *c == '-';
        int star[2] = {0, 0};
        int stars = 0;
        int width = 0, precision = -1;
        if (*c == '*') {
            width = star[stars++] = va_arg(args, int);
            ++c;
        } else {
            for (; *c >= '0' && *c <= '9'; ++c)
                width = width * 10 + (*c - '0');
        }
        if (width < 0) { // a negative '*' width is the '-' flag
            left = true;
            width = width == INT_MIN ? INT_MAX : -width;
        }
        if (*c == '.') {
            ++c;
            precision = 0;
            if (*c == '*') {
                precision = star[stars++] = va_arg(args, int);
                ++c;
            } else {
                for (; *c >= '0' && *c <= '9'; ++c)
                    precision = precision * 10 + (*c - '0');
            }
        }
        // Length modifiers: hh h l ll L j z t q.
        int longs = 0;
        char size = 0;
        for (; *c && std::strchr("hlLjztq", *c); ++c) {
            if (*c == 'l')
                ++longs;
            else if (*c != 'h')
                size = *c;
        }
        const char conversion = *c;
        if (!conversion) { // a cut conversion: written as it stands
            out.append(percent);
            return;
        }
        p = c + 1;
        const std::string directive_text(percent, p); // "%-8.3f": short, kept in the object itself
        const char *directive = directive_text.c_str();
        switch (conversion) {
        case 's':
            if (longs > 0) { // a wide text: never one of ours; only taken off the list
                va_arg(args, const wchar_t *);
                break;
            }
            if (const char *text = va_arg(args, const char *); !text)
                append_text(out, "(null)", left, width, keep_line_feeds);
            else
                append_text(out,
                            std::string_view(text, precision >= 0 ? strnlen(text, precision)
                                                                  : std::strlen(text)),
                            left, width, keep_line_feeds);
            break;
        case 'c': {
            const char one = static_cast<char>(va_arg(args, int));
            append_text(out, std::string_view(&one, 1), left, width, keep_line_feeds);
            break;
        }
        case 'd':
        case 'i':
            if (size == 'j')
                append_one(out, directive, stars, star, va_arg(args, std::intmax_t));
            else if (size == 'z')
                append_one(out, directive, stars, star, va_arg(args, ssize_t));
            else if (size == 't')
                append_one(out, directive, stars, star, va_arg(args, std::ptrdiff_t));
            else if (longs >= 2 || size == 'q' || size == 'L')
                append_one(out, directive, stars, star, va_arg(args, long long));
            else if (longs == 1)
                append_one(out, directive, stars, star, va_arg(args, long));
            else
                append_one(out, directive, stars, star, va_arg(args, int));
            break;
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            if (size == 'j')
                append_one(out, directive, stars, star, va_arg(args, std::uintmax_t));
            else if (size == 'z')
                append_one(out, directive, stars, star, va_arg(args, std::size_t));
            else if (size == 't')
                append_one(out, directive, stars, star, va_arg(args, std::ptrdiff_t));
            else if (longs >= 2 || size == 'q' || size == 'L')
                append_one(out, directive, stars, star, va_arg(args, unsigned long long));
            else if (longs == 1)
                append_one(out, directive, stars, star, va_arg(args, unsigned long));
            else
                append_one(out, directive, stars, star, va_arg(args, unsigned));
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            if (size == 'L')
                append_one(out, directive, stars, star, va_arg(args, long double));
            else
                append_one(out, directive, stars, star, va_arg(args, double));
            break;
        case 'p':
            append_one(out, directive, stars, star, va_arg(args, void *));
            break;
        case 'S':
        case 'n': // a wide text, never one of ours; a count, which nobody asks a log line for
            va_arg(args, void *);
            break;
        case 'C':
            va_arg(args, int);
            break;
        case 'm':
            out += std::strerror(error);
            break;
        default: // none the C library knows
            out += directive_text;
            break;
        }
    }
}
} // namespace

LogSink set_log_sink(LogSink next) {
    std::lock_guard lock(g_sink_mutex);
    LogSink old = std::move(sink());
    // An empty function brings back standard error, so the sink can be called without a check.
    sink() = next ? std::move(next) : LogSink(write_stderr);
    return old;
}

double absolute_time_now() {
    constexpr double kUnixToReference = 978307200.0; // 2001-01-01T00:00:00Z in Unix seconds
    auto since_unix = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(since_unix).count() - kUnixToReference;
}

namespace {
void vlog(const char *signature, const char *suffix, bool keep_line_feeds, const char *format,
          va_list args) {
    // "(%f) " as the "C" locale writes it: a script's os.setlocale must not bring a comma.
    char head[64] = "(";
    auto [end, ec] = std::to_chars(head + 1, head + sizeof head, absolute_time_now(),
                                   std::chars_format::fixed, 6);
    std::string line(head, ec == std::errc() ? end : head + 1);
    line.append(") ");
    line.append(signature ? signature : "");
    line.append(suffix ? suffix : "");
    line.append(" - ");
    append_v(line, format, args, keep_line_feeds);
    emit(line, signature ? signature : "");
}
} // namespace

void vlog_line(const char *signature, const char *suffix, const char *format, va_list args) {
    vlog(signature, suffix, false, format, args);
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

void log_multiline(const char *signature, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vlog(signature, nullptr, true, format, args);
    va_end(args);
}

void log_plain(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string line;
    append_v(line, format, args, false);
    va_end(args);
    emit(line, nullptr);
}

const char *log_voice_of(const char *signature, std::string_view line) {
    for (std::size_t i = 0; i < kLogVoiceCount; ++i) {
        const LogVoice &v = kLogVoices[i];
        if (signature
                ? v.signature && std::string_view(signature).find(v.mark) != std::string_view::npos
                : !v.signature && line.starts_with(v.mark))
            return v.voice;
    }
    return "core";
}

} // namespace trel
