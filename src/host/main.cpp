// The process entry. On the device the windowing library's start-up creates the application
// and then calls SDL_main on the main thread; here main does the same, headless.
#define SDL_MAIN_HANDLED
#include <SDL_main.h>

#include "host/boot.hpp"

int main(int argc, char **argv) {
    SDL_SetMainReady();
    return SDL_main(argc, argv);
}
