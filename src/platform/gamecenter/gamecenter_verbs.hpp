// The game centre's device-control verbs.
#pragma once

#include "platform/control/verbs.hpp"

namespace trel::platform {

// "gamecenter signin ALIAS ID | signout | status | scores LEADERBOARD".
void add_gamecenter_verbs(control::Verbs &verbs);

} // namespace trel::platform
