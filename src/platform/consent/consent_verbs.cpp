// Device control of the sandbox consent SDK.
#include "platform/consent/consent_verbs.hpp"

#include <functional>

#include "platform/consent/sandbox_consent.hpp"

namespace trel::platform {

namespace {

// `consent` is looked up when a verb runs, so a trel whose game never asks for consent makes
// no consent state.
void add_verb(control::Verbs &verbs, std::function<SandboxConsent &()> consent) {
    using control::Args;
    verbs.add({"consent",
               "the stored consent status and decision, with the test device identifier; or "
               "forgets them",
               {{"state",
                 {},
                 "the status as the game reads it, the SDK's own, the decision, the geography, "
                 "the test device identifier and the IABTCF_ keys with the TC string decoded",
                 [consent](const Args &) { return consent().describe(); },
                 {"status"}},
                {"reset", {}, "forgets the status and the decision", [consent](const Args &) {
                     consent().reset();
                     return consent().describe();
                 }}}});
}

} // namespace

void add_consent_verbs(control::Verbs &verbs, SandboxConsent &consent) {
    add_verb(verbs, [&consent]() -> SandboxConsent & { return consent; });
}

void add_consent_verbs(control::Verbs &verbs) {
    add_verb(verbs, sandbox_consent);
}

} // namespace trel::platform
