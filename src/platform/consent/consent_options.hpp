// The consent SDK's keys of the device profile:
//
//   "consent": {
//       "geography": null,        // "eea", "not_eea" or "other"; null: the locale's region
//       "simulator": true,        // a simulator counts as a test device
//       "fail_update": false,     // updates fail as if offline
//       "fail_form_load": false   // both forms fail to load
//   }
#pragma once

#include <string>
#include <vector>

#include "platform/consent/consent_geography.hpp"

namespace trel::platform {

class DeviceProfile;

struct ConsentConfig {
    ConsentGeography geography = ConsentGeography::Other;
    bool simulator = true;
    bool failUpdate = false;
    bool failFormLoad = false;
};

// The profile's consent section. Entries of the wrong type or value are described in
// `problem` and read as their defaults.
ConsentConfig consent_config(const DeviceProfile &profile, std::string *problem);
// That reading's check, the piece's PROFILE_CHECK.
void check_consent_profile(const DeviceProfile &profile, std::vector<std::string> &problems);

} // namespace trel::platform
