// What a piece found wrong in its keys of the device profile, gathered while it reads them: one
// text, the problems "; "-separated, that the piece logs once.
#pragma once

#include <string>

namespace trel::platform {

// Adds `text` to `problems` (nothing when `problems` is null).
inline void note_profile_problem(std::string *problems, const std::string &text) {
    if (problems)
        *problems += (problems->empty() ? "" : "; ") + text;
}

} // namespace trel::platform
