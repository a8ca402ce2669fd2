// Random identifiers for the rows and copies of the device's stores.
#pragma once

#include <string>

namespace trel::platform::sqlite {

// A fresh random UUID (version 4) in its 36-character lower-case text form.
std::string random_uuid();

} // namespace trel::platform::sqlite
