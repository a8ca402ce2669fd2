#include "host/pieces.hpp"

namespace trel::host {

void add_piece_verbs(platform::control::Verbs &verbs) {
    for (std::size_t i = 0; i < kPieceCount; ++i)
        if (kPieces[i].add_verbs)
            kPieces[i].add_verbs(verbs);
}

void run_piece_startup() {
    for (std::size_t i = 0; i < kPieceCount; ++i)
        if (kPieces[i].startup)
            kPieces[i].startup();
}

} // namespace trel::host
