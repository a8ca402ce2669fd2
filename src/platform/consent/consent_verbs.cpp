// Device control of the sandbox consent SDK.
#include "platform/consent/sandbox_consent.hpp"
#include "platform/control/control.hpp"

namespace trel::platform {

void add_consent_verbs(control::Verbs &verbs, SandboxConsent &consent) {
    verbs.add(control::Verb{
        "consent", "status|reset",
        "the stored consent status and decision, with the test device identifier; or forgets "
        "them",
        [&consent](const std::vector<std::string> &args) -> nlohmann::json {
            control::expect_args(args, 1, 1, "consent status|reset");
            if (args[0] == "status")
                return consent.describe();
            if (args[0] == "reset") {
                consent.reset();
                return consent.describe();
            }
            throw control::ControlError("consent: unknown sub-verb \"" + args[0] +
                                        "\"; use status or reset");
        }});
}

void add_consent_verbs(control::Verbs &verbs) {
    add_consent_verbs(verbs, device_consent());
}

} // namespace trel::platform
