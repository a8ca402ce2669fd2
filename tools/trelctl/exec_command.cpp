#include "tools/trelctl/exec_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

#include "platform/control/client.hpp"
#include "platform/core/text_escape.hpp"
#include "platform/device/device_snapshot.hpp"
#include "platform/device/folder_trust.hpp"
#include "tools/trelctl/run_command.hpp"

namespace trelctl {

namespace {

namespace fs = std::filesystem;
namespace control = trel::platform::control;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char *kExecUsageLine =
    "usage: trelctl exec [--device DIR] [--from SNAPSHOT] [--bundle DIR] [--keep] GAME -- "
    "COMMAND [ARGS...]";
constexpr const char *kExecHelp =
    "Runs COMMAND against a device of its own: a fresh device folder (a temporary one unless\n"
    "--device names a new or empty one), seeded with --from from SNAPSHOT, a folder that\n"
    "trelctl device snapshot made (as trelctl device restore puts one back);\n"
    "trel started on GAME as trelctl run starts it (--bundle: its resources); COMMAND started\n"
    "once device control answers, with TREL_DEVICE set to the folder, so every trelctl inside\n"
    "it reaches this device; then trel ended as a quit does. Exits with COMMAND's status. The\n"
    "run's events go to journal.jsonl in the folder as they happen; on a non-zero status, or\n"
    "with --keep, the folder is kept and named on standard error, else removed.\n"
    "If trel ends first, COMMAND (its process group) is stopped and exec exits 125 with one\n"
    "line naming how trel ended; 126: COMMAND cannot be run, 127: it is not there.\n";

// What exec waits for, at most.
constexpr auto kReadyTime = 30s;     // trel's device control up
constexpr auto kTrelEndTime = 10s;   // trel ending after its SIGTERM (it gives itself 3 s)
constexpr auto kCommandEndTime = 5s; // the command's group after its SIGTERM
constexpr auto kJournalEndTime = 2s; // the journal's last lines once trel is gone
constexpr auto kSilentTime = 500ms;  // trel's end after it closed its ready descriptor unsaid

// SIGCHLD and the signals that end exec reach the loop through one pipe.
int g_signals[2] = {-1, -1};

void on_signal(int sig) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(g_signals[1], &byte, 1);
    errno = saved;
}

std::string how_it_ended(int status) {
    char text[160];
    if (WIFEXITED(status)) {
        std::snprintf(text, sizeof text, "exit status %d", WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        std::snprintf(text, sizeof text, "killed by signal %d (%s)%s", WTERMSIG(status),
                      strsignal(WTERMSIG(status)), WCOREDUMP(status) ? ", core dumped" : "");
    } else {
        std::snprintf(text, sizeof text, "wait status %d", status);
    }
    return text;
}

int exit_code(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return kExecTrelFailed;
}

// A child's start: the default signals, its own process group, and the end of it when exec
// ends without a word (a kill -9 of exec leaves no test and no trel running).
void child_start(pid_t parent) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        ::signal(sig, SIG_DFL);
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent)
        ::_exit(kExecTrelFailed);
}

struct Options {
    std::optional<fs::path> device;
    std::optional<fs::path> from;
    std::optional<fs::path> bundle;
    bool keep = false;
    std::string game;
    std::vector<std::string> command;
};

// The options, GAME and COMMAND; nothing (with the exit status in `status`) when they are not.
std::optional<Options> parse(const std::vector<std::string> &args, int &status) {
    Options o;
    std::size_t at = 0;
    auto bad = [&](const std::string &why) -> std::optional<Options> {
        std::fprintf(stderr, "trelctl exec: %s; %s\n", trel::shown_text(why).c_str(),
                     kExecUsageLine);
        status = 2;
        return std::nullopt;
    };
    for (; at < args.size(); ++at) {
        const std::string &a = args[at];
        if (a == "--help" || a == "-h") {
            std::printf("%s\n%s", kExecUsageLine, kExecHelp);
            status = 0;
            return std::nullopt;
        }
        if (a == "--keep") {
            o.keep = true;
            continue;
        }
        if (a == "--device" || a == "--from" || a == "--bundle") {
            if (at + 1 >= args.size())
                return bad(a + " needs a folder");
            fs::path value = args[++at];
            (a == "--device" ? o.device : a == "--from" ? o.from : o.bundle) = value;
            continue;
        }
        if (a.rfind("-", 0) == 0)
            return bad("unknown option " + a);
        break;
    }
    if (at >= args.size())
        return bad("no GAME");
    o.game = args[at++];
    if (at >= args.size() || args[at] != "--")
        return bad("GAME is followed by -- and the COMMAND to run");
    o.command.assign(args.begin() + static_cast<std::ptrdiff_t>(at) + 1, args.end());
    if (o.command.empty())
        return bad("no COMMAND after --");
    return o;
}

