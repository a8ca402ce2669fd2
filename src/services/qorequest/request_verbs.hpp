// Device control's view of the request registry: the `requests` verb.
#pragma once

#include "platform/control/verbs.hpp"

namespace trel {

// requests: every registered request with its id, type, family, status and age.
void add_request_verbs(platform::control::Verbs &verbs);

} // namespace trel
