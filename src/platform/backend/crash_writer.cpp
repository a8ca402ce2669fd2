#include "platform/backend/crash_writer.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <typeinfo>

#include <nlohmann/json.hpp>

#include "platform/backend/backend.hpp"
#include "platform/backend/crash_reporter.hpp"
#include "platform/clock/device_clock.hpp"
#include "platform/core/log.hpp"
#include "platform/events/events.hpp"

namespace trel::platform {

namespace fs = std::filesystem;

namespace {

// ---- What a crash needs, set up before it: no allocation and no lock once it happens. ----

constexpr std::size_t kRing = SandboxCrashReporter::kLogRingBytes;
constexpr int kSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGILL, SIGFPE};

struct CrashState {
    char unsent[PATH_MAX]; // the unsent/ folder, made at installation
    // The log ring: the newest kRing bytes of "line\n" records; `written` counts every byte.
    char ring[kRing];
    std::atomic<std::size_t> written{0};
    std::atomic<bool> reported{false};
    // The device clock dates a report; reading it is async-signal-safe.
    std::atomic<const DeviceClock *> clock{nullptr};
    char written_name[64]; // the file name of the report written last
};
CrashState g_crash;
std::atomic<bool> g_installed{false};

// A small buffered writer over a file descriptor, async-signal-safe.
struct Out {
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
};

std::size_t length(const char *s) {
    std::size_t n = 0;
    while (s[n])
        ++n;
    return n;
}

// Writes unsent/crash-<time>-<pid>.json (through a .tmp name, so a torn report is never
// taken for a finished one). Async-signal-safe.
bool write_report(const char *name, std::size_t nameLen, const char *reason,
                  std::size_t reasonLen) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (const DeviceClock *clock = g_crash.clock.load(std::memory_order_acquire)) {
        double at = clock->now();
        now.tv_sec = static_cast<time_t>(at);
        now.tv_nsec = static_cast<long>((at - static_cast<double>(now.tv_sec)) * 1e9);
    }
    char path[PATH_MAX + 64], final[PATH_MAX + 64];
    // The file names, built by hand.
    auto build = [&](char *into, bool temp) {
        std::size_t at = 0;
        auto add = [&](const char *s) {
            while (*s && at + 1 < PATH_MAX + 64)
                into[at++] = *s++;
        };
        auto add_number = [&](unsigned long long v) {
            char d[24];
            int i = 0;
            do {
                d[i++] = static_cast<char>('0' + v % 10);
                v /= 10;
            } while (v);
            while (i && at + 1 < PATH_MAX + 64)
                into[at++] = d[--i];
        };
        add(g_crash.unsent);
        add("/crash-");
        add_number(static_cast<unsigned long long>(now.tv_sec));
        add("-");
        add_number(static_cast<unsigned long long>(getpid()));
        add(temp ? ".json.tmp" : ".json");
        into[at] = '\0';
    };
    build(path, true);
    build(final, false);
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    Out out{fd, {}, 0};
    out.raw("{\"exception\": {\"name\": ");
    out.text(name, nameLen);
    out.raw(", \"reason\": ");
    out.text(reason, reasonLen);
    out.raw("},\n \"log\": [");
    // The ring's whole lines, oldest first; after a wrap the first, cut line is skipped.
    std::size_t end = g_crash.written.load(std::memory_order_acquire);
    std::size_t begin = end > kRing ? end - kRing : 0;
    bool skipping = begin > 0, first = true, open = false;
    for (std::size_t i = begin; i < end; ++i) {
        char c = g_crash.ring[i % kRing];
        if (skipping) {
            skipping = c != '\n';
            continue;
        }
        if (!open) {
            out.raw(first ? "\"" : ", \"");
            first = false;
            open = true;
        }
        if (c == '\n') {
            out.put('"');
            open = false;
            continue;
        }
        out.escaped(c);
    }
    if (open)
        out.put('"');
    out.raw("],\n \"backtrace\": [");
    void *frames[64];
    int count = backtrace(frames, 64);
    for (int i = 0; i < count; ++i) {
        out.raw(i ? ", \"0x" : "\"0x");
        out.number(reinterpret_cast<unsigned long long>(frames[i]), 16);
        out.put('"');
    }
    out.raw("],\n \"time\": ");
    out.number(static_cast<unsigned long long>(now.tv_sec));
    out.put('.');
    long ms = now.tv_nsec / 1000000;
    out.put(static_cast<char>('0' + ms / 100));
    out.put(static_cast<char>('0' + ms / 10 % 10));
    out.put(static_cast<char>('0' + ms % 10));
    out.raw("}\n");
    out.flush();
    fsync(fd);
    ::close(fd);
    if (::rename(path, final) != 0)
        return false;
    // The data was synced before the rename; the new name is kept once its folder is synced.
    int folder = ::open(g_crash.unsent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        fsync(folder);
        ::close(folder);
    }
    const char *name_at = final;
    for (const char *c = final; *c; ++c)
        if (*c == '/')
            name_at = c + 1;
    std::size_t i = 0;
    for (; name_at[i] && i + 1 < sizeof g_crash.written_name; ++i)
        g_crash.written_name[i] = name_at[i];
    g_crash.written_name[i] = '\0';
    return true;
}

