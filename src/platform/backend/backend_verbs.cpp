// trelctl push [--tap] PAYLOAD.json: a push notification delivered to the running game, as
// a simulator takes one. trelctl reads the file and sends its text; the checks are here.
#include "platform/backend/backend_verbs.hpp"

#include "platform/backend/push.hpp"
#include "platform/backend/sandbox_backend.hpp"

namespace trel::platform {

void add_backend_verbs(control::Verbs &verbs) {
    static constexpr const char *kUsage = "push [--tap] PAYLOAD.json";
    verbs.add(control::Verb{
        "push", "[--tap] PAYLOAD.json",
        "delivers a push notification (a JSON object with \"aps\", at most 4 KB): the game in "
        "the foreground is asked how to present it; --tap delivers the player's tap instead",
        [](const std::vector<std::string> &args) {
            control::expect_args(args, 1, 2, kUsage);
            bool tap = args.size() == 2;
            if (tap && args[0] != "--tap")
                throw control::ControlError(std::string("usage: ") + kUsage);
            nlohmann::json payload;
            std::string problem = push_payload_problem(args.back(), payload);
            if (!problem.empty())
                throw control::ControlError(problem);
            problem = sandbox_backend().notifications.deliver(payload, tap);
            if (!problem.empty())
                throw control::ControlError(problem);
            return nlohmann::json{{"delivered", tap ? "tap" : "foreground"}};
        }});
}

} // namespace trel::platform