// The run's device folder: a new temporary one, or the one named when it is new or empty,
// seeded from the snapshot as `trelctl device restore` puts one back (a folder that is no
// snapshot is refused the same way). Nothing, with the line said, when it cannot be; then
// nothing is left made.
std::optional<fs::path> make_folder(const Options &o, int &status) {
    auto fail = [&](int code, const std::string &why) -> std::optional<fs::path> {
        std::fprintf(stderr, "trelctl exec: %s\n", trel::shown_text(why).c_str());
        status = code;
        return std::nullopt;
    };
    std::error_code ec;
    fs::path folder;
    bool made = false;
    if (o.device) {
        folder = fs::absolute(*o.device, ec).lexically_normal();
        if (fs::exists(fs::symlink_status(folder, ec)) &&
            (!fs::is_directory(folder, ec) || !fs::is_empty(folder, ec)))
            return fail(2, folder.string() +
                               " is not empty: exec runs on a fresh device folder (name a new "
                               "or empty one, or none for a temporary one)");
        made = !fs::exists(folder, ec);
        fs::create_directories(folder, ec);
        if (ec || ::chmod(folder.c_str(), 0700) != 0)
            return fail(kExecTrelFailed, "cannot make " + folder.string() + ": " + ec.message());
    } else {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/trel-exec-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            return fail(kExecTrelFailed,
                        "cannot make a folder in " + pattern + ": " + std::strerror(errno));
        folder = fs::absolute(pattern, ec).lexically_normal();
        made = true;
    }
    auto undo = [&] {
        if (made)
            fs::remove_all(folder, ec);
        else
            for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
                fs::remove_all(it->path(), ec);
    };
    // Only the user's own folder, which nobody else can write, is a device (as for every verb).
    if (std::optional<std::string> why = trel::platform::device_folder_distrust(folder)) {
        undo();
        return fail(2, *why);
    }
    if (o.from) {
        try {
            trel::platform::restore_device_folder(folder, fs::absolute(*o.from, ec));
        } catch (const std::exception &e) {
            undo();
            return fail(2, e.what());
        }
    }
    return folder;
}

// One run: trel, the command, and the journal followed from trel's first event.
struct Run {
    fs::path folder;
    pid_t trel = -1;
    pid_t command = -1; // the command's first process, whose status is the run's
    pid_t group = -1;   // its process group, until every process of it has ended
    std::optional<int> trel_status, command_status;
    int ready = -1;         // the read end of trel's ready descriptor, until it has spoken
    int command_error = -1; // errno of a failed exec of the command, or EOF once it runs
    int journal = -1;
    std::unique_ptr<control::WatchStream> stream;
    bool terminal = false; // the command has the terminal's foreground

    // exec is the subreaper of what it starts: the command's orphans are its children too, so
    // the command's group is known to be gone when exec is done.
    void reap() {
        int status = 0;
        pid_t got;
        while ((got = ::waitpid(-1, &status, WNOHANG)) > 0) {
            if (got == trel) {
                trel_status = status;
                trel = -1;
            } else if (got == command) {
                command_status = status;
                command = -1;
                if (terminal) {
                    ::signal(SIGTTOU, SIG_IGN);
                    ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
                    ::signal(SIGTTOU, SIG_DFL);
                    terminal = false;
                }
            }
        }
        if (group > 0 && command < 0 && ::kill(-group, 0) != 0 && errno == ESRCH)
            group = -1;
    }

    // The journal's new lines, written as they come: a crash of trel, or of exec, leaves
    // every line read so far in the file.
    void follow() {
        if (!stream)
            return;
        std::string out, line;
        control::WatchStream::Next next;
        while ((next = stream->next(line, 0ms)) == control::WatchStream::Next::event) {
            out += line;
            out += '\n';
        }
        for (std::size_t at = 0; journal >= 0 && at < out.size();) {
            ssize_t n = ::write(journal, out.data() + at, out.size() - at);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            at += static_cast<std::size_t>(n);
        }
        if (next == control::WatchStream::Next::ended)
            stream.reset();
    }

