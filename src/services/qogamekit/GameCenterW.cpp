/*
 * Connects the scripts to the platform's game centre: sign-in, achievements, scores and the
 * built-in screens. Sign-in is queued on the main queue and installs a handler that shows the
 * sign-in screen when it is given one. Loading achievements is tracked by a request; its callback
 * turns the result into comma-terminated text, stores that in a cache guarded by a mutex and then
 * marks the request finished, so scripts wait for the request before they read the text. Failed
 * submissions and resets show only in the log.
 */
#include "services/qogamekit/GameCenterW.hpp"

#include "api/trel_codes.hpp"
#include "platform/core/log.hpp"
#include "platform/gamecenter/game_center.hpp"
#include "services/common/guard.hpp"

namespace trel {

// Its request types and error codes, from the one list of them.
using namespace codes::gkw;

namespace gc = platform::gamecenter;

namespace {

constexpr const char *kAuthenticate = "-[GameCenterW authenticateLocalUser]";
constexpr const char *kSubmitAchievement =
    "-[GameCenterW submitAchievement:percentComplete:completionBanner:]";
constexpr const char *kLoad = "-[GameCenterW asyncLoadAchievements]";
constexpr const char *kReset = "-[GameCenterW resetAchievements]";
constexpr const char *kSubmitScore = "-[GameCenterW submitScore:forLeaderboard:]";

// "%@" of a missing string prints as the platform prints nil.
const char *object_text(const std::optional<std::string> &text) {
    // The pointer belongs to `text`, so it is good only while that optional lives. The callers use
    // it within a single log call.
    return text ? text->c_str() : "(null)";
}

} // namespace

GameCenterW::GameCenterW(gc::GameCenter &gameCenter, QoRequestManager &registry,
                         platform::Application &app, platform::MainQueue &mainQueue)
    : gameCenter_(gameCenter), registry_(registry), app_(app), mainQueue_(mainQueue) {}

GameCenterW &GameCenterW::shared() {
    // Never deleted: the sign-in handler, the load callback and the screens' delegate all hold a
    // bare `this`.
    static GameCenterW *instance =
        new GameCenterW(platform::device_game_center(), QoRequestManager::shared(),
                        platform::device_application(), platform::main_queue());
    return *instance;
}

bool GameCenterW::initialize() {
    log_plain("@gkw_initialize");
    // True says only that sign-in was queued; getStatus tells whether the player is signed in. The
    // queued work carries its own guard because it can run after the calling C function, and that
    // function's guard, have returned.
    mainQueue_.async([this] { guarded(kAuthenticate, [this] { authenticateLocalUser(); }); });
    return true;
}

// The handler stays installed for the life of the process: the game centre calls it again
// whenever it has a sign-in screen to show. Its error is never read.
void GameCenterW::authenticateLocalUser() {
    gc::LocalPlayer &player = gameCenter_.localPlayer();
    // A player who is already signed in gets no handler from this call.
    if (player.isAuthenticated())
        return;
    player.setAuthenticateHandler(
        [this](std::shared_ptr<platform::ViewController> screen, const gc::MaybeError &) {
            // The temporary string holding the label lives until this whole statement ends, so its
            // c_str() stays valid throughout the guarded call.
            guarded((std::string(kAuthenticate) + "_block_invoke").c_str(), [&] {
                // The handler is also called when there is nothing to show, for example once
                // sign-in has completed, and the screen is then null.
                if (screen)
                    presentViewController(screen, true, [] {});
            });
        });
}

// Shows a screen over the game from the key window's root view controller.
void GameCenterW::presentViewController(const std::shared_ptr<platform::ViewController> &controller,
                                        bool animated, std::function<void()> completion) {
    // With a null controller nothing is shown and `completion` is dropped without being called.
    if (controller)
        app_.presentFromRootViewController(controller, animated, std::move(completion));
}

void GameCenterW::submitAchievement(const std::optional<std::string> &identifier, double percent,
                                    bool banner) {
    std::optional<gc::Achievement> achievement = gameCenter_.achievementWithIdentifier(identifier);
    // No achievement object means the game centre refused the identifier. The refusal is logged
    // and not returned, so the true that gkw_ach_unlock gives does not prove an unlock.
    if (!achievement) {
        log_line(kSubmitAchievement, "invalid achievement id %s", object_text(identifier));
        return;
    }
    achievement->percentComplete = percent;
    achievement->showsCompletionBanner = banner;
    gameCenter_.reportAchievements({std::move(*achievement)}, [](const gc::MaybeError &error) {
        if (error)
            log_block(kSubmitAchievement, "Error submitting achievements: %s",
                      error->description.c_str());
    });
}

void GameCenterW::resetAchievements() {
    // The cached text is not touched here: it goes on listing the old achievements until the next
    // asyncLoadAchievements clears it.
    gameCenter_.resetAchievements([](const gc::MaybeError &error) {
        if (error)
            log_block(kReset, "Error resetting achievements: %s", error->description.c_str());
    });
}

int GameCenterW::asyncLoadAchievements() {
    // Emptied before the load starts, so scripts read "" while it runs and after it fails, not the
    // list of an earlier sync.
    storeCached({});
    QoRequestManager::Request request = registry_.createRequestWithType(kSyncRequestType);
    start_request_work(kLoad, *request, kLoadErrorCode, [&] {
        // The callback copies the request handle because it can outlive this call, and does its
        // work inside its own run_request_work for the same reason.
        gameCenter_.loadAchievements(
            [this, request](const std::optional<std::vector<gc::Achievement>> &achievements,
                            const gc::MaybeError &error) {
                run_request_work(kLoad, *request, kLoadErrorCode, [&] {
                    if (error) {
                        std::string text = "Error loading achievements: " + error->description;
                        log_block(kLoad, "%s", text.c_str());
                        request->setErrorCode(kLoadErrorCode,
                                              std::make_shared<const std::string>(text));
                        return;
                    }
                    std::string text;
                    // A missing list without an error counts as an empty one. Progress is not
                    // looked at, so an achievement at 50 percent is listed like a finished one: a1
                    // and a2 give "a1,a2,".
                    if (achievements)
                        for (const gc::Achievement &a : *achievements) {
                            text += a.identifier;
                            text += ',';
                        }
                    // Stored before the pending count drops to 0, so a script that sees the
                    // request finished finds the new text already in place.
                    storeCached(std::move(text));
                    request->setPending(0);
                });
            });
    });
    return request->mId();
}

int GameCenterW::getStatus() {
    return gameCenter_.localPlayer().isAuthenticated() ? 1 : 0;
}

void GameCenterW::storeCached(std::string text) {
    // Declared before the lock on purpose: locals are destroyed in reverse order, so the mutex is
    // released first and the old text, now in `stored`, is freed after it. The allocation also
    // stays outside the lock.
    auto stored = std::make_shared<const std::string>(std::move(text));
    std::lock_guard lock(cachedMutex_);
    cached_.swap(stored);
} // the old text goes here, outside the lock

std::shared_ptr<const std::string> GameCenterW::loadCached() const {
    std::lock_guard lock(cachedMutex_);
    // The copy shares ownership, so a storeCached that follows at once cannot free the text the
    // reader holds.
    return cached_;
}

std::string GameCenterW::cachedAchievements() const {
    std::shared_ptr<const std::string> text = loadCached();
    return text ? *text : std::string();
}

const char *GameCenterW::getCachedAchievements() {
    std::shared_ptr<const std::string> text = loadCached();
    // Copied into the return buffer, so the script's pointer does not depend on the cache, which a
    // finishing load can replace at any moment. Before the first sync the cache is null and the
    // answer is "".
    return text ? returned_.set(*text) : returned_.empty();
}

void GameCenterW::submitScore(int score, const std::optional<std::string> &leaderboard) {
    gc::Score object = gameCenter_.scoreForLeaderboard(leaderboard);
    object.value = static_cast<std::int64_t>(score); // widened with its sign
    object.context = kScoreContext;
    // The callback keeps copies of the score and the identifier for its log line, since the report
    // can finish after this method has returned.
    gameCenter_.reportScores({std::move(object)},
                             [score, leaderboard](const gc::MaybeError &error) {
                                 if (error)
                                     log_block(kSubmitScore, "Error submitting score of %i to %s",
                                               score, object_text(leaderboard));
                             });
}

void GameCenterW::showAchievements() {
    std::shared_ptr<gc::GameCenterViewController> controller = gameCenter_.makeViewController();
    if (!controller)
        return;
    // Set before the screen is shown, so that closing it reaches
    // gameCenterViewControllerDidFinish.
    controller->setGameCenterDelegate(this);
    controller->setViewState(gc::GameCenterViewController::kViewStateAchievements);
    presentViewController(controller, true, [] {});
}

void GameCenterW::showLeaderboard(const std::optional<std::string> &leaderboard) {
    std::shared_ptr<gc::GameCenterViewController> controller = gameCenter_.makeViewController();
    if (!controller)
        return;
    controller->setGameCenterDelegate(this);
    controller->setViewState(gc::GameCenterViewController::kViewStateLeaderboards);
    // The board opens on today's scores, not on the all-time ones.
    controller->setLeaderboardTimeScope(gc::GameCenterViewController::kTimeScopeToday);
    controller->setLeaderboardIdentifier(leaderboard);
    presentViewController(controller, true, [] {});
}

void GameCenterW::gameCenterViewControllerDidFinish(gc::GameCenterViewController &controller) {
    // The game centre screen does not close itself: it tells its delegate that the player is done,
    // and without this call it would stay over the game.
    controller.dismissViewControllerAnimated(true, {});
}

} // namespace trel
