/*
 * Walks the table of pieces in index order, once per kind of hook, skipping a piece that left that
 * hook null.
 */
#include "host/pieces.hpp"

#include <vector>

#include "platform/clock/settle.hpp"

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

void install_piece_settle_answers() {
    std::vector<platform::SettlePart> parts;
    for (std::size_t i = 0; i < kPieceCount; ++i)
        if (kPieces[i].settle)
            parts.push_back({kPieces[i].name, kPieces[i].settle});
    // Called even when no piece has an answer, with an empty list.
    platform::set_settle_answers(std::move(parts));
}

} // namespace trel::host
