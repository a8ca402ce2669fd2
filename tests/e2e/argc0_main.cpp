// The host as a start-up that passes no arguments at all (argc 0) would run it. An exec
// cannot give argc 0 on Linux, so this build's main does it.
#define SDL_MAIN_HANDLED
#include <SDL_main.h>

#include "host/boot.hpp"

int main(int, char **) {
    char *no_arguments[] = {nullptr};
    SDL_SetMainReady();
    return SDL_main(0, no_arguments);
}
