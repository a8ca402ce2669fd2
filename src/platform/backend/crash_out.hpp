// A small buffered writer over a file descriptor, async-signal-safe (write(2) only), for what a
// crash writes: its report's JSON and its line on standard error.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace trel::platform {

struct CrashOut {
    int fd;
    char buf[4096];
    std::size_t n = 0;

    void flush() {
        std::size_t at = 0;
        while (at < n) {
            ssize_t w = ::write(fd, buf + at, n - at);
            if (w <= 0)
                break;
            at += static_cast<std::size_t>(w);
        }
        n = 0;
    }
    void put(char c) {
        if (n == sizeof buf)
            flush();
        buf[n++] = c;
    }
    void raw(const char *s) {
        while (*s)
            put(*s++);
    }
    void number(unsigned long long v, int base = 10) {
        char digits[24];
        int i = 0;
        do {
            digits[i++] = "0123456789abcdef"[v % base];
            v /= base;
        } while (v);
        while (i)
            put(digits[--i]);
    }
    void signed_number(long long v) {
        if (v < 0) {
            put('-');
            number(static_cast<unsigned long long>(-(v + 1)) + 1);
        } else {
            number(static_cast<unsigned long long>(v));
        }
    }
    void hex(std::uintptr_t v) {
        raw("0x");
        number(v, 16);
    }
    // One byte of a JSON string (UTF-8 passes as it is).
    void escaped(char c) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u == '"' || u == '\\') {
            put('\\');
            put(c);
        } else if (u < 0x20) {
            raw("\\u00");
            put("0123456789abcdef"[u >> 4]);
            put("0123456789abcdef"[u & 15]);
        } else {
            put(c);
        }
    }
    void text(const char *s, std::size_t len) {
        put('"');
        for (std::size_t i = 0; i < len; ++i)
            escaped(s[i]);
        put('"');
    }
    void text(const char *s) {
        put('"');
        while (*s)
            escaped(*s++);
        put('"');
    }
};

} // namespace trel::platform
