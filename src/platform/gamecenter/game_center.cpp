/*
 * Supplies the platform's error texts and the screen that shows achievements or a leaderboard.
 * Each setter of the screen stores its value and then rebuilds the kind and detail text that
 * device control lists, so the description follows the configuration. The done button only informs
 * the delegate, if one is set.
 */
#include "platform/gamecenter/game_center.hpp"

namespace trel::platform::gamecenter {

namespace {

const char *error_wording(int code) {
    switch (code) {
    case kErrorCancelled:
        return "The requested operation has been cancelled.";
    case kErrorCommunicationsFailure:
        return "The requested operation could not be completed due to an error communicating "
               "with the server.";
    case kErrorNotAuthenticated:
        return "The requested operation could not be completed because local player has not "
               "been authenticated.";
    case kErrorInvalidParameter:
        return "The requested operation could not be completed because one or more parameters "
               "are invalid.";
    // Codes without a wording of their own still get a full sentence, so make_error works for any
    // int.
    default:
        return "The requested operation could not be completed.";
    }
}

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

// For code 2 the description is: Error Domain=GKErrorDomain Code=2 "The requested operation has
// been cancelled."
Error make_error(int code) {
    return {code, "Error Domain=GKErrorDomain Code=" + std::to_string(code) + " \"" +
                      error_wording(code) + "\""};
}

GameCenterViewController::GameCenterViewController()
    : SystemScreen("game-center-leaderboard", "Game Center",
                   {{"done",
                     [this] {
                         // The delegate is looked up when the button is pressed, so it can be set
                         // after construction.
                         if (delegate_)
                             delegate_->gameCenterViewControllerDidFinish(*this);
                     }}},
                   "done") {
    setClosedByAction(true);
    describeConfiguration();
}

void GameCenterViewController::setViewState(int state) {
    viewState_ = state;
    describeConfiguration();
}

void GameCenterViewController::setLeaderboardTimeScope(int scope) {
    timeScope_ = scope;
    describeConfiguration();
}

void GameCenterViewController::setLeaderboardIdentifier(std::optional<std::string> identifier) {
    leaderboard_ = std::move(identifier);
    describeConfiguration();
}

// What device control lists for the screen: which screen it is, and for a leaderboard the
// board and time scope it was configured with.
void GameCenterViewController::describeConfiguration() {
    // Any state other than achievements is described as a leaderboard. A new screen reads
    // "leaderboard: (default), time scope: all time".
    if (viewState_ == kViewStateAchievements) {
        setKind("game-center-achievements");
        setDetail({});
        return;
    }
    setKind("game-center-leaderboard");
    setDetail("leaderboard: " + (leaderboard_ ? *leaderboard_ : std::string("(default)")) +
              ", time scope: " + scope_name(timeScope_));
}

} // namespace trel::platform::gamecenter
