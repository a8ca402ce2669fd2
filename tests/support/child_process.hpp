// A process that a test starts on a device folder (TREL_DEVICE), its standard output read
// as it comes. Killed and reaped when it goes out of scope.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace trel::test {

class ChildProcess {
  public:
    // `args[0]` is the program. With `quiet`, its standard error (its log) goes nowhere.
    ChildProcess(const std::vector<std::string> &args, const std::filesystem::path &device,
                 bool quiet = false);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // The next line not yet taken; nothing at the end of output or after `limit`.
    std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Reads until some line of the output is `text`; false at the end or after `limit`.
    bool waitFor(const std::string &text,
                 std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Everything written, once the process has ended.
    std::string output();

    void kill(int sig = SIGKILL);
    // The exit status, or 128 + the signal that ended it.
    int wait();

  private:
    // Reads what is there within `limit`; false at the end of output or on time-out.
    bool readSome(std::chrono::milliseconds limit);

    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    std::string text_;      // all output so far
    std::size_t taken_ = 0; // how much of it line() has handed out
};

} // namespace trel::test
