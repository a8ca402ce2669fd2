// trel-https-peer URL_PREFIX: a process that starts HTTPS requests as a game does and exits
// while they run. Its own exit handler, registered first so that it runs last, holds the exit
// up a while, as a slow clean-up would: the session's thread goes on with the transfers (new
// connections, responses) after every other exit handler has run. A hang ends by SIGALRM.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "api/trel_api.h"

int main(int argc, char **argv) {
    if (argc != 2)
        return 2;
    alarm(20);
    std::atexit([] { std::this_thread::sleep_for(std::chrono::milliseconds(400)); });
    qohttps_init_service();
    // Answered one after another over half a second, each on a connection of its own.
    for (int i = 0; i < 40; ++i)
        qohttps_create_request_https(nullptr, (argv[1] + std::to_string(i * 12)).c_str(), nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::printf("exiting\n");
    std::fflush(stdout);
    std::exit(0);
}
