#include "platform/backend/crash_reporter.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <optional>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/clock/device_clock.hpp"
#include "platform/core/file_sync.hpp"
#include "platform/core/log.hpp"
#include "platform/events/events.hpp"

namespace trel::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char *kSettings = "settings.json";
constexpr const char *kFlag = "collection_enabled";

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
        if (written) {
            events::publish("backend", "backend", [&] {
                return nlohmann::json{
                    {"event", "crash-written"},
                    {"file", g_crash.written_name},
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

// A report that a crash was still writing when its process died: the temporary name
// crash-<seconds>-<pid>.json.tmp of a process that is gone. It can never be finished.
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

} // namespace

SandboxCrashReporter::SandboxCrashReporter(fs::path folder) : folder_(std::move(folder)) {}

void SandboxCrashReporter::enable() {
    enabled_.store(true);
    installHandlers();
}

void SandboxCrashReporter::enableWithoutHandlers() {
    enabled_.store(true);
}

void SandboxCrashReporter::installHandlers() {
    if (g_installed.exchange(true))
        return;
    g_crash.clock.store(&device_clock(), std::memory_order_release);
    std::error_code ec;
    fs::path unsent = folder_ / "unsent";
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

bool SandboxCrashReporter::readFlag() const {
    std::ifstream in(folder_ / kSettings);
    if (!in)
        return true; // the real client collects unless told otherwise
    nlohmann::json settings = nlohmann::json::parse(in, nullptr, false);
    if (settings.is_object() && settings.contains(kFlag) && settings[kFlag].is_boolean())
        return settings[kFlag].get<bool>();
    return true;
}

bool SandboxCrashReporter::isCrashlyticsCollectionEnabled() const {
    if (!enabled_.load())
        return false;
    std::lock_guard lock(mutex_);
    return readFlag();
}

void SandboxCrashReporter::setCrashlyticsCollectionEnabled(bool enabled) {
    if (!enabled_.load())
        return;
    std::lock_guard lock(mutex_);
    std::error_code ec;
    fs::create_directories(folder_, ec);
    fs::path temp = folder_ / (std::string(kSettings) + ".tmp");
    {
        std::ofstream out(temp, std::ios::trunc);
        out << nlohmann::json{{kFlag, enabled}}.dump() << '\n';
        if (!out) {
            log_plain("Crash reporter: cannot write %s", temp.c_str());
            return;
        }
    }
    fs::rename(temp, folder_ / kSettings, ec);
    if (ec)
        log_plain("Crash reporter: cannot keep the collection flag: %s", ec.message().c_str());
}

void SandboxCrashReporter::removeTornReports() {
    std::lock_guard lock(mutex_);
    std::error_code ec;
    for (const fs::directory_entry &entry : fs::directory_iterator(folder_ / "unsent", ec)) {
        if (!torn_by_a_dead_writer(entry.path()))
            continue;
        std::error_code removed;
        if (fs::remove(entry.path(), removed))
            log_plain("Crash reporter: removed %s, left half-written by a crash",
                      entry.path().filename().c_str());
    }
}

void SandboxCrashReporter::sendUnsentReports() {
    if (!enabled_.load())
        return;
    removeTornReports();
    if (!isCrashlyticsCollectionEnabled())
        return;
    std::lock_guard lock(mutex_);
    std::error_code ec;
    fs::path unsent = folder_ / "unsent", sent = folder_ / "sent";
    if (!fs::is_directory(unsent, ec))
        return;
    fs::create_directories(sent, ec);
    std::vector<std::string> moved;
    for (const fs::directory_entry &entry : fs::directory_iterator(unsent, ec)) {
        if (entry.path().extension() != ".json")
            continue; // a report still being written has another name
        std::error_code renamed;
        fs::rename(entry.path(), sent / entry.path().filename(), renamed);
        if (renamed)
            log_plain("Crash reporter: cannot send %s: %s", entry.path().c_str(),
                      renamed.message().c_str());
        else
            moved.push_back(entry.path().filename().string());
    }
    if (moved.empty())
        return;
    // Sent once the moves outlive a power cut: sent/ is synced first, so that a cut before
    // unsent/ is synced leaves a report in both folders, never in neither.
    sync_folder(sent);
    sync_folder(unsent);
    for (const std::string &name : moved) {
        log_plain("Crash reporter: sent %s", name.c_str());
        events::publish("backend", "backend", [&] {
            return nlohmann::json{{"event", "crash-sent"}, {"file", name}};
        });
    }
}

void SandboxCrashReporter::log(std::string_view line) {
    if (!enabled_.load())
        return;
    std::lock_guard lock(mutex_);
    std::string text(line.substr(0, kLogRingBytes - 1));
    // The crash-time copy: the same line as one record of the byte ring.
    std::size_t at = g_crash.written.load(std::memory_order_relaxed);
    for (char c : text)
        g_crash.ring[at++ % kRing] = c == '\n' ? ' ' : c;
    g_crash.ring[at++ % kRing] = '\n';
    g_crash.written.store(at, std::memory_order_release);
    ringBytes_ += text.size();
    ring_.push_back(std::move(text));
    while (ringBytes_ > kLogRingBytes) {
        ringBytes_ -= ring_.front().size();
        ring_.pop_front();
    }
}

std::deque<std::string> SandboxCrashReporter::logLines() const {
    std::lock_guard lock(mutex_);
    return ring_;
}

namespace {

// A report as device control shows it; nothing for a file that is not a whole report.
std::optional<nlohmann::json> report_summary(const fs::path &file) {
    constexpr std::size_t kLogShown = 40, kReasonShown = 2000;
    std::ifstream in(file, std::ios::binary);
    nlohmann::json report = nlohmann::json::parse(in, nullptr, false);
    if (!report.is_object())
        return std::nullopt;
    nlohmann::json exception = report.value("exception", nlohmann::json::object());
    std::string reason =
        exception.is_object() && exception.contains("reason") && exception["reason"].is_string()
            ? exception["reason"].get<std::string>()
            : "";
    nlohmann::json log = report.value("log", nlohmann::json::array());
    if (!log.is_array())
        log = nlohmann::json::array();
    nlohmann::json last = nlohmann::json::array();
    for (std::size_t i = log.size() > kLogShown ? log.size() - kLogShown : 0; i < log.size(); ++i)
        last.push_back(log[i]);
    nlohmann::json backtrace = report.value("backtrace", nlohmann::json::array());
    return nlohmann::json{
        {"file", file.filename().string()},
        {"time", report.value("time", nlohmann::json())},
        {"exception",
         {{"name", exception.is_object() ? exception.value("name", nlohmann::json()) : nullptr},
          {"reason",
           reason.size() > kReasonShown ? reason.substr(0, kReasonShown) + "..." : reason}}},
        {"log", last},
        {"log_lines", log.size()},
        {"backtrace", backtrace.is_array() ? backtrace.size() : 0}};
}

nlohmann::json reports_in(const fs::path &folder, std::size_t most, std::size_t &count) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const fs::directory_entry &entry : fs::directory_iterator(folder, ec))
        if (entry.path().extension() == ".json")
            files.push_back(entry.path());
    count = files.size();
    // crash-<seconds>-<pid>.json: newest first by time, then by name.
    auto seconds = [](const fs::path &p) {
        std::string name = p.filename().string();
        long long s = 0;
        if (name.starts_with("crash-"))
            std::from_chars(name.data() + 6, name.data() + name.size(), s);
        return s;
    };
    std::sort(files.begin(), files.end(), [&](const fs::path &a, const fs::path &b) {
        long long sa = seconds(a), sb = seconds(b);
        return sa != sb ? sa > sb : a.filename() > b.filename();
    });
    nlohmann::json out = nlohmann::json::array();
    for (const fs::path &file : files) {
        if (out.size() >= most)
            break;
        if (std::optional<nlohmann::json> summary = report_summary(file))
            out.push_back(std::move(*summary));
    }
    return out;
}

} // namespace

nlohmann::json SandboxCrashReporter::describe(std::size_t most) const {
    std::lock_guard lock(mutex_);
    std::size_t unsentCount = 0, sentCount = 0;
    nlohmann::json out = {{"configured", enabled_.load()}, {"collection", readFlag()}};
    out["unsent"] = reports_in(folder_ / "unsent", most, unsentCount);
    out["sent"] = reports_in(folder_ / "sent", most, sentCount);
    out["unsent_count"] = unsentCount;
    out["sent_count"] = sentCount;
    return out;
}

} // namespace trel::platform
