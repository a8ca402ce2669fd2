#pragma once

#include <string>

namespace trel::platform {
class UserDefaults;
}

namespace trel::host {

// The five defaults keys whose dictionaries the scripts read, in their order.
extern const char *const kDefaultsKeys[5];

// The saved-defaults answer: the dictionaries under those keys, as an XML property list.
std::string saved_defaults_xml(const platform::UserDefaults &defaults);

} // namespace trel::host
