// trelctl in front of a terminal: a reply of any shape is read as the page's server reads it
// (never an uncaught exception), and outside text reaches the terminal with its controls shown,
// never acted on.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/cloudkv/cloud_account.hpp"
#include "platform/cloudkv/cloud_kv.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace trel;

// Runs the real trelctl binary as a child process on a temporary device folder and checks its exit
// status and both output streams. One test puts an OddTrel on the folder's control socket to send
// a canned reply; the other writes a cloud account to disk first and has no such listener.
// Whatever trelctl prints then goes through has_raw_control, besides being compared with the
// expected escaped text.
struct Ran {
    int status = -1; // the exit status, or 128 + the signal
    std::string out, err;
};

// Forks, points the child's standard output and error at two pipes, and drains both together
// before reaping it. Reading one pipe to its end first could leave the child blocked on the other
// once that was full.
Ran trelctl(const std::vector<std::string> &args) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0)
        return {};
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::close(out[0]);
        ::close(err[0]);
        // The vector only borrows the strings' characters, which stay valid in the child until
        // execv replaces it. The list must end in a null pointer.
        std::vector<char *> argv{const_cast<char *>(TRELCTL)};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(TRELCTL, argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    Ran r;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    for (int open = 2; open > 0;) {
        if (::poll(fds, 2, 20000) <= 0)
            break;
        for (pollfd &p : fds) {
            // A closed write end can show up as POLLHUP without POLLIN; the read that follows then
            // returns 0 and retires the pipe.
            if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP)))
                continue;
            char buffer[4096];
            ssize_t n = ::read(p.fd, buffer, sizeof buffer);
            if (n <= 0) {
                ::close(p.fd);
                // poll skips negative descriptors, so a finished pipe can keep its slot while the
                // other is still being read.
                p.fd = -1;
                --open;
                continue;
            }
            (p.fd == out[0] ? r.out : r.err).append(buffer, static_cast<std::size_t>(n));
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // An uncaught exception aborts with SIGABRT, signal 6, which gives 134 here and can't be
    // confused with the statuses the tests expect.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// A stand-in trel on the folder's control socket that answers one request with `reply`.
class OddTrel {
  public:
    // Binding and listening finish before the thread starts, so a client can connect as soon as
    // the constructor returns, even if accept has not been reached yet.
    OddTrel(const fs::path &folder, std::string reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        std::snprintf(at.sun_path, sizeof at.sun_path, "%s", (folder / "control.sock").c_str());
        ok_ =
            ::bind(fd_, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0 && ::listen(fd_, 4) == 0;
        thread_ = std::thread([this] {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            char buffer[4096];
            std::string in;
            // A stream socket may deliver the request in pieces, so reading goes on until its
            // newline arrives or the peer stops sending.
            while (in.find('\n') == std::string::npos) {
                ssize_t n = ::read(c, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                in.append(buffer, static_cast<std::size_t>(n));
            }
            [[maybe_unused]] ssize_t w = ::write(c, reply_.data(), reply_.size());
            ::close(c);
        });
    }
    // The shutdown wakes a thread still waiting in accept when no client ever came. The join has
    // to finish before the members go, because the thread uses reply_.
    ~OddTrel() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    bool ok() const { return ok_; }

  private:
    std::string reply_;
    int fd_ = -1;
    bool ok_ = false;
    std::thread thread_;
};

// Newline and tab are allowed as ordinary layout. The bytes are taken as unsigned so that UTF-8
// bytes from 0x80 up don't turn negative and count as controls. U+009B, encoded as C2 9B,
// therefore passes here; its table row checks for the escaped text instead.
bool has_raw_control(const std::string &text) {
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f)
            return true;
    return false;
}

TEST(TrelctlOutput, AReplyOfAnyShapeIsReadNeverThrown) {
    struct Case {
        const char *reply;
        int status;
        const char *says; // on standard error (status 1) or standard output (status 0)
    } cases[] = {
        {R"({"ok": "yes", "result": 1})", 1, "trelctl: the verb failed\n"},
        {R"({"ok": 1})", 1, "trelctl: the verb failed\n"},
        {R"({"ok": false, "error": 3})", 1, "trelctl: the verb failed\n"},
        {R"({"ok": false, "error": ["a"]})", 1, "trelctl: the verb failed\n"},
        {R"({"ok": false, "error": "refused\u001b[2J"})", 1, "trelctl: refused\\u001b[2J\n"},
        {R"({"ok": true, "result": "two\nlines\u001b]0;title\u0007"})", 0,
         "two\nlines\\u001b]0;title\\u0007\n"},
        {R"({"ok": true, "result": {"k": "\u009b31m"}})", 0, "\\u009b31m"},
        {R"({"ok": true})", 0, ""},
        {R"([1, 2])", 3, "trel's reply is not JSON"},
        {R"("text")", 3, "trel's reply is not JSON"},
    };
    for (const Case &c : cases) {
        test::TempDir dir("trel-odd");
        // Declared after the directory, so it is destroyed first and the socket is closed before
        // its folder is removed.
        OddTrel trel(dir.path(), std::string(c.reply) + "\n");
        ASSERT_TRUE(trel.ok());
        Ran r = trelctl({"--device", dir.path().string(), "screens"});
        EXPECT_EQ(r.status, c.status) << c.reply << "\n" << r.err;
        const std::string &said = c.status == 0 ? r.out : r.err;
        EXPECT_NE(said.find(c.says), std::string::npos) << c.reply << ": " << said;
        EXPECT_FALSE(has_raw_control(r.out)) << r.out;
        EXPECT_FALSE(has_raw_control(r.err)) << r.err;
        EXPECT_EQ(r.err.find("terminate"), std::string::npos) << r.err;
        if (c.status != 0) {
            // A failure stays on a single line, whatever the reply held.
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
    }
}

TEST(TrelctlOutput, AnotherDevicesKeyNamesReachTheTerminalShown) {
    test::TempDir dir("trel-keys");
    std::string error;
    auto account = platform::CloudAccount::open(dir.path() / "cloud-accounts" / "player", &error);
    ASSERT_TRUE(account) << error;
    // Holds a sequence that sets the window title, ended by BEL, and one that clears the screen,
    // with "slot" between them.
    const std::string key = "\x1b]0;pwned\x07slot\x1b[2J";
    ASSERT_TRUE(account->write(key, platform::CloudValue::string("level 2\x1b[31m"), "other-ipad",
                               platform::CloudLimits{}, &error))
        << error;
    // Lets go of the account before the child process opens the same folder.
    account.reset();
    Ran list = trelctl({"--device", dir.path().string(), "cloud", "list"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("\\u001b]0;pwned\\u0007slot\\u001b[2J\tstring"), std::string::npos)
        << list.out;
    EXPECT_FALSE(has_raw_control(list.out)) << list.out;
    // The key is passed with its raw bytes: escaping applies to what is printed, while the lookup
    // needs the name as stored.
    Ran show = trelctl({"--device", dir.path().string(), "cloud", "show", key});
    EXPECT_EQ(show.status, 0) << show.err;
    EXPECT_NE(show.out.find("level 2\\u001b[31m"), std::string::npos) << show.out;
    EXPECT_FALSE(has_raw_control(show.out)) << show.out;
}

} // namespace
