#include "platform/gamecenter/game_center_screen.hpp"

#include <string>

namespace trel::platform::gamecenter {

namespace {

const char *scope_name(int scope) {
    switch (scope) {
    case GameCenterViewController::kTimeScopeToday:
        return "today";
    case GameCenterViewController::kTimeScopeWeek:
        return "week";
    default:
        return "all time";
    }
}

} // namespace

SandboxGameCenterScreen::SandboxGameCenterScreen()
    : ViewController("Game Center"), SystemScreen("game-center-leaderboard", "Game Center",
                                                  {{"done", [this] { finished(); }}}, "done") {
    setClosedByAction(true);
    configurationChanged();
}

// What device control lists for the screen: which screen it is, and for a leaderboard the
// board and time scope it was configured with.
void SandboxGameCenterScreen::configurationChanged() {
    if (viewState() == kViewStateAchievements) {
        setKind("game-center-achievements");
        setDetail({});
        return;
    }
    const std::optional<std::string> &board = leaderboardIdentifier();
    setDetail("leaderboard: " + (board ? *board : std::string("(default)")) +
              ", time scope: " + scope_name(leaderboardTimeScope()));
    setKind("game-center-leaderboard");
}

} // namespace trel::platform::gamecenter
