// What trelctl answers from the device folder itself when no trel runs (each piece's
// FOLDER_VERBS: `store state`, `cloudstore ...`, `clock ...`), and the verbs it describes
// without a trel (the BASE pieces'). The inspector answers its page the same way.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/control/verbs.hpp"

namespace trelctl {

// The pieces that registered FOLDER_VERBS and BASE, with their functions (the build makes the
// tables from the registrations).
struct FolderPiece {
    const char *piece;
    void (*add_verbs)(trel::platform::control::Verbs &verbs, const std::filesystem::path &device);
};
extern const FolderPiece kFolderPieces[];
extern const std::size_t kFolderPieceCount;

struct BasePiece {
    const char *piece;
    void (*add_verbs)(trel::platform::control::Verbs &verbs);
};
extern const BasePiece kBasePieces[];
extern const std::size_t kBasePieceCount;

// Every folder piece's verbs over the device folder `device`.
void add_folder_verbs(trel::platform::control::Verbs &verbs, const std::filesystem::path &device);

// The verbs every trel serves, for help without one: the BASE pieces'.
void add_base_verbs(trel::platform::control::Verbs &verbs);

// The verb's result read from `device`, or nothing when the verb needs a running trel. A
// refusal throws trel::platform::control::ControlError.
std::optional<nlohmann::json> answer_from_folder(const std::filesystem::path &device,
                                                 const std::string &verb,
                                                 const std::vector<std::string> &args);

} // namespace trelctl
