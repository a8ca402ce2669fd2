// Device control of the sandbox game centre.
#include "platform/gamecenter/gamecenter_verbs.hpp"

#include "platform/core/utf8.hpp"
#include "platform/gamecenter/sandbox_game_center.hpp"

namespace trel::platform {

using control::Args;
using control::ControlError;

namespace {

// Fetched by each verb when it runs rather than held at registration, so registering the verbs
// does not build the game centre; its first real use does.
gamecenter::SandboxGameCenter &gc() {
    return platform::sandbox_game_center();
}

} // namespace

void add_gamecenter_verbs(control::Verbs &verbs) {
    verbs.add(
        {"gamecenter",
         "the game centre's player: sign in or out while the game runs; what the player has",
         {{"signin",
           {"ALIAS", "ID"},
           "signs the player in as ALIAS with the player id ID",
           [](const Args &args) -> nlohmann::json {
               // The id is the key of the player's rows in the store, so it may not be empty. Both
               // texts end up in JSON replies and events, and nlohmann's dump throws on text that
               // is not UTF-8.
               if (args[1].empty() || !is_valid_utf8(args[0]) || !is_valid_utf8(args[1]))
                   throw ControlError("a player needs an alias and an id (UTF-8 text)");
               // If the game has set an authenticate handler, it runs on this thread before the
               // reply is built.
               gc().signIn({args[0], args[1]});
               return {{"signed_in", true}, {"alias", args[0]}, {"id", args[1]}};
           }},
          {"signout",
           {},
           "signs the player out",
           [](const Args &) -> nlohmann::json {
               gc().signOut();
               return {{"signed_in", false}};
           }},
          {"status",
           {},
           "the player, signed in or not, and their achievements",
           [](const Args &) { return gc().describeProgress(); }},
          {"scores",
           {"LEADERBOARD"},
           "the player's scores on a leaderboard, best first",
           [](const Args &args) { return gc().describeScores(args[0]); }},
          {"state",
           {},
           "the player, the achievements with their dates, every leaderboard with its scores and "
           "the failure switches",
           [](const Args &) { return gc().describeState(); }},
          {"reset",
           {},
           "resets the player's achievements",
           [](const Args &) -> nlohmann::json {
               // Throws a ControlError when nobody is signed in or the store fails, so true means
               // the rows are gone.
               gc().resetProgress();
               return true;
           }},
          {"fail",
           {"OPERATION", "on|off"},
           "makes an operation (load, report, score, reset) fail as a network failure would, "
           "or work again",
           [](const Args &args) -> nlohmann::json {
               // Only the switch word is checked here; setFailure refuses an unknown operation.
               // Without this test "ON" would count as off, since the value passed on is just
               // args[1] == "on".
               if (args[1] != "on" && args[1] != "off")
                   throw ControlError("fail takes on or off, not " + args[1]);
               gc().setFailure(args[0], args[1] == "on");
               return {{"operation", args[0]}, {"fail", args[1] == "on"}};
           }}}});
}

} // namespace trel::platform
