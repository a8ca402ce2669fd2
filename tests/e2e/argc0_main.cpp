// The host as a start-up that passes no arguments at all (argc 0) would run it. An exec
// cannot give argc 0 on Linux, so this build's main does it.
#include "host/boot.hpp"

int main(int, char **) {
    char *no_arguments[] = {nullptr};
    return SDL_main(0, no_arguments);
}
