#include "platform/device/system_info.hpp"

#include <sys/utsname.h>

#include <unicode/uloc.h>

#include "platform/device/device.hpp"

namespace trel::platform {

std::string current_locale_identifier(const DeviceProfile &profile) {
    if (std::optional<std::string> pinned = profile.text("locale"))
        return *pinned;
    // ICU's default locale follows LANG/LC_ALL; its base name drops keywords (@calendar=...).
    char base[ULOC_FULLNAME_CAPACITY] = {};
    UErrorCode status = U_ZERO_ERROR;
    uloc_getBaseName(uloc_getDefault(), base, sizeof base, &status);
    if (U_FAILURE(status) || !base[0])
        return "en_US";
    return base;
}

std::optional<std::string> device_model(const DeviceProfile &profile) {
    if (std::optional<std::string> pinned = profile.text("model"))
        return *pinned;
    struct utsname info {};
    if (uname(&info) != 0)
        return std::nullopt;
    return std::string(info.machine);
}

} // namespace trel::platform
