// Device control of the sandbox game centre.
#include "platform/gamecenter/gamecenter_verbs.hpp"

#include "platform/core/utf8.hpp"
#include "platform/gamecenter/sandbox_game_center.hpp"

namespace trel::platform {

using control::ControlError;
using control::expect_args;

// Registers one verb whose first argument picks the action. Wrong input ends in a ControlError;
// otherwise the returned JSON is the reply.
void add_gamecenter_verbs(control::Verbs &verbs) {
    // Static, so the lambda below can use it without a capture.
    static constexpr const char *kUsage = "signin ALIAS ID | signout | status | scores LEADERBOARD "
                                          "| state | reset | fail OPERATION on|off";
    verbs.add(control::Verb{
        "gamecenter", kUsage,
        "the game centre's player: sign in or out while the game runs; what the player has",
        [](const std::vector<std::string> &args) -> nlohmann::json {
            // This wide check comes before args[0] is read; each branch then checks its exact
            // count before it reads args[1] or args[2].
            expect_args(args, 1, 3, kUsage);
            gamecenter::SandboxGameCenter &gc = platform::sandbox_game_center();
            const std::string &sub = args[0];
            if (sub == "signin") {
                expect_args(args, 3, 3, "signin ALIAS ID");
                // The id is the key of the player's rows in the store, so it cannot be empty. Both
                // texts end up in JSON, which has to be UTF-8.
                if (args[2].empty() || !is_valid_utf8(args[1]) || !is_valid_utf8(args[2]))
                    throw ControlError("a player needs an alias and an id (UTF-8 text)");
                gc.signIn({args[1], args[2]});
                return {{"signed_in", true}, {"alias", args[1]}, {"id", args[2]}};
            }
            if (sub == "signout") {
                expect_args(args, 1, 1, "signout");
                // The last player stays known, so status and state still describe that player
                // afterwards.
                gc.signOut();
                return {{"signed_in", false}};
            }
            if (sub == "status") {
                expect_args(args, 1, 1, "status");
                return gc.describeProgress();
            }
            if (sub == "scores") {
                expect_args(args, 2, 2, "scores LEADERBOARD");
                return gc.describeScores(args[1]);
            }
            if (sub == "state") {
                expect_args(args, 1, 1, "state");
                return gc.describeState();
            }
            if (sub == "reset") {
                expect_args(args, 1, 1, "reset");
                // Clears achievements only; scores stay.
                gc.resetProgress();
                return true;
            }
            if (sub == "fail") {
                expect_args(args, 3, 3, "fail OPERATION on|off");
                // Checked before the comparison below, so a misspelt "on" is an error and is not
                // taken for "off".
                if (args[2] != "on" && args[2] != "off")
                    throw ControlError("fail takes on or off, not " + args[2]);
                gc.setFailure(args[1], args[2] == "on");
                return {{"operation", args[1]}, {"fail", args[2] == "on"}};
            }
            throw ControlError("no such gamecenter verb: " + sub + "; usage: " + kUsage);
        }});
}

} // namespace trel::platform
