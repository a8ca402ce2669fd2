/*
 * Builds the game centre's errors and passes on what happens to its screen. A setter stores its
 * value before it calls configurationChanged(), so an override that reads the getters sees the new
 * state.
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
    default:
        return "The requested operation could not be completed.";
    }
}

} // namespace

// Code 2 gives: Error Domain=GKErrorDomain Code=2 "The requested operation has been cancelled." A
// code with no wording of its own keeps its number and gets the general sentence.
Error make_error(int code) {
    return {code, "Error Domain=GKErrorDomain Code=" + std::to_string(code) + " \"" +
                      error_wording(code) + "\""};
}

// Without a delegate this does nothing.
void GameCenterViewController::finished() {
    if (delegate_)
        delegate_->gameCenterViewControllerDidFinish(*this);
}

// The hook runs even when the value is the one already set.
void GameCenterViewController::setViewState(int state) {
    viewState_ = state;
    configurationChanged();
}

void GameCenterViewController::setLeaderboardTimeScope(int scope) {
    timeScope_ = scope;
    configurationChanged();
}

void GameCenterViewController::setLeaderboardIdentifier(std::optional<std::string> identifier) {
    leaderboard_ = std::move(identifier);
    configurationChanged();
}

} // namespace trel::platform::gamecenter
