// The services' log line: "(%f) %s - " + message, with the seconds since 2001-01-01 UTC
// and the signature text of the function that logs. Outside text only ever goes in as an
// argument, never as the format. Every text argument ("%s") is taken for outside text: its line
// breaks and other control characters are written out ("\n", "\r", "\u001b"), so a URL or a
// key cannot split its line or forge another. The format's own line feeds stay (some lines
// span several by design), and log_multiline keeps those of its arguments too.
#pragma once

#include <cstdarg>
#include <functional>
#include <string_view>

namespace trel {

using LogSink = std::function<void(std::string_view line)>;

// Where lines go: standard error unless replaced (tests capture them). Returns the old sink.
LogSink set_log_sink(LogSink sink);

// Seconds since 2001-01-01 00:00:00 UTC, the platform's absolute-time reference.
double absolute_time_now();

// A service log line from the function with this signature text.
void log_line(const char *signature, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The same from a completion handler inside that function: "<signature>_block_invoke".
void log_block(const char *signature, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// A service log line whose texts span several lines by design (a list written one item a
// line): its arguments keep their line feeds, so outside text inside them must already be
// written out (shown_text). Every other control character is still written out.
void log_multiline(const char *signature, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// A plain system log line, without the service layout.
void log_plain(const char *format, ...) __attribute__((format(printf, 1, 2)));

void vlog_line(const char *signature, const char *suffix, const char *format, va_list args);

} // namespace trel
