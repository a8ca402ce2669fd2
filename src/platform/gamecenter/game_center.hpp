// The game centre as the game-centre service needs it: the local player and its sign-in
// handler, achievements (report, load, reset), scores (report), and the game-centre screen.
//
// Completion handlers run on a thread of the game centre's own, never on the caller's. The
// sign-in handler runs on the main queue, as the platform calls it there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/application/application.hpp"

namespace trel::platform::gamecenter {

// A failure as the platform reports it; `description` is what "%@" of the error prints.
struct Error {
    int code = 0;
    std::string description;
};
using MaybeError = std::optional<Error>;

// The platform's error codes that the sandbox gives.
enum ErrorCode : int {
    kErrorCancelled = 2,
    kErrorCommunicationsFailure = 3,
    kErrorNotAuthenticated = 6,
    kErrorInvalidParameter = 17,
};
// An error of the game centre's domain with the platform's own wording for `code`.
Error make_error(int code);

// The sign-in handler: a sign-in screen to show (or null), and an error (or none).
using AuthenticateHandler =
    std::function<void(std::shared_ptr<ViewController> signInScreen, const MaybeError &error)>;

class LocalPlayer {
  public:
    virtual ~LocalPlayer() = default;
    // True while the player is signed in. Any thread.
    virtual bool isAuthenticated() const = 0;
    // Installs the handler; the game centre calls it, on the main queue, whenever it has a
    // sign-in screen to show and when a sign-in ends. Main thread.
    virtual void setAuthenticateHandler(AuthenticateHandler handler) = 0;
};

struct Achievement {
    std::string identifier;
    double percentComplete = 0.0;
    bool showsCompletionBanner = false;
};

struct Score {
    std::optional<std::string> leaderboardIdentifier; // none: no leaderboard named
    std::int64_t value = 0;
    std::uint64_t context = 0;
};

using ErrorHandler = std::function<void(const MaybeError &error)>;
// The loaded achievements (none when the platform gives no array) and an error (or none).
using LoadHandler = std::function<void(const std::optional<std::vector<Achievement>> &achievements,
                                       const MaybeError &error)>;

class GameCenterViewController;

// The one method of the game-centre screen's delegate.
class GameCenterControllerDelegate {
  public:
    virtual ~GameCenterControllerDelegate() = default;
    virtual void gameCenterViewControllerDidFinish(GameCenterViewController &controller) = 0;
};

// The game-centre screen: achievements (view state 1) or a leaderboard (view state 0, with its
// identifier and time scope). Configured before it is shown; when the player is done with it,
// the delegate is told, and closes it. The game centre makes it (makeViewController); a service
// presents it through the application (presentFromRootViewController).
class GameCenterViewController : public virtual ViewController {
  public:
    static constexpr int kViewStateLeaderboards = 0;
    static constexpr int kViewStateAchievements = 1;
    static constexpr int kTimeScopeToday = 0;
    static constexpr int kTimeScopeWeek = 1;
    static constexpr int kTimeScopeAllTime = 2;

    GameCenterViewController() : ViewController("Game Center") {}

    // Not owned: the delegate outlives the screen (the service's shared instance does).
    void setGameCenterDelegate(GameCenterControllerDelegate *delegate) { delegate_ = delegate; }
    GameCenterControllerDelegate *gameCenterDelegate() const { return delegate_; }
    void setViewState(int state);
    void setLeaderboardTimeScope(int scope);
    void setLeaderboardIdentifier(std::optional<std::string> identifier);

    int viewState() const { return viewState_; }
    int leaderboardTimeScope() const { return timeScope_; }
    const std::optional<std::string> &leaderboardIdentifier() const { return leaderboard_; }

  protected:
    // The player is done with the screen: the delegate is told.
    void finished();
    // The configuration changed (a view state, time scope or leaderboard was set).
    virtual void configurationChanged() {}

  private:
    GameCenterControllerDelegate *delegate_ = nullptr;
    int viewState_ = kViewStateLeaderboards;
    int timeScope_ = kTimeScopeAllTime;
    std::optional<std::string> leaderboard_;
};

class GameCenter {
  public:
    virtual ~GameCenter() = default;

    virtual LocalPlayer &localPlayer() = 0;

    // A new achievement object, or none when the identifier is refused (none, empty, or not a
    // text the platform takes).
    virtual std::optional<Achievement>
    achievementWithIdentifier(const std::optional<std::string> &identifier) = 0;
    // A new score object for the leaderboard (none: no leaderboard named).
    virtual Score scoreForLeaderboard(const std::optional<std::string> &identifier) = 0;

    // Each handler runs once, later, on the game centre's thread.
    virtual void reportAchievements(std::vector<Achievement> achievements,
                                    ErrorHandler handler) = 0;
    virtual void loadAchievements(LoadHandler handler) = 0;
    virtual void resetAchievements(ErrorHandler handler) = 0;
    virtual void reportScores(std::vector<Score> scores, ErrorHandler handler) = 0;

    // A new game-centre screen, or null when the platform gives none. Main thread.
    virtual std::shared_ptr<GameCenterViewController> makeViewController() = 0;
};

} // namespace trel::platform::gamecenter

namespace trel::platform {

// The device's game centre (the sandbox's): made once, never destroyed.
gamecenter::GameCenter &device_game_center();

} // namespace trel::platform
