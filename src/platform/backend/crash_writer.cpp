#include "platform/backend/crash_writer.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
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
#include "platform/backend/crash_modules.hpp"
#include "platform/backend/crash_out.hpp"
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
constexpr int kMostFrames = 64, kMostScriptFrames = 48;
constexpr std::size_t kPathBytes = PATH_MAX + 64;

struct CrashState {
    char unsent[PATH_MAX]; // the unsent/ folder, once set
    std::atomic<bool> hasFolder{false};
    // The log ring: the newest kRing bytes of "line\n" records; `written` counts every byte.
    char ring[kRing];
    std::atomic<std::size_t> written{0};
    std::atomic<bool> reported{false};
    // The device clock dates a report; reading it is async-signal-safe.
    std::atomic<const DeviceClock *> clock{nullptr};
    char writtenName[64];         // the file name of the report written last
    char writtenPath[kPathBytes]; // and its path
    // The script state a crash reads the stack of, and the thread that runs it.
    std::atomic<CrashScriptTrace> trace{nullptr};
    std::atomic<void *> traceContext{nullptr};
    std::atomic<std::uintptr_t> engine{0};
    std::atomic<pid_t> scriptThread{0};
    CrashScriptFrame scriptFrames[kMostScriptFrames];
};
CrashState g_crash;
std::atomic<bool> g_installed{false};
// Reading the script's stack: a fault meanwhile jumps back out of it.
std::atomic<bool> g_reading{false};
std::atomic<pid_t> g_readingThread{0};
sigjmp_buf g_readingJump;

// What ended the process.
struct Crash {
    const char *name;
    std::size_t nameLength;
    const char *reason;
    std::size_t reasonLength;
    int signal = 0; // 0 for an uncaught exception
    const siginfo_t *info = nullptr;
    std::uintptr_t pc = 0; // where the signal came, 0 when unknown
};

std::size_t length(const char *s) {
    std::size_t n = 0;
    while (s[n])
        ++n;
    return n;
}

