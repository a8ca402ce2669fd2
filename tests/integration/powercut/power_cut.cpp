#include "power_cut.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace fs = std::filesystem;

namespace {

// The C library's own definitions, found past this executable's.
template <class F> F next(const char *name) {
    void *found = dlsym(RTLD_NEXT, name);
    if (!found) {
        std::fprintf(stderr, "power cut: no %s in the C library\n", name);
        std::abort();
    }
    return reinterpret_cast<F>(found);
}
#define REAL(name) static const auto real_##name = next<decltype(&::name)>(#name)

struct State {
    std::mutex mutex; // over the state, and held across each watched call
    bool armed = false;
    std::string root; // absolute, ending in '/'
    std::uint64_t calls = 0, cutAt = 0;
    std::map<std::string, ino_t> names;  // what the folders' last syncs keep: path -> file
    std::map<ino_t, std::string> synced; // what each file's last sync keeps
};
State &state() {
    static State *s = new State;
    return *s;
}

std::string absolute(const char *path) {
    if (!path)
        return {};
    if (path[0] == '/')
        return path;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd))
        return path;
    return std::string(cwd) + "/" + path;
}

std::string path_of(int fd) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// The folder itself, or anything under it.
bool watched(const State &s, const std::string &path) {
    return s.armed && (path.compare(0, s.root.size(), s.root) == 0 || path + "/" == s.root);
}

std::string contents(const std::string &path) {
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

void put_contents(const std::string &path, const std::string &data) {
    REAL(write);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    for (std::size_t at = 0; at < data.size();) {
        ssize_t n = real_write(fd, data.data() + at, data.size() - at);
        if (n <= 0)
            break;
        at += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// The regular files under the folder now, with their files.
std::map<std::string, ino_t> files_now(const std::string &root) {
    std::map<std::string, ino_t> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st;
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            out.emplace(it->path().string(), st.st_ino);
    }
    return out;
}

// The power goes: the folder is left as the syncs made it, and the process ends.
[[noreturn]] void cut(State &s) {
    REAL(unlink);
    std::map<std::string, ino_t> now = files_now(s.root);
    for (const auto &[path, ino] : now)
        if (!s.names.count(path))
            real_unlink(path.c_str());
    for (const auto &[path, ino] : s.names) {
        auto data = s.synced.find(ino);
        put_contents(path, data == s.synced.end() ? std::string() : data->second);
    }
    _exit(trel::test::powercut::kCutStatus);
}

// Counts a changing call on `path` (the state's lock held) and cuts when its time has come.
void changing(State &s, const std::string &path) {
    if (!watched(s, path))
        return;
    ++s.calls;
    if (s.cutAt != 0 && s.calls == s.cutAt)
        cut(s);
}

// After a successful sync of `fd`: a file's data is kept; a folder's names are.
void synced(State &s, int fd, const std::string &path) {
    struct stat st;
    if (!watched(s, path) || ::fstat(fd, &st) != 0)
        return;
    if (S_ISREG(st.st_mode)) {
        s.synced[st.st_ino] = contents(path);
        return;
    }
    if (!S_ISDIR(st.st_mode))
        return;
    std::string folder = path + "/";
    for (auto it = s.names.begin(); it != s.names.end();) {
        bool child = it->first.compare(0, folder.size(), folder) == 0 &&
                     it->first.find('/', folder.size()) == std::string::npos;
        it = child ? s.names.erase(it) : std::next(it);
    }
    std::error_code ec;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat entry;
        if (::lstat(it->path().c_str(), &entry) == 0 && S_ISREG(entry.st_mode))
            s.names[it->path().string()] = entry.st_ino;
    }
}

template <class Call> auto on_fd(int fd, Call call) {
    State &s = state();
    std::unique_lock lock(s.mutex);
    if (s.armed)
        changing(s, path_of(fd));
    return call();
}

template <class Call> auto on_path(const char *path, Call call) {
    State &s = state();
    std::unique_lock lock(s.mutex);
    if (s.armed)
        changing(s, absolute(path));
    return call();
}

int sync_with(int fd, int (*real)(int)) {
    State &s = state();
    std::unique_lock lock(s.mutex);
    std::string path = s.armed ? path_of(fd) : std::string();
    if (s.armed)
        changing(s, path);
    int rc = real(fd);
    if (rc == 0 && s.armed)
        synced(s, fd, path);
    return rc;
}

// ---- a launch in a process of its own: its state goes back to the process that started it ----

int g_handBack = -1; // in a launch: the pipe its state goes back through when it ends

void put_number(std::string &out, std::uint64_t n) {
    out.append(reinterpret_cast<const char *>(&n), sizeof n);
}
void put_text(std::string &out, const std::string &text) {
    put_number(out, text.size());
    out += text;
}

std::string state_text(const State &s) {
    std::string out;
    put_number(out, s.calls);
    put_number(out, s.names.size());
    for (const auto &[path, ino] : s.names) {
        put_text(out, path);
        put_number(out, ino);
    }
    put_number(out, s.synced.size());
    for (const auto &[ino, data] : s.synced) {
        put_number(out, ino);
        put_text(out, data);
    }
    return out;
}

// False when the text is not a whole state.
bool read_state(State &s, const std::string &text) {
    std::size_t at = 0;
    bool ok = true;
    auto number = [&] {
        std::uint64_t n = 0;
        if (at + sizeof n > text.size()) {
            ok = false;
            return n;
        }
        std::memcpy(&n, text.data() + at, sizeof n);
        at += sizeof n;
        return n;
    };
    auto bytes = [&] {
        std::uint64_t n = number();
        if (!ok || n > text.size() - at) {
            ok = false;
            return std::string();
        }
        at += n;
        return text.substr(at - n, n);
    };
    std::uint64_t calls = number();
    std::map<std::string, ino_t> names;
    for (std::uint64_t n = number(); ok && n > 0; --n) {
        std::string path = bytes();
        names[path] = static_cast<ino_t>(number());
    }
    std::map<ino_t, std::string> synced;
    for (std::uint64_t n = number(); ok && n > 0; --n) {
        auto ino = static_cast<ino_t>(number());
        synced[ino] = bytes();
    }
    if (!ok || at != text.size())
        return false;
    s.calls = calls;
    s.names = std::move(names);
    s.synced = std::move(synced);
    return true;
}

// Sends the launch's state back, once. Reached from a crash's signal handler too, which is
// safe here: the launch raised its fatal signal itself, outside every call of the simulator.
void hand_back() {
    REAL(write);
    if (g_handBack < 0)
        return;
    std::string text = state_text(state());
    for (std::size_t at = 0; at < text.size();) {
        ssize_t n = real_write(g_handBack, text.data() + at, text.size() - at);
        if (n <= 0)
            break;
        at += static_cast<std::size_t>(n);
    }
    ::close(g_handBack);
    g_handBack = -1;
}

} // namespace

