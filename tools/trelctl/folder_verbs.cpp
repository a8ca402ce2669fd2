/*
 * Builds verb tables from the pieces' registrations and answers one verb out of a device folder:
 * each answer fills a new table, asks whether it serves the verb, then runs it and unwraps the
 * reply.
 */
#include "tools/trelctl/folder_verbs.hpp"

namespace trelctl {

void add_folder_verbs(trel::platform::control::Verbs &verbs, const std::filesystem::path &device) {
    for (std::size_t i = 0; i < kFolderPieceCount; ++i)
        kFolderPieces[i].add_verbs(verbs, device);
}

void add_base_verbs(trel::platform::control::Verbs &verbs) {
    for (std::size_t i = 0; i < kBasePieceCount; ++i)
        kBasePieces[i].add_verbs(verbs);
}

std::optional<nlohmann::json> answer_from_folder(const std::filesystem::path &device,
                                                 const std::string &verb,
                                                 const std::vector<std::string> &args) {
    trel::platform::control::Verbs verbs;
    add_folder_verbs(verbs, device);
    // A sub-verb the folder cannot answer (`store approve`) needs the game.
    if (!verbs.serves(verb, args))
        return std::nullopt;
    nlohmann::json reply = verbs.handle({{"verb", verb}, {"args", args}});
    // A reply without "ok" counts as a refusal, so the "result" read below is reached only after
    // "ok": true.
    if (reply.value("ok", false) != true)
        throw trel::platform::control::ControlError(reply.value("error", "the verb failed"));
    return reply["result"];
}

} // namespace trelctl