void copy_text(char *into, std::size_t size, const char *from) {
    std::size_t i = 0;
    for (; from[i] && i + 1 < size; ++i)
        into[i] = from[i];
    into[i] = '\0';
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

const char *signal_meaning(int sig) {
    switch (sig) {
    case SIGSEGV:
        return "segmentation fault";
    case SIGABRT:
        return "abort";
    case SIGBUS:
        return "bus error";
    case SIGILL:
        return "illegal instruction";
    case SIGFPE:
        return "arithmetic error";
    default:
        return "fatal signal";
    }
}

// A signal the kernel raised for a fault of this process (not one sent by kill or raise).
bool raised_by_a_fault(const siginfo_t *info) {
    return info && info->si_code > 0 && info->si_signo != SIGABRT;
}

// A signal the process sent itself (abort(), raise()).
bool raised_by_itself(const siginfo_t *info) {
    return info && info->si_code <= 0 && info->si_pid == getpid();
}

std::uintptr_t pc_of(void *context) {
    if (!context)
        return 0;
    const auto *uc = static_cast<const ucontext_t *>(context);
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
    (void)uc;
    return 0;
#endif
}

// The script's stack into g_crash.scriptFrames, or -1 with why not.
int read_script_stack(const Crash &crash, const char *&why) {
    const CrashScriptTrace trace = g_crash.trace.load(std::memory_order_acquire);
    if (!trace) {
        why = "no script state was open";
        return -1;
    }
    if (::gettid() != g_crash.scriptThread.load(std::memory_order_relaxed)) {
        why = "the crash was not on the thread that runs the scripts";
        return -1;
    }
    if (crash.signal && crash.pc) {
        const CrashModule *at = crash_module_at(crash.pc);
        const CrashModule *engine = crash_module_at(g_crash.engine.load());
        if (!at) {
            why = "the signal came in code of no module (code the script engine compiled): "
                  "the script state may be half-changed there";
            return -1;
        }
        if (at == engine) {
            why = "the signal came in the script engine's own code: the script state may be "
                  "half-changed there";
            return -1;
        }
    }
    if (g_reading.exchange(true)) {
        why = "a crash while the stack was being read";
        return -1;
    }
    g_readingThread.store(::gettid());
    volatile int count = -1;
    if (sigsetjmp(g_readingJump, 1) == 0) {
        count = trace(g_crash.traceContext.load(), g_crash.scriptFrames, kMostScriptFrames);
    } else {
        why = "reading the script's stack faulted: the script state was not whole";
        count = -1;
    }
    g_readingThread.store(0);
    g_reading.store(false);
    return count;
}

void write_script_stack(CrashOut &out, int count, const char *why) {
    out.raw(",\n \"script_traceback\": {");
    if (count < 0) {
        out.raw("\"why\": ");
        out.text(why);
        out.put('}');
        return;
    }
    out.raw("\"frames\": [");
    for (int i = 0; i < count; ++i) {
        const CrashScriptFrame &f = g_crash.scriptFrames[i];
        out.raw(i ? ",\n  {\"source\": " : "\n  {\"source\": ");
        out.text(f.source);
        out.raw(", \"line\": ");
        out.signed_number(f.line);
        out.raw(", \"function\": ");
        out.text(f.function);
        out.raw(", \"what\": ");
        out.text(f.what);
        out.put('}');
    }
    out.raw("]}");
}

// The frames from `first` on: raw addresses as "backtrace", and "frames" with their modules.
void write_frames(CrashOut &out, void *const *frames, int count, int first, bool exactFirst) {
    out.raw(",\n \"backtrace\": [");
    for (int i = first; i < count; ++i) {
        out.raw(i > first ? ", \"" : "\"");
        out.hex(reinterpret_cast<std::uintptr_t>(frames[i]));
        out.put('"');
    }
    out.raw("],\n \"frames\": [");
    for (int i = first; i < count; ++i) {
        const auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
        out.raw(i > first ? ",\n  {\"address\": \"" : "\n  {\"address\": \"");
        out.hex(address);
        out.put('"');
        if (const CrashModule *m = crash_module_at(address)) {
            out.raw(", \"module\": ");
            out.text(m->path);
            out.raw(", \"build_id\": ");
            out.text(m->buildId);
            out.raw(", \"offset\": \"");
            out.hex(address - m->bias);
            out.put('"');
        } else {
            out.raw(", \"module\": null");
        }
        // Every other address is where a call returns to; this one is where the signal came.
        if (i == first && exactFirst)
            out.raw(", \"exact\": true");
        out.put('}');
    }
    out.put(']');
}

void write_signal(CrashOut &out, const Crash &crash) {
    out.raw(",\n \"signal\": {\"name\": ");
    out.text(signal_name(crash.signal));
    out.raw(", \"number\": ");
    out.number(static_cast<unsigned>(crash.signal));
    if (crash.info) {
        out.raw(", \"code\": ");
        out.signed_number(crash.info->si_code);
        if (raised_by_a_fault(crash.info)) {
            out.raw(", \"address\": \"");
            out.hex(reinterpret_cast<std::uintptr_t>(crash.info->si_addr));
            out.put('"');
        } else {
            out.raw(", \"sent_by\": ");
            out.signed_number(crash.info->si_pid);
        }
    }
    out.put('}');
}

// Writes unsent/crash-<time>-<pid>.json (through a .tmp name, so a torn report is never
// taken for a finished one). Async-signal-safe.
bool write_report(const Crash &crash, void *const *frames, int count, int first, bool exactFirst,
                  int scriptCount, const char *scriptWhy) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (const DeviceClock *clock = g_crash.clock.load(std::memory_order_acquire)) {
        double at = clock->now();
        now.tv_sec = static_cast<time_t>(at);
        now.tv_nsec = static_cast<long>((at - static_cast<double>(now.tv_sec)) * 1e9);
    }
    char path[kPathBytes], final[kPathBytes];
    // The file names, built by hand.
    auto build = [&](char *into, bool temp) {
        std::size_t at = 0;
        auto add = [&](const char *s) {
            while (*s && at + 1 < kPathBytes)
                into[at++] = *s++;
        };
        auto add_number = [&](unsigned long long v) {
            char d[24];
            int i = 0;
            do {
                d[i++] = static_cast<char>('0' + v % 10);
                v /= 10;
            } while (v);
            while (i && at + 1 < kPathBytes)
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
    CrashOut out{fd, {}, 0};
    out.raw("{\"exception\": {\"name\": ");
    out.text(crash.name, crash.nameLength);
    out.raw(", \"reason\": ");
    out.text(crash.reason, crash.reasonLength);
    out.put('}');
    if (crash.signal)
        write_signal(out, crash);
    char thread[17] = {};
    prctl(PR_GET_NAME, thread, 0, 0, 0);
    out.raw(",\n \"thread\": ");
    out.text(thread);
    out.raw(",\n \"log\": [");
    // The ring's whole lines, oldest first; after a wrap the first, cut line is skipped.
    std::size_t end = g_crash.written.load(std::memory_order_acquire);
    std::size_t begin = end > kRing ? end - kRing : 0;
    bool skipping = begin > 0, firstLine = true, open = false;
    for (std::size_t i = begin; i < end; ++i) {
        char c = g_crash.ring[i % kRing];
        if (skipping) {
            skipping = c != '\n';
            continue;
        }
        if (!open) {
            out.raw(firstLine ? "\"" : ", \"");
            firstLine = false;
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
    out.put(']');
    write_frames(out, frames, count, first, exactFirst);
    write_script_stack(out, scriptCount, scriptWhy);
    out.raw(",\n \"time\": ");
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
    const char *nameAt = final;
    for (const char *c = final; *c; ++c)
        if (*c == '/')
            nameAt = c + 1;
    copy_text(g_crash.writtenName, sizeof g_crash.writtenName, nameAt);
    copy_text(g_crash.writtenPath, sizeof g_crash.writtenPath, final);
    return true;
}

// The one line on standard error: what ended the process, and its report or why none.
void say_on_stderr(const Crash &crash, bool written) {
    CrashOut out{STDERR_FILENO, {}, 0};
    out.raw("trel: ");
    if (crash.signal) {
        out.raw("crashed by ");
        out.raw(signal_name(crash.signal));
        out.raw(" (");
        out.raw(signal_meaning(crash.signal));
        if (raised_by_a_fault(crash.info)) {
            out.raw(" at address ");
            out.hex(reinterpret_cast<std::uintptr_t>(crash.info->si_addr));
            out.raw(", in native code");
        } else if (raised_by_itself(crash.info)) {
            out.raw(", raised by the process itself");
        } else if (crash.info && crash.info->si_code <= 0) {
            out.raw(", sent by process ");
            out.signed_number(crash.info->si_pid);
        }
        out.put(')');
    } else {
        out.raw("ended by an uncaught exception, ");
        for (std::size_t i = 0; i < crash.nameLength; ++i)
            out.put(crash.name[i]);
        out.raw(": ");
        for (std::size_t i = 0; i < crash.reasonLength && i < 200; ++i)
            out.put(crash.reason[i] == '\n' || crash.reason[i] == '\r' ? ' ' : crash.reason[i]);
        if (crash.reasonLength > 200)
            out.raw("...");
    }
    if (written) {
        out.raw("; crash report: ");
        out.raw(g_crash.writtenPath);
    } else if (!g_crash.hasFolder.load(std::memory_order_acquire)) {
        out.raw("; no crash report: the app-services backend was not set up "
                "(qofb_initialize)");
    } else {
        out.raw("; the crash report could not be written in ");
        out.raw(g_crash.unsent);
    }
    out.put('\n');
    out.flush();
}

// The frames, the script's stack and the report, then the line. Async-signal-safe.
bool report(const Crash &crash, void *const *frames, int count, int first, bool exactFirst) {
    const char *why = "";
    const int scriptCount = read_script_stack(crash, why);
    bool written = g_crash.hasFolder.load(std::memory_order_acquire) &&
                   write_report(crash, frames, count, first, exactFirst, scriptCount, why);
    say_on_stderr(crash, written);
    return written;
}

void on_fatal_signal(int sig, siginfo_t *info, void *context) {
    // A fault while the script's stack is read ends only that reading.
    if (g_reading.load() && g_readingThread.load() == ::gettid())
        siglongjmp(g_readingJump, 1);
    // An uncaught exception has been reported already; its abort() only ends the process.
    if (!g_crash.reported.exchange(true)) {
        const char *name = signal_name(sig);
        const char *reason = raised_by_a_fault(info)  ? "the process received a fatal signal"
                             : raised_by_itself(info) ? "the process raised the signal itself"
                                                      : "the signal was sent to the process";
        Crash crash{name, length(name), reason, length(reason), sig, info, pc_of(context)};
        void *frames[kMostFrames];
        const int count = backtrace(frames, kMostFrames);
        // From the frame the signal came in (the unwinder passes through the signal's own
        // frame to it); without it, from the frame below this handler.
        int first = count > 1 ? 1 : 0;
        bool exact = false;
        for (int i = 0; i < count; ++i)
            if (reinterpret_cast<std::uintptr_t>(frames[i]) == crash.pc) {
                first = i;
                exact = true;
                break;
            }
        report(crash, frames, count, first, exact);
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
        // Not a signal handler: a module loaded since the last frame is named too.
        refresh_crash_modules();
        void *frames[kMostFrames];
        const int count = backtrace(frames, kMostFrames);
        Crash crash{name.data(), name.size(), reason.data(), reason.size()};
        bool written = report(crash, frames, count, count > 1 ? 1 : 0, false);
        // Not a signal handler: a watcher (trelctl watch, the inspector) may still be told,
        // and is given a moment to take the event before the process ends.
        if (written) {
            events::publish("backend", "backend", [&] {
                return nlohmann::json{
                    {"event", "crash-written"},
                    {"file", g_crash.writtenName},
                    {"exception", {{"name", name}, {"reason", reason.substr(0, 1000)}}}};
            });
            if (events::watched()) {
                events::Hub::shared().wait_taken(std::chrono::milliseconds(300));
                std::this_thread::sleep_for(std::chrono::milliseconds(20)); // its write
            }
        }
    }
    std::abort();
}

} // namespace

void install_crash_handlers() {
    if (g_installed.exchange(true))
        return;
    g_crash.clock.store(&device_clock(), std::memory_order_release);
    refresh_crash_modules();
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
    action.sa_sigaction = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    // SA_NODEFER: a fault while the script's stack is read reaches the handler again, which
    // ends that reading; any other fault in it finds the crash reported and ends the process.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    for (int sig : kSignals)
        sigaction(sig, &action, nullptr);
    std::set_terminate(on_terminate);
}

void install_crash_handlers(const fs::path &unsent) {
    install_crash_handlers();
    if (g_crash.hasFolder.load(std::memory_order_acquire))
        return;
    std::error_code ec;
    fs::create_directories(unsent, ec);
    std::string text = fs::absolute(unsent, ec).string();
    if (text.size() >= sizeof g_crash.unsent) {
        log_plain("Crash reporter: the folder path is too long; crashes are not reported");
        return;
    }
    std::memcpy(g_crash.unsent, text.c_str(), text.size() + 1);
    g_crash.hasFolder.store(true, std::memory_order_release);
}

void set_crash_script_trace(CrashScriptTrace trace, void *context, const void *engine) {
    g_crash.trace.store(nullptr, std::memory_order_release);
    if (!trace)
        return;
    g_crash.traceContext.store(context);
    g_crash.engine.store(reinterpret_cast<std::uintptr_t>(engine));
    g_crash.scriptThread.store(::gettid());
    g_crash.trace.store(trace, std::memory_order_release);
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
