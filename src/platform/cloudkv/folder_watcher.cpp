/*
 * Runs a thread that calls a callback whenever a folder may have changed. The thread sleeps in
 * poll() on an eventfd, written by lookSoon() and the destructor, and on an inotify watch, with a
 * timeout as the fallback. The eventfd must exist before the thread starts, because it is what
 * lets the destructor end the sleep; a failed watch is tolerated.
 */
#include "platform/cloudkv/folder_watcher.hpp"

#include <cerrno>
#include <cstdint>
#include <system_error>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace trel::platform {

namespace {
// A file event can come before the change that caused it can be seen (a commit shows in the
// WAL index a moment after the file was written), so a look after an event is followed by
// one more this much later.
constexpr int kLookAgainMs = 25;
} // namespace

std::unique_ptr<FolderWatcher> FolderWatcher::start(std::filesystem::path folder,
                                                    std::chrono::milliseconds interval,
                                                    std::function<void()> look,
                                                    std::string *error) {
    // Non-blocking, so that the draining read in run() ends once the counter is empty instead of
    // hanging.
    int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        if (error)
            *error = "eventfd: " + std::system_category().message(errno);
        return nullptr;
    }
    return std::unique_ptr<FolderWatcher>(
        new FolderWatcher(std::move(folder), interval, std::move(look), wakeFd));
}

// thread_ is the last member declared, so everything that run() uses is initialised before the
// thread starts.
FolderWatcher::FolderWatcher(std::filesystem::path folder, std::chrono::milliseconds interval,
                             std::function<void()> look, int wakeFd)
    : folder_(std::move(folder)), interval_(interval), look_(std::move(look)), wakeFd_(wakeFd),
      thread_([this] { run(); }) {}

// Must not run from inside `look`, since a thread cannot join itself.
FolderWatcher::~FolderWatcher() {
    // The flag is set before the wake-up, or the thread could wake, find nothing to stop for and
    // sleep again.
    stopping_.store(true);
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    // The descriptor is closed after the join because run() polls it until it ends.
    thread_.join();
    ::close(wakeFd_);
}

void FolderWatcher::lookSoon() {
    lookAsked_.store(true);
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void FolderWatcher::run() {
    int inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd >= 0 &&
        inotify_add_watch(inotifyFd, folder_.c_str(),
                          IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
        ::close(inotifyFd);
        inotifyFd = -1;
    }
    bool look = true;
    bool lookAgain = false;
    while (!stopping_.load()) {
        if (look)
            look_();
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {inotifyFd, POLLIN, 0}};
        // After a file event the loop calls look_, waits 25 ms, takes the timeout (n == 0) as a
        // reason to look once more, and then returns to the full interval.
        int timeout = lookAgain ? kLookAgainMs : static_cast<int>(interval_.count());
        int n = ::poll(fds, inotifyFd >= 0 ? 2 : 1, timeout);
        if (n < 0 && errno != EINTR)
            break;
        char buf[4096];
        if (n > 0 && (fds[0].revents & POLLIN))
            while (::read(wakeFd_, buf, sizeof(std::uint64_t)) > 0) {
            }
        bool fileEvent = false;
        if (n > 0 && inotifyFd >= 0 && (fds[1].revents & POLLIN))
            while (::read(inotifyFd, buf, sizeof buf) > 0)
                fileEvent = true;
        // The short circuit can leave lookAsked_ set; that costs an extra look later, not a missed
        // one.
        look = n == 0 || fileEvent || lookAsked_.exchange(false);
        lookAgain = fileEvent;
    }
    if (inotifyFd >= 0)
        ::close(inotifyFd);
}

} // namespace trel::platform
