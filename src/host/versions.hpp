// The versions a person asks about (trelctl --version): the host's own, and the game
// framework's that the boot sequence requires, byte for byte.
#pragma once

namespace trel::host {

inline constexpr const char *kLoveVersion = "0.10.2";

} // namespace trel::host
