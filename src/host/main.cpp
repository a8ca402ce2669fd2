// The process entry. On the device the windowing library's start-up creates the application
// and then calls SDL_main on the main thread; here main calls it, headless. The windowing
// library is the framework's: a framework library that brings one has it told that main is
// ready when it is loaded.
#include "host/boot.hpp"

int main(int argc, char **argv) {
    return SDL_main(argc, argv);
}
