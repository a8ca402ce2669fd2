// trelctl run: starts trel on a game with its device folder and application resources set up,
// passing the game's arguments through untouched.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace trelctl {

// `trelctl [--device DIR] run [--device DIR] [--bundle DIR] [GAME [ARGS...]]`. Replaces this
// process with trel; returns only when it cannot (the exit status to use).
int run_game(std::filesystem::path device, bool deviceGiven, const std::vector<std::string> &args);

// trel beside this trelctl.
std::filesystem::path trel_beside_me();

// The resources folder of a game that names none: bundle/ beside its main.lua (a folder game,
// or a main.lua named itself) or beside its archive.
std::filesystem::path game_bundle(const std::filesystem::path &game);

} // namespace trelctl