    pid_t start_trel(const fs::path &trel_path, const std::string &game, const fs::path &bundle) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return -1;
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            child_start(parent);
            ::umask(077); // what trel makes in its device folder is the user's alone
            const int told = ::dup(fds[1]); // without O_CLOEXEC: trel's own
            ::setenv("TREL_READY_FD", std::to_string(told).c_str(), 1);
            ::setenv("TREL_DEVICE", folder.c_str(), 1);
            ::setenv("TREL_BUNDLE", bundle.c_str(), 1);
            std::string argv0 = trel_path.string(), game_arg = game;
            char *argv[] = {argv0.data(), game_arg.data(), nullptr};
            ::execv(trel_path.c_str(), argv);
            std::fprintf(stderr, "trelctl exec: cannot start %s: %s\n",
                         trel::shown_text(trel_path.string()).c_str(), std::strerror(errno));
            ::_exit(kExecTrelFailed);
        }
        ::close(fds[1]);
        if (pid < 0) {
            ::close(fds[0]);
            return -1;
        }
        ::setpgid(pid, pid);
        ready = fds[0];
        return pid;
    }

    pid_t start_command(const std::vector<std::string> &words) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return -1;
        const bool foreground = ::isatty(STDIN_FILENO) && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            child_start(parent);
            if (foreground) {
                ::signal(SIGTTOU, SIG_IGN);
                ::tcsetpgrp(STDIN_FILENO, ::getpid());
                ::signal(SIGTTOU, SIG_DFL);
            }
            ::setenv("TREL_DEVICE", folder.c_str(), 1);
            std::vector<std::string> copy = words;
            std::vector<char *> argv;
            for (std::string &w : copy)
                argv.push_back(w.data());
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            const int why = errno;
            [[maybe_unused]] ssize_t n = ::write(fds[1], &why, sizeof why);
            ::_exit(why == ENOENT ? kExecNotFound : kExecCannotRun);
        }
        ::close(fds[1]);
        if (pid < 0) {
            ::close(fds[0]);
            return -1;
        }
        ::setpgid(pid, pid);
        terminal = foreground;
        command_error = fds[0];
        group = pid;
        return pid;
    }
};

} // namespace