// ---- the C library's file-changing calls -----------------------------------------------------

// Seen by the other libraries of the process (the project builds with hidden visibility).
#define TREL_INTERPOSED __attribute__((visibility("default")))

// Declared as the C library declares them (those that are no cancellation points do not throw).
extern "C" {

TREL_INTERPOSED ssize_t write(int fd, const void *buf, size_t n) {
    REAL(write);
    return on_fd(fd, [&] { return real_write(fd, buf, n); });
}
TREL_INTERPOSED ssize_t pwrite(int fd, const void *buf, size_t n, off_t at) {
    REAL(pwrite);
    return on_fd(fd, [&] { return real_pwrite(fd, buf, n, at); });
}
TREL_INTERPOSED ssize_t pwrite64(int fd, const void *buf, size_t n, off64_t at) {
    REAL(pwrite64);
    return on_fd(fd, [&] { return real_pwrite64(fd, buf, n, at); });
}
TREL_INTERPOSED ssize_t writev(int fd, const struct iovec *iov, int count) {
    REAL(writev);
    return on_fd(fd, [&] { return real_writev(fd, iov, count); });
}
TREL_INTERPOSED int ftruncate(int fd, off_t length) noexcept {
    REAL(ftruncate);
    return on_fd(fd, [&] { return real_ftruncate(fd, length); });
}
TREL_INTERPOSED int ftruncate64(int fd, off64_t length) noexcept {
    REAL(ftruncate64);
    return on_fd(fd, [&] { return real_ftruncate64(fd, length); });
}
TREL_INTERPOSED int fsync(int fd) {
    REAL(fsync);
    return sync_with(fd, real_fsync);
}
TREL_INTERPOSED int fdatasync(int fd) {
    REAL(fdatasync);
    return sync_with(fd, real_fdatasync);
}
TREL_INTERPOSED int rename(const char *from, const char *to) noexcept {
    REAL(rename);
    return on_path(to, [&] { return real_rename(from, to); });
}
TREL_INTERPOSED int renameat(int fromDir, const char *from, int toDir, const char *to) noexcept {
    REAL(renameat);
    if (toDir != AT_FDCWD && to && to[0] != '/')
        return on_fd(toDir, [&] { return real_renameat(fromDir, from, toDir, to); });
    return on_path(to, [&] { return real_renameat(fromDir, from, toDir, to); });
}
TREL_INTERPOSED int unlink(const char *path) noexcept {
    REAL(unlink);
    return on_path(path, [&] { return real_unlink(path); });
}
TREL_INTERPOSED int unlinkat(int dir, const char *path, int flags) noexcept {
    REAL(unlinkat);
    if (dir != AT_FDCWD && path && path[0] != '/')
        return on_fd(dir, [&] { return real_unlinkat(dir, path, flags); });
    return on_path(path, [&] { return real_unlinkat(dir, path, flags); });
}
TREL_INTERPOSED int remove(const char *path) noexcept {
    REAL(remove);
    return on_path(path, [&] { return real_remove(path); });
}
// Not a file-changing call: a launch that raises a signal whose default action is now to end
// it (a crash handler's last step) hands its state back first.
TREL_INTERPOSED int raise(int sig) noexcept {
    REAL(raise);
    struct sigaction now {};
    if (g_handBack >= 0 && sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_DFL)
        hand_back();
    return real_raise(sig);
}

} // extern "C"

