// The game-centre service: signs the local player in, unlocks achievements, reads the
// player's achievements back for the scripts, resets them, submits leaderboard scores, and
// shows the achievements and leaderboard screens over the game.
//
// Only the achievements sync is a request; everything else returns at once and a failure the
// game centre reports later goes to the log.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/application/application.hpp"
#include "platform/core/dispatch.hpp"
#include "platform/gamecenter/game_center.hpp"
#include "services/common/text.hpp"
#include "services/qorequest/QoRequestManager.hpp"

namespace trel {

class GameCenterW final : public platform::gamecenter::GameCenterControllerDelegate {
  public:
    static constexpr double kUnlockPercent = 100.0;
    static constexpr std::uint64_t kScoreContext = 0;

    // Screens go over the key window of `app`; sign-in starts on `mainQueue`. Requests go to
    // `registry`.
    GameCenterW(platform::gamecenter::GameCenter &gameCenter, QoRequestManager &registry,
                platform::Application &app, platform::MainQueue &mainQueue);
    GameCenterW(const GameCenterW &) = delete;
    GameCenterW &operator=(const GameCenterW &) = delete;

    // The device's game centre, the shared registry and the application object.
    static GameCenterW &shared();

    // The C functions' work. Main thread.
    bool initialize();
    void authenticateLocalUser();
    platform::gamecenter::LocalPlayer &localPlayer() { return gameCenter_.localPlayer(); }
    // `identifier`: none for a null or non-UTF-8 text.
    void submitAchievement(const std::optional<std::string> &identifier, double percent,
                           bool banner);
    int asyncLoadAchievements();
    void resetAchievements();
    int getStatus();
    // The achievements text; valid until the next call of this function.
    const char *getCachedAchievements();
    void showAchievements();
    void submitScore(int score, const std::optional<std::string> &leaderboard);
    void showLeaderboard(const std::optional<std::string> &leaderboard);
    int getRequestStatus(int id) const { return registry_.getRequestStatus(id); }
    void deleteRequest(int id) { registry_.deleteRequest(id); }
    void presentViewController(const std::shared_ptr<platform::ViewController> &controller,
                               bool animated, std::function<void()> completion);

    void gameCenterViewControllerDidFinish(
        platform::gamecenter::GameCenterViewController &controller) override;

    // The achievements text as it stands ("" when absent), any thread.
    std::string cachedAchievements() const;

  private:
    // The text's accessors are atomic: a whole text is stored or read under the lock (a
    // lock rather than std::atomic<std::shared_ptr>, whose lock bit race checkers cannot see).
    void storeCached(std::string text);
    std::shared_ptr<const std::string> loadCached() const;

    platform::gamecenter::GameCenter &gameCenter_;
    QoRequestManager &registry_;
    platform::Application &app_;
    platform::MainQueue &mainQueue_;

    mutable std::mutex cachedMutex_;
    std::shared_ptr<const std::string> cached_; // null: absent
    ReturnedText returned_;
};

} // namespace trel
