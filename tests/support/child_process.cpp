/*
 * Starts a program with its standard output on a pipe and gathers what it writes in one growing
 * buffer. line() and waitFor() both pull bytes through readSome() and search that buffer, so text
 * read by one remains visible to the other, while output() drains the pipe to its end. The
 * destructor kills and reaps a child that wait() has not yet collected.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char **environ;

namespace trel::test {

using Clock = std::chrono::steady_clock;

ChildProcess::ChildProcess(const std::vector<std::string> &args,
                           const std::filesystem::path &device, bool quiet) {
    // Built before fork(), so the child only has to make plain system calls. An inherited
    // TREL_DEVICE is dropped to leave a single entry.
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "TREL_DEVICE=", 12) != 0)
            env.emplace_back(*e);
    env.push_back("TREL_DEVICE=" + device.string());
    std::vector<char *> argv, envp;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
        dup2(fds[1], 1);
        if (quiet) {
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0)
                dup2(null, 2);
        }
        close(fds[0]);
        close(fds[1]);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // While the parent held this write end, reading would never reach the end of output.
    close(fds[1]);
    out_ = fds[0];
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    close(out_);
}

bool ChildProcess::readSome(std::chrono::milliseconds limit) {
    pollfd p{out_, POLLIN, 0};
    // A spent limit returns false without looking at the pipe.
    if (limit.count() <= 0 || ::poll(&p, 1, static_cast<int>(limit.count())) <= 0)
        return false;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0)
        return false;
    text_.append(buf, static_cast<std::size_t>(n));
    return true;
}

std::optional<std::string> ChildProcess::line(std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    for (;;) {
        if (auto nl = text_.find('\n', taken_); nl != std::string::npos) {
            std::string l = text_.substr(taken_, nl - taken_);
            taken_ = nl + 1;
            return l;
        }
        if (!readSome(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now())))
            return std::nullopt;
    }
}

bool ChildProcess::waitFor(const std::string &text, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    // The added newline lets the first line match too: "ready" matches "ready\n" but not "not
    // ready\n". Lines already taken by line() count as well.
    while (("\n" + text_).find("\n" + text + "\n") == std::string::npos)
        if (!readSome(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now())))
            return false;
    return true;
}

std::string ChildProcess::output() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out_, buf, sizeof buf)) > 0)
        text_.append(buf, static_cast<std::size_t>(n));
    return text_;
}

void ChildProcess::kill(int sig) {
    ::kill(pid_, sig);
}

int ChildProcess::wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    // A child ended by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace trel::test
