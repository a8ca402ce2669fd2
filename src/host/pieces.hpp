// The pieces of this build, as each registered itself once (trel_piece in its folder's
// CMakeLists.txt); the build writes the table and the functions below from those calls.
#pragma once

#include <cstddef>

#include "platform/control/verbs.hpp"

namespace trel::host {

struct Piece {
    const char *name;    // "store"
    const char *folder;  // its folder in the source tree, "src/platform/store"
    const char *library; // the library that holds what it registered
    const char *profile; // its profile defaults, "src/platform/store/profile.json", or nullptr
    void (*add_verbs)(platform::control::Verbs &verbs); // its device-control verbs, or nullptr
    void (*startup)();                                  // its step as trel starts, or nullptr
    bool folder_verbs;       // trelctl answers some of its verbs from the folder with no trel
    bool base;               // trelctl describes its verbs with no trel
    int family;              // the hundred of its request types, or 0
    const char *family_name; // what the requests verb and the watch stream call them
};
extern const Piece kPieces[];
extern const std::size_t kPieceCount;

// Adds the verbs of every piece that has some (VERBS), in the order the pieces registered.
void add_piece_verbs(platform::control::Verbs &verbs);

// Runs every piece's start-up step (STARTUP), in the order the pieces registered: once, before
// device control starts and before the game runs.
void run_piece_startup();

} // namespace trel::host
