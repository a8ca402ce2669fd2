// trel-backend-peer MODE [TEXT]: a process that uses the app-services functions as a game does.
//   crash TEXT    initialises, then ends through qofb_a_log_and_crash(TEXT)
//   wait          initialises, says "ready" on standard output, and waits to be killed
//   send          initialises (which sends the unsent reports) and exits
//   collection on|off   initialises and sets the crash reporter's collection flag
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "api/trel_api.h"

int main(int argc, char **argv) {
    if (argc < 2)
        return 2;
    const char *mode = argv[1];
    qofb_initialize();
    if (!std::strcmp(mode, "crash") && argc == 3) {
        qofb_a_log_and_crash(argv[2]);
        return 3; // not reached
    }
    if (!std::strcmp(mode, "wait")) {
        std::printf("ready\n");
        std::fflush(stdout);
        for (;;)
            pause();
    }
    if (!std::strcmp(mode, "send"))
        return 0;
    if (!std::strcmp(mode, "collection") && argc == 3) {
        qofb_cr_set_collection(!std::strcmp(argv[2], "on"));
        return 0;
    }
    return 2;
}