// ---- the harness ---------------------------------------------------------------------------

namespace trel::test::powercut {

void arm(const fs::path &folder, std::uint64_t cutAt) {
    State &s = state();
    std::lock_guard lock(s.mutex);
    std::error_code ec;
    s.root = fs::weakly_canonical(fs::absolute(folder), ec).string();
    if (s.root.empty() || s.root.back() != '/')
        s.root += '/';
    s.calls = 0;
    s.cutAt = cutAt;
    s.names = files_now(s.root);
    s.synced.clear();
    for (const auto &[path, ino] : s.names)
        s.synced[ino] = contents(path);
    s.armed = true;
}

std::uint64_t calls() {
    State &s = state();
    std::lock_guard lock(s.mutex);
    return s.calls;
}

namespace {
void send(int fd, const std::string &line) {
    std::string text = line + "\n";
    for (std::size_t at = 0; at < text.size();) {
        ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n <= 0)
            _exit(3);
        at += static_cast<std::size_t>(n);
    }
}
} // namespace

namespace {
// Everything a child writes into the pipe's read end `fd`, until it closes; closes `fd`.
std::string read_to_end(int fd) {
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}
} // namespace

Run run(const fs::path &folder, std::uint64_t cutAt, const std::function<void()> &prepare,
        const std::function<void(const Report &)> &workload) {
    Run result;
    int ends[2];
    if (pipe(ends) != 0) {
        result.failure = "no pipe";
        return result;
    }
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        ::close(ends[0]);
        prepare();
        arm(folder, cutAt);
        workload([out = ends[1]](const std::string &line) { send(out, "R" + line); });
        send(ends[1], "C" + std::to_string(calls()));
        _exit(0);
    }
    ::close(ends[1]);
    std::string text = read_to_end(ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line[0] == 'R')
            result.reported.push_back(line.substr(1));
        else if (!line.empty() && line[0] == 'C')
            result.calls = std::stoull(line.substr(1));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kCutStatus)
        result.cut = true;
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        result.failure = WIFSIGNALED(status)
                             ? "the child died of signal " + std::to_string(WTERMSIG(status))
                             : "the child exited with " + std::to_string(WEXITSTATUS(status));
    return result;
}

int launch(const std::function<void()> &body, int *pid) {
    int ends[2];
    if (pipe(ends) != 0) {
        std::fprintf(stderr, "power cut: no pipe for a launch\n");
        _exit(5);
    }
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        ::close(ends[0]);
        g_handBack = ends[1];
        body();
        hand_back();
        _exit(0);
    }
    ::close(ends[1]);
    std::string text = read_to_end(ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (pid)
        *pid = child;
    // The power went during the launch: the folder is as the cut left it.
    if (WIFEXITED(status) && WEXITSTATUS(status) == kCutStatus)
        _exit(kCutStatus);
    State &s = state();
    std::lock_guard lock(s.mutex);
    if (!read_state(s, text)) {
        std::fprintf(stderr, "power cut: a launch ended without handing its state back\n");
        _exit(6);
    }
    return status;
}

int cuts_per_store(int fallback) {
    const char *given = std::getenv("TREL_POWER_CUTS");
    int n = given ? std::atoi(given) : 0;
    return n > 0 ? n : fallback;
}

} // namespace trel::test::powercut
