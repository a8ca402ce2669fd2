#include "host/device_control.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "host/pieces.hpp"
#include "platform/control/server.hpp"
#include "platform/core/dispatch.hpp"
#include "platform/core/log.hpp"
#include "platform/device/device.hpp"
#include "platform/events/event_kinds.hpp"

namespace trel::host {

namespace {

// Null until start_device_control creates the server, so a stop before that does nothing.
platform::control::Server *g_server = nullptr;

void stop_server() {
    if (g_server)
        g_server->stop();
}

// The descriptor a runner (trelctl exec) named to be told on once device control answers, or
// -1. Taken out of the environment, so the game's own children neither see nor inherit it.
int take_ready_descriptor() {
    const char *text = std::getenv(kReadyVariable);
    if (!text)
        return -1;
    char *end = nullptr;
    long fd = std::strtol(text, &end, 10);
    ::unsetenv(kReadyVariable);
    if (!end || *end || end == text || fd < 0 || fd > 1 << 20 || ::fcntl(int(fd), F_GETFD) < 0)
        return -1;
    ::fcntl(int(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
}

} // namespace

void stop_device_control() {
    stop_server();
}

void start_device_control() {
    static bool started = false;
    if (started)
        return;
    started = true;
    const int ready = take_ready_descriptor();
    add_piece_verbs(platform::control::device_verbs());
    platform::control::ServerOptions options;
    options.kinds = platform::events::event_kind_names();
    g_server =
        new platform::control::Server(platform::device_folder(), platform::control::device_verbs(),
                                      platform::main_queue(), options);
    std::string why;
    const bool serving = g_server->start(&why);
    if (!serving)
        log_plain("device control: %s; this trel runs without device control", why.c_str());
    else
        std::atexit(stop_server);
    if (ready >= 0) {
        // One line when it serves; closed without a word when it does not.
        if (serving) {
            [[maybe_unused]] ssize_t n = ::write(ready, "ready\n", 6);
        }
        ::close(ready);
    }
}

} // namespace trel::host
