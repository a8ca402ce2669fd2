// The consent SDK's device-control verbs.
#pragma once

#include "platform/control/verbs.hpp"

namespace trel::platform {

class SandboxConsent;

// `consent state` (or `status`), `consent reset`: of the device's sandbox, or of the one given.
void add_consent_verbs(control::Verbs &verbs);
void add_consent_verbs(control::Verbs &verbs, SandboxConsent &consent);

} // namespace trel::platform
