// The boot sequence: SDL_main checks the framework's version, then boots the game in a fresh
// script state, again and again, for as long as the process lives.
#pragma once

#include <filesystem>
#include <string>

#include "api/trel_api.h"

// Called by the windowing library's start-up (here: by main) on the main thread. Boots the
// framework library that TREL_FRAMEWORK names, else the built-in one. Returns 1 when the
// framework's version is not the one the host was written for, 2 when TREL_FRAMEWORK names
// nothing that loads as a framework; otherwise it never returns.
extern "C" TREL_EXPORT int SDL_main(int argc, char **argv);

namespace trel::host {

// The bundle's resource folder: $TREL_BUNDLE, else bundle/ beside the executable.
std::filesystem::path bundle_resource_folder();

// The game in `resources`: the first entry with the extension "love" in name order (fused),
// else the path of lovegame/main.lua when that file exists, else empty. Sets `fused` to
// false before it looks anywhere; logs what it found.
std::string find_game(const std::filesystem::path &resources, bool &fused);

// The game in the bundle's resource folder.
std::string trelGetLoveInResources(bool &fused);

} // namespace trel::host
