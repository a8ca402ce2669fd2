#include "host/signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "host/device_control.hpp"
#include "platform/core/dispatch.hpp"
#include "platform/core/log.hpp"
#include "platform/validation/validation_layer.hpp"

namespace trel::host {

namespace {

// How long the main thread has to reach its next frame after the first signal.
constexpr std::chrono::milliseconds kSignalGrace{3000};

int g_pipe[2] = {-1, -1};

// Async-signal-safe: one byte, the signal's number, for the watching thread.
void on_signal(int sig) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

const char *signal_name(int sig) {
    return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "a signal";
}

int read_signal(int timeout_ms) {
    pollfd p{g_pipe[0], POLLIN, 0};
    for (;;) {
        int ready = ::poll(&p, 1, timeout_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return 0;
        unsigned char byte = 0;
        ssize_t n = ::read(g_pipe[0], &byte, 1);
        if (n == 1)
            return byte;
        if (n < 0 && errno == EINTR)
            continue;
        return 0;
    }
}

void watch_signals() {
    const int sig = read_signal(-1);
    if (sig == 0)
        return;
    const int status = 128 + sig;
    log_plain("trel: %s received: ending as a quit does", signal_name(sig));
    platform::main_queue().async(
        [status] { std::exit(platform::validation::exit_status(status)); });
    // The main thread ends the process at its next frame; if it does not get there (a game
    // busy in one call), or a second signal asks again, end from here.
    const int again = read_signal(static_cast<int>(kSignalGrace.count()));
    log_plain("trel: %s", again ? "a second signal: ending now"
                                : "the game did not reach its next frame: ending now");
    stop_device_control();
    ::_exit(platform::validation::exit_status(status));
}

} // namespace

void end_cleanly_on_signals() {
    static bool installed = false;
    if (installed)
        return;
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) {
        log_plain("trel: cannot watch for SIGINT and SIGTERM: %s", std::strerror(errno));
        return;
    }
    installed = true;
    std::thread(watch_signals).detach();
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM}) {
        // A signal ignored when trel started (a job started in the background by a shell)
        // stays ignored, as it would without this.
        struct sigaction before {};
        if (::sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN)
            continue;
        ::sigaction(sig, &action, nullptr);
    }
}

} // namespace trel::host
