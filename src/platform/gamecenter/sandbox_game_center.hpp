// The sandbox device's game centre: a player who is signed in or not (the profile's
// "gamecenter" section, and device control while the game runs), the achievements and
// leaderboards the game defines, and each player's progress kept in SQLite under
// <device>/gamecenter/. Completion handlers run on a thread of the sandbox's own.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/application/system_screen.hpp"
#include "platform/core/dispatch.hpp"
#include "platform/gamecenter/game_center.hpp"
#include "platform/gamecenter/progress_store.hpp"

namespace trel::platform {
class DeviceProfile;
namespace sqlite {
class Database;
}
} // namespace trel::platform

namespace trel::platform::gamecenter {

struct Player {
    std::string alias;
    std::string id;
};

// What the profile's "gamecenter" section says.
struct SandboxConfig {
    Player player{"Player", "G:1000000001"};
    bool signedIn = true; // at launch
    // The game's identifiers; none: every identifier is taken.
    std::optional<std::set<std::string, std::less<>>> achievements;
    // Leaderboards, each with its order: true when the lowest score is the best.
    std::optional<std::map<std::string, bool, std::less<>>> leaderboards;
    bool failLoad = false;
    bool failReport = false;
    bool failReset = false;
    bool failScore = false;
};

// Reads a "gamecenter" section; a key of the wrong type or shape is reported (in `problems`,
// "; "-separated) and keeps its default. Relative file paths are taken from `folder`.
SandboxConfig sandbox_config(const nlohmann::json &section, const std::filesystem::path &folder,
                             std::string *problems);

class SandboxGameCenter final : public GameCenter, public LocalPlayer {
  public:
    // State goes to <deviceFolder>/gamecenter/.
    SandboxGameCenter(SandboxConfig config, const std::filesystem::path &deviceFolder);
    ~SandboxGameCenter() override; // finishes the work queued so far
    SandboxGameCenter(const SandboxGameCenter &) = delete;
    SandboxGameCenter &operator=(const SandboxGameCenter &) = delete;

    // GameCenter
    LocalPlayer &localPlayer() override { return *this; }
    std::optional<Achievement>
    achievementWithIdentifier(const std::optional<std::string> &identifier) override;
    Score scoreForLeaderboard(const std::optional<std::string> &identifier) override;
    void reportAchievements(std::vector<Achievement> achievements, ErrorHandler handler) override;
    void loadAchievements(LoadHandler handler) override;
    void resetAchievements(ErrorHandler handler) override;
    void reportScores(std::vector<Score> scores, ErrorHandler handler) override;
    std::shared_ptr<GameCenterViewController> makeViewController() override;

    // LocalPlayer
    bool isAuthenticated() const override { return authenticated_.load(); }
    void setAuthenticateHandler(AuthenticateHandler handler) override;

    // Device control, main thread: a player signs in (the handler hears of it) or out.
    void signIn(Player player);
    void signOut();
    Player player() const;
    // The signed-in player's progress, as kept.
    nlohmann::json describeProgress();
    nlohmann::json describeScores(const std::string &leaderboard);
    // Everything at once: the player, the achievements with their dates, every leaderboard
    // (the game's and those with scores) with its scores, the failure switches.
    nlohmann::json describeState();
    // Forgets the signed-in player's achievements, as the game's reset does.
    void resetProgress();
    // Turns the failure of one operation (load, report, reset, score) on or off for this run.
    void setFailure(const std::string &operation, bool fail);

    // Blocks until the handlers queued so far have run.
    void waitIdle() { worker_.wait_idle(); }
    // Handlers queued or running on the game centre's thread.
    std::size_t handlersInFlight() const { return worker_.busy(); }
    ProgressStore &store() { return store_; }

  private:
    // The signed-in player's id, or none.
    std::optional<std::string> signedInPlayer() const;
    void callHandler(const std::shared_ptr<ViewController> &screen, const MaybeError &error);
    std::shared_ptr<SystemScreen> makeSignInScreen();
    bool lowFirst(const std::string &leaderboard) const;
    template <class Work> void later(Work &&work);

    const SandboxConfig config_;
    ProgressStore store_;

    mutable std::mutex playerMutex_;
    Player player_;
    std::atomic<bool> authenticated_;
    // The failure switches: the profile's at launch, device control's after.
    std::atomic<bool> failLoad_, failReport_, failReset_, failScore_;
    AuthenticateHandler handler_; // main thread only

    BackgroundQueue worker_{1}; // last: goes first, while the rest still stands
};

} // namespace trel::platform::gamecenter

namespace trel::platform {

// The device's game centre, from its profile: made once, never destroyed.
gamecenter::SandboxGameCenter &sandbox_game_center();
// The profile's gamecenter section checked as sandbox_config() reads it: the piece's
// PROFILE_CHECK.
void check_gamecenter_profile(const DeviceProfile &profile, std::vector<std::string> &problems);

struct SettleReport;
// Settled: no completion handler waiting on the game centre's thread (the game centre is not
// made for asking).
void gamecenter_settled(SettleReport &report);

} // namespace trel::platform
