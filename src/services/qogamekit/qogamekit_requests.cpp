// The scripts' game-centre functions. Nothing is thrown across this boundary: a failure
// inside gives the neutral answer.
#include "api/trel_api.h"
#include "api/trel_api_list.hpp"
#include "services/common/guard.hpp"
#include "services/common/request_functions.hpp"
#include "services/common/text.hpp"
#include "services/qogamekit/GameCenterW.hpp"

using trel::GameCenterW;
using trel::guarded;
using trel::utf8_arg;
namespace fn = trel::api::fn;

extern "C" bool gkw_initialize(void) noexcept {
    return guarded(fn::gkw_initialize, [] { return GameCenterW::shared().initialize(); });
}

// Does nothing: the sign-in handler, the service and any screen shown stay.
extern "C" void gkw_shutdown(void) noexcept {
    guarded(fn::gkw_shutdown, [] {});
}

extern "C" int gkw_get_status(void) noexcept {
    return guarded(fn::gkw_get_status, [] { return GameCenterW::shared().getStatus(); });
}

// A null or non-UTF-8 identifier is no identifier: the game centre refuses it, and the line
// "invalid achievement id (null)" is logged. Always true once the body has run.
extern "C" bool gkw_ach_unlock(const char *identifier) noexcept {
    return guarded(fn::gkw_ach_unlock, [identifier] {
        GameCenterW::shared().submitAchievement(utf8_arg(identifier), GameCenterW::kUnlockPercent,
                                                false);
        return true;
    });
}

extern "C" bool gkw_ach_reset_all(void) noexcept {
    return guarded(fn::gkw_ach_reset_all, [] {
        GameCenterW::shared().resetAchievements();
        return true;
    });
}

extern "C" const char *gkw_ach_get_cached(void) noexcept {
    return guarded(fn::gkw_ach_get_cached,
                   [] { return GameCenterW::shared().getCachedAchievements(); });
}

extern "C" int gkw_create_request_ach_sync(void) noexcept {
    return guarded(fn::gkw_create_request_ach_sync,
                   [] { return GameCenterW::shared().asyncLoadAchievements(); });
}

extern "C" void gkw_ach_show(void) noexcept {
    guarded(fn::gkw_ach_show, [] { GameCenterW::shared().showAchievements(); });
}

// A null or non-UTF-8 leaderboard identifier names no leaderboard: the game centre fails the
// report, and "Error submitting score of N to (null)" is logged.
extern "C" void gkw_lb_submit_score(const char *leaderboard, int score) noexcept {
    guarded(fn::gkw_lb_submit_score,
            [&] { GameCenterW::shared().submitScore(score, utf8_arg(leaderboard)); });
}

// A null or non-UTF-8 identifier shows the game's default leaderboard.
extern "C" void gkw_lb_show_board(const char *leaderboard) noexcept {
    guarded(fn::gkw_lb_show_board,
            [&] { GameCenterW::shared().showLeaderboard(utf8_arg(leaderboard)); });
}

TREL_DEFINE_REQUEST_FUNCTIONS(gkw)