int run_exec(fs::path device, bool deviceGiven, const std::vector<std::string> &args) {
    int status = 0;
    std::optional<Options> options = parse(args, status);
    if (!options)
        return status;
    if (deviceGiven && !options->device)
        options->device = device;
    std::error_code ec;
    if (!fs::exists(options->game, ec)) {
        std::fprintf(stderr, "trelctl exec: no game at %s\n",
                     trel::shown_text(options->game).c_str());
        return 2;
    }
    const fs::path game = fs::absolute(options->game, ec).lexically_normal();
    const fs::path bundle =
        fs::absolute(options->bundle ? *options->bundle : game_bundle(game), ec).lexically_normal();

    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Signals become bytes on a pipe before any child exists.
    if (::pipe2(g_signals, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "trelctl exec: no pipe: %s\n", std::strerror(errno));
        return kExecTrelFailed;
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP})
        ::sigaction(sig, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    std::optional<fs::path> folder = make_folder(*options, status);
    if (!folder)
        return status;
    Run run;
    run.folder = *folder;
    run.journal = ::open((run.folder / kJournalFile).c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);

    std::string failure; // the one line when the run fails on trel's side
    int result = 0;
    int ended_by = 0; // the signal that ended exec
    run.trel = run.start_trel(trel_beside_me(), game.string(), bundle);
    if (run.trel < 0) {
        failure = std::string("cannot start trel: ") + std::strerror(errno);
        result = kExecTrelFailed;
    }
    auto until = Clock::now() + kReadyTime;
    std::optional<Clock::time_point> trel_asked, command_asked, trel_gone, silent;
    auto end_trel = [&] {
        if (run.trel > 0 && !trel_asked) {
            ::kill(run.trel, SIGTERM);
            trel_asked = Clock::now();
        }
    };
    auto end_command = [&](int sig) {
        if (run.group > 0 && !command_asked) {
            ::kill(-run.group, sig);
            command_asked = Clock::now();
        }
    };

    while (run.trel > 0 || run.group > 0 || run.stream) {
        std::vector<pollfd> fds{{g_signals[0], POLLIN, 0}};
        if (run.ready >= 0)
            fds.push_back({run.ready, POLLIN, 0});
        if (run.command_error >= 0)
            fds.push_back({run.command_error, POLLIN, 0});
        if (run.stream)
            fds.push_back({run.stream->fd(), POLLIN, 0});
        const auto now = Clock::now();
        auto next = now + 1s;
        if (run.ready >= 0)
            next = std::min(next, until);
        if (silent)
            next = std::min(next, *silent + kSilentTime);
        int wait_ms = static_cast<int>(std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()));
        if (run.stream && run.stream->buffered())
            wait_ms = 0;
        if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR)
            break;

        unsigned char sig = 0;
        while (::read(g_signals[0], &sig, 1) == 1)
            if (sig != SIGCHLD && !ended_by) {
                ended_by = sig;
                end_command(sig); // the test first; trel once it has ended
                if (run.group <= 0)
                    end_trel();
            }
        run.reap();

        if (run.ready >= 0) {
            char said[16] = {};
            ssize_t n = -1;
            pollfd p{run.ready, POLLIN, 0};
            if (::poll(&p, 1, 0) > 0)
                n = ::read(run.ready, said, sizeof said - 1);
            if (n > 0 && std::string_view(said, std::size_t(n)) == "ready\n") {
                ::close(run.ready);
                run.ready = -1;
                if (!ended_by) {
                    run.command = run.start_command(options->command);
                    if (run.command < 0) {
                        failure = std::string("cannot start the command: ") + std::strerror(errno);
                        result = kExecTrelFailed;
                        end_trel();
                    }
                }
                std::string why;
                run.stream = control::WatchStream::open(run.folder, {}, &why, nullptr,
                                                        control::kAnswerTimeout, 0);
                if (!run.stream)
                    std::fprintf(stderr, "trelctl exec: the run's journal cannot be followed: %s\n",
                                 trel::shown_text(why).c_str());
            } else if (n >= 0) {
                // Closed without a word: trel ended, or runs without device control. Its end,
                // if that is what it was, comes within a moment.
                ::close(run.ready);
                run.ready = -1;
                silent = Clock::now();
            } else if (Clock::now() >= until && failure.empty()) {
                failure = "trel's device control did not answer within " +
                          std::to_string(kReadyTime.count()) + " s";
                result = kExecTrelFailed;
                end_trel();
            }
        }
        if (silent && !run.trel_status && failure.empty() && Clock::now() - *silent > kSilentTime) {
            failure = "trel runs without device control (its log says why)";
            result = kExecTrelFailed;
            end_trel();
        }
        if (run.command_error >= 0) {
            int why = 0;
            ssize_t n = ::read(run.command_error, &why, sizeof why);
            if (n == static_cast<ssize_t>(sizeof why))
                std::fprintf(stderr, "trelctl exec: cannot run %s: %s\n",
                             trel::shown_text(options->command[0]).c_str(), std::strerror(why));
            if (n >= 0 || errno != EAGAIN) {
                ::close(run.command_error);
                run.command_error = -1;
            }
        }
        run.follow();

        // trel ended of itself: before device control answered, or before the command did;
        // the command goes too.
        if (run.trel_status && !trel_asked && failure.empty()) {
            const bool started = run.group > 0 || run.command_status;
            failure = std::string(started ? "trel ended before the command did: "
                                          : "trel ended before device control answered: ") +
                      how_it_ended(*run.trel_status);
            result = kExecTrelFailed;
            end_command(SIGTERM);
        }
        if (run.trel_status && !trel_gone)
            trel_gone = Clock::now();
        // The command ended: trel goes as a quit does, and what the command left running in its
        // group goes too.
        if (run.command_status && run.trel > 0)
            end_trel();
        if (run.command_status && run.group > 0)
            end_command(SIGTERM);
        // What does not end when asked is killed.
        const auto t = Clock::now();
        if (trel_asked && run.trel > 0 && t - *trel_asked > kTrelEndTime)
            ::kill(run.trel, SIGKILL);
        if (command_asked && run.group > 0 && t - *command_asked > kCommandEndTime)
            ::kill(-run.group, SIGKILL);
        if (trel_gone && run.stream && t - *trel_gone > kJournalEndTime)
            run.stream.reset();
        if (run.ready >= 0 && run.trel_status) {
            ::close(run.ready);
            run.ready = -1;
        }
    }
    if (run.journal >= 0)
        ::close(run.journal);

    if (failure.empty() && run.command_status) {
        result = exit_code(*run.command_status);
        // trel ends as a quit does at its SIGTERM: 143. Anything else at the end (a crash
        // while it quit) fails a run that passed.
        const bool clean =
            run.trel_status &&
            ((WIFEXITED(*run.trel_status) && WEXITSTATUS(*run.trel_status) == 128 + SIGTERM) ||
             (WIFSIGNALED(*run.trel_status) && WTERMSIG(*run.trel_status) == SIGTERM));
        if (!clean) {
            failure = "trel did not end as a quit does after the command: " +
                      (run.trel_status ? how_it_ended(*run.trel_status) : "not seen");
            if (result == 0)
                result = kExecTrelFailed;
        }
    }
    if (ended_by && result == 0)
        result = 128 + ended_by;
    if (!failure.empty())
        std::fprintf(stderr, "trelctl exec: %s\n", trel::shown_text(failure).c_str());
    if (result != 0 || options->keep) {
        std::fprintf(stderr, "trelctl exec: kept the device folder %s (the run's events: %s)\n",
                     trel::shown_text(run.folder.string()).c_str(),
                     trel::shown_text((run.folder / kJournalFile).string()).c_str());
    } else {
        fs::remove_all(run.folder, ec);
    }
    return result;
}

} // namespace trelctl
