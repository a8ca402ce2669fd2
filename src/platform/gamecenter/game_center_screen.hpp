// The game-centre screen on the sandbox: a system screen ("game-center-achievements" or
// "game-center-leaderboard", with the board and time scope as its detail) whose "done" button
// tells the screen's delegate, which closes it.
#pragma once

#include "platform/application/system_screen.hpp"
#include "platform/gamecenter/game_center.hpp"

namespace trel::platform::gamecenter {

class SandboxGameCenterScreen final : public GameCenterViewController, public SystemScreen {
  public:
    SandboxGameCenterScreen();

  private:
    void configurationChanged() override;
};

} // namespace trel::platform::gamecenter
