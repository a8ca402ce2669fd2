// The pieces of this build, as each registered itself once (trel_piece in its folder's
// CMakeLists.txt); the build writes the table and the functions below from those calls.
#pragma once

#include <cstddef>

#include "platform/control/verbs.hpp"
#include "platform/core/settle.hpp"

namespace trel::host {

struct Piece {
    const char *name;    // "store"
    const char *folder;  // its folder in the source tree, "src/platform/store"
    const char *library; // the library that holds what it registered
    const char *profile; // its profile defaults, "src/platform/store/profile.json", or nullptr
    void (*add_verbs)(platform::control::Verbs &verbs); // its device-control verbs, or nullptr
    void (*startup)();                                  // its step as trel starts, or nullptr
    platform::SettleAnswer settle; // its answer to whether the device has settled, or nullptr
    const char *settle_none;       // or why a piece with a thread has nothing to answer
    bool folder_verbs;             // trelctl answers some of its verbs from the folder with no trel
    bool base;                     // trelctl describes its verbs with no trel
    int family;                    // the hundred of its request types, or 0
    const char *family_name;       // what the requests verb and the watch stream call them
};
extern const Piece kPieces[];
extern const std::size_t kPieceCount;

// Adds the verbs of every piece that has some (VERBS), in the order the pieces registered.
void add_piece_verbs(platform::control::Verbs &verbs);

// Runs every piece's start-up step (STARTUP), in the order the pieces registered: once, before
// the game runs and so before any device-control verb (they run on the main queue, from the
// game's first frame).
void run_piece_startup();

// Hands every piece's settle answer (SETTLE) to the clock, which asks them for `trelctl settle`
// and for a stopped clock's advance. Once, before the start-up steps.
void install_piece_settle_answers();

} // namespace trel::host
