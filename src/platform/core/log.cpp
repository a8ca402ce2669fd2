#include "platform/core/log.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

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

void emit(std::string_view line) {
    std::lock_guard lock(g_sink_mutex);
    sink()(line);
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
    emit(line);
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
    emit(line);
}

} // namespace trel
