// The check of the profile's "https" section, apart from the seam: only trel's start and
// `trelctl profile` need it.
#pragma once

#include <string>
#include <vector>

namespace trel::platform {

class DeviceProfile;

// https.ca_file must name a file that can be read (else every HTTPS request would fail its
// certificate check): the piece's PROFILE_CHECK.
void check_https_profile(const DeviceProfile &profile, std::vector<std::string> &problems);

} // namespace trel::platform