const char *signal_name(int sig) {
    switch (sig) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGABRT:
        return "SIGABRT";
    case SIGBUS:
        return "SIGBUS";
    case SIGILL:
        return "SIGILL";
    case SIGFPE:
        return "SIGFPE";
    default:
        return "signal";
    }
}

void on_fatal_signal(int sig) {
    // An uncaught exception has been reported already; its abort() only ends the process.
    if (!g_crash.reported.exchange(true)) {
        const char *name = signal_name(sig);
        const char *reason = "the process received a fatal signal";
        write_report(name, length(name), reason, length(reason));
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig); // delivered with its default action once this handler returns
}

void on_terminate() {
    if (!g_crash.reported.exchange(true)) {
        std::string name = "std::terminate", reason = "terminate was called";
        if (std::exception_ptr current = std::current_exception()) {
            try {
                std::rethrow_exception(current);
            } catch (const RaisedException &e) {
                name = e.name();
                reason = e.what();
            } catch (const std::exception &e) {
                name = typeid(e).name();
                reason = e.what();
            } catch (...) {
                name = "unknown exception";
                reason = "an exception of unknown type";
            }
        }
        bool written = write_report(name.data(), name.size(), reason.data(), reason.size());
        // Not a signal handler: a watcher (trelctl watch, the inspector) may still be told,
        // and is given a moment to take the event before the process ends.
        if (written && events::watched()) {
            events::publish("backend", "backend", [&] {
                return nlohmann::json{
                    {"event", "crash-written"},
                    {"file", g_crash.written_name},
                    {"exception", {{"name", name}, {"reason", reason.substr(0, 1000)}}}};
            });
            events::Hub::shared().wait_taken(std::chrono::milliseconds(300));
            std::this_thread::sleep_for(std::chrono::milliseconds(20)); // its write
        }
    }
    std::abort();
}

} // namespace

void install_crash_handlers(const fs::path &unsent) {
    if (g_installed.exchange(true))
        return;
    g_crash.clock.store(&device_clock(), std::memory_order_release);
    std::error_code ec;
    fs::create_directories(unsent, ec);
    std::string text = fs::absolute(unsent, ec).string();
    if (text.size() >= sizeof g_crash.unsent) {
        log_plain("Crash reporter: the folder path is too long; crashes are not reported");
        return;
    }
    std::memcpy(g_crash.unsent, text.c_str(), text.size() + 1);
    void *warm[4];
    backtrace(warm, 4); // loads the unwinder now, not inside a signal handler
    static char *altStack = static_cast<char *>(std::malloc(1 << 16));
    if (altStack) {
        stack_t ss{};
        ss.ss_sp = altStack;
        ss.ss_size = 1 << 16;
        sigaltstack(&ss, nullptr); // a stack overflow still gets its report
    }
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK;
    for (int sig : kSignals)
        sigaction(sig, &action, nullptr);
    std::set_terminate(on_terminate);
}

void append_crash_log_line(std::string_view line) {
    std::size_t at = g_crash.written.load(std::memory_order_relaxed);
    for (char c : line)
        g_crash.ring[at++ % kRing] = c == '\n' ? ' ' : c;
    g_crash.ring[at++ % kRing] = '\n';
    g_crash.written.store(at, std::memory_order_release);
}

bool torn_by_a_dead_writer(const fs::path &file) {
    constexpr std::string_view kPrefix = "crash-", kSuffix = ".json.tmp";
    std::string name = file.filename().string();
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix))
        return false;
    std::string_view stem(name);
    stem.remove_suffix(kSuffix.size());
    std::size_t dash = stem.rfind('-');
    if (dash < kPrefix.size())
        return false;
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(stem.data() + dash + 1, stem.data() + stem.size(), pid);
    if (ec != std::errc() || end != stem.data() + stem.size() || pid <= 0)
        return false;
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

} // namespace trel::platform
