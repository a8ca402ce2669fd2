// A game centre for tests: the player signed in or not as the test says, every operation
// recorded, and each completion handler held until the test finishes it (on a thread of its
// own, as the platform does).
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <set>

#include "platform/gamecenter/game_center.hpp"

namespace trel::platform::gamecenter {

class FakeGameCenter final : public GameCenter, public LocalPlayer {
  public:
    LocalPlayer &localPlayer() override { return *this; }
    std::optional<Achievement>
    achievementWithIdentifier(const std::optional<std::string> &identifier) override;
    Score scoreForLeaderboard(const std::optional<std::string> &identifier) override;
    void reportAchievements(std::vector<Achievement> achievements, ErrorHandler handler) override;
    void loadAchievements(LoadHandler handler) override;
    void resetAchievements(ErrorHandler handler) override;
    void reportScores(std::vector<Score> scores, ErrorHandler handler) override;
    std::shared_ptr<GameCenterViewController> makeViewController() override;

    bool isAuthenticated() const override { return authenticated_.load(); }
    void setAuthenticateHandler(AuthenticateHandler handler) override;

    // ---- the test's side ----
    void setAuthenticated(bool signedIn) { authenticated_.store(signedIn); }
    // Identifiers that achievementWithIdentifier refuses, besides none and "".
    void refuseIdentifier(std::string identifier);
    void setGivesViewControllers(bool gives) { givesViewControllers_.store(gives); }

    int handlerInstalls() const;
    // Calls the installed handler on the calling thread; false when none is installed.
    bool callHandler(std::shared_ptr<ViewController> screen, const MaybeError &error);

    // What was asked, oldest first.
    std::vector<std::vector<Achievement>> reportedAchievements() const;
    std::vector<std::vector<Score>> reportedScores() const;
    int loadCount() const;
    int resetCount() const;

    // Finishes the oldest waiting operation of a kind: its handler runs on a new thread, which
    // is joined before the call returns. False when none waits.
    bool finishReport(const MaybeError &error = std::nullopt);
    bool finishScore(const MaybeError &error = std::nullopt);
    bool finishReset(const MaybeError &error = std::nullopt);
    bool finishLoad(const std::optional<std::vector<Achievement>> &achievements,
                    const MaybeError &error = std::nullopt);
    // Waiting handlers of each kind.
    std::size_t waiting() const;

  private:
    mutable std::mutex mutex_;
    std::atomic<bool> authenticated_{false};
    std::atomic<bool> givesViewControllers_{true};
    std::set<std::string> refused_;
    AuthenticateHandler handler_;
    int handlerInstalls_ = 0;
    std::vector<std::vector<Achievement>> reports_;
    std::vector<std::vector<Score>> scores_;
    int loads_ = 0;
    int resets_ = 0;
    std::deque<ErrorHandler> waitingReports_;
    std::deque<ErrorHandler> waitingScores_;
    std::deque<ErrorHandler> waitingResets_;
    std::deque<LoadHandler> waitingLoads_;
};

} // namespace trel::platform::gamecenter
