// Device control of the sandbox consent SDK.
#include "platform/consent/consent_verbs.hpp"

#include <functional>

#include "platform/consent/sandbox_consent.hpp"

namespace trel::platform {

namespace {

// `consent` is looked up when a verb runs, so a trel whose game never asks for consent makes
// no consent state.
void add_verb(control::Verbs &verbs, std::function<SandboxConsent &()> consent) {
    verbs.add(control::Verb{
        "consent", "status|reset",
        "the stored consent status and decision, with the test device identifier; or forgets "
        "them",
        [consent](const std::vector<std::string> &args) -> nlohmann::json {
            control::expect_args(args, 1, 1, "consent status|reset");
            if (args[0] == "status")
                return consent().describe();
            if (args[0] == "reset") {
                consent().reset();
                return consent().describe();
            }
            throw control::ControlError("consent: unknown sub-verb \"" + args[0] +
                                        "\"; use status or reset");
        }});
}

} // namespace

void add_consent_verbs(control::Verbs &verbs, SandboxConsent &consent) {
    add_verb(verbs, [&consent]() -> SandboxConsent & { return consent; });
}

void add_consent_verbs(control::Verbs &verbs) {
    add_verb(verbs, device_consent);
}

} // namespace trel::platform
