#include "host/device_control.hpp"

#include <cstdlib>
#include <string>

#include "host/pieces.hpp"
#include "platform/control/server.hpp"
#include "platform/core/dispatch.hpp"
#include "platform/core/log.hpp"
#include "platform/device/device.hpp"

namespace trel::host {

namespace {

platform::control::Server *g_server = nullptr;

void stop_server() {
    if (g_server)
        g_server->stop();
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
    add_piece_verbs(platform::control::device_verbs());
    g_server = new platform::control::Server(
        platform::device_folder(), platform::control::device_verbs(), platform::main_queue());
    std::string why;
    if (!g_server->start(&why)) {
        log_plain("device control: %s; this trel runs without device control", why.c_str());
        return;
    }
    std::atexit(stop_server);
}

} // namespace trel::host
