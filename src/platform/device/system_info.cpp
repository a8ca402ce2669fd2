/*
 * Answers questions about the device from the profile's JSON first, then from ICU, uname or a
 * fixed default. The readers that take a problem pointer still return a usable value when the
 * profile's is wrong, and describe the fault only through that pointer. check_device_profile runs
 * those same readers for their texts and drops the values, so the check and the running program
 * judge a value by one rule.
 */
#include "platform/device/system_info.hpp"

#include <sys/utsname.h>

#include <algorithm>

#include <unicode/uloc.h>

#include "platform/device/device.hpp"
#include "platform/device/profile_problems.hpp"

namespace trel::platform {

std::string current_locale_identifier(const DeviceProfile &profile) {
    if (std::optional<std::string> pinned = profile.text("locale"))
        return *pinned;
    // ICU's default locale follows LANG/LC_ALL; its base name drops keywords (@calendar=...).
    char base[ULOC_FULLNAME_CAPACITY] = {};
    // ICU calls do nothing when handed a failing status, so it must start as a success.
    UErrorCode status = U_ZERO_ERROR;
    uloc_getBaseName(uloc_getDefault(), base, sizeof base, &status);
    // When the ICU library cannot be loaded, the forwarder leaves a failure in status, and the
    // answer is "en_US" rather than the "en_US_POSIX" that uloc_getDefault then gives.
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

namespace {
constexpr const char *kDefaultSystemVersion = "17.5";

// Accepts 1 to 32 characters of digit groups parted by single dots: "17.5" and "17" pass; "17.",
// ".5" and "17..5" do not.
bool is_version_text(const std::string &text) {
    if (text.empty() || text.size() > 32 || text.front() == '.' || text.back() == '.')
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Reading text[i + 1] stays inside the text because a dot in last place was refused above.
        if (c == '.' ? text[i + 1] == '.' : (c < '0' || c > '9'))
            return false;
    }
    return true;
}
} // namespace

std::string device_system_version() {
    return system_version(device_profile());
}

std::string system_version(const DeviceProfile &profile, std::string *problem) {
    auto it = profile.json().find("system_version");
    // An absent key and an explicit null both mean unset: the default, with no problem noted.
    if (it == profile.json().end() || it->is_null())
        return kDefaultSystemVersion;
    if (it->is_string() && is_version_text(it->get<std::string>()))
        return it->get<std::string>();
    note_profile_problem(problem, std::string("system_version must be a version text such as "
                                              "\"17.5\"; using ") +
                                      kDefaultSystemVersion);
    return kDefaultSystemVersion;
}

double display_refresh_hz(const DeviceProfile &profile, std::string *problem) {
    constexpr double kDefault = 60, kMost = 1000;
    // value() returns a copy, which the reference keeps alive until the function ends; `it` below
    // points into it.
    const nlohmann::json &display = profile.json().value("display", nlohmann::json::object());
    // An absent display becomes an empty object and passes quietly, but an explicit null is noted
    // as a problem, unlike a null refresh_hz.
    if (!display.is_object()) {
        note_profile_problem(problem, "display must be an object such as {\"refresh_hz\": 120}; "
                                      "the display refreshes 60 times a second");
        return kDefault;
    }
    auto it = display.find("refresh_hz");
    if (it == display.end() || it->is_null())
        return kDefault;
    if (it->is_number()) {
        const double hz = it->get<double>();
        // Both ends are accepted, so a caller must be ready for 0 before dividing by the rate.
        if (hz >= 0 && hz <= kMost)
            return hz;
    }
    note_profile_problem(problem, "display.refresh_hz must be a number from 0 (frames unpaced) "
                                  "to 1000; using 60");
    return kDefault;
}

bool system_version_at_least(const std::string &version, int major, int minor, int patch) {
    // Parts the text does not give stay 0, so "14" compares as 14.0.0.
    int parts[3] = {0, 0, 0};
    std::size_t at = 0;
    for (int &part : parts) {
        long value = 0;
        bool digits = false;
        while (at < version.size() && version[at] >= '0' && version[at] <= '9') {
            // The cap keeps a long run of digits from overflowing the long, and the int it is cast
            // to.
            value = std::min(value * 10 + (version[at++] - '0'), 1000000L);
            digits = true;
        }
        if (!digits)
            break;
        part = static_cast<int>(value);
        if (at >= version.size() || version[at] != '.')
            break;
        ++at;
    }
    int want[3] = {major, minor, patch};
    // The first part that differs decides: "13.7" against 13.4.1 gives 7 > 4, true, and the patch
    // is not looked at.
    for (int i = 0; i < 3; ++i)
        if (parts[i] != want[i])
            return parts[i] > want[i];
    return true;
}

void check_device_profile(const DeviceProfile &profile, std::vector<std::string> &problems) {
    std::string found;
    for (const char *key : {"locale", "model"})
        if (auto it = profile.json().find(key);
            it != profile.json().end() && !it->is_null() && !it->is_string())
            note_profile_problem(&found,
                                 std::string(key) + " must be a text; the system's is used");
    (void)system_version(profile, &found);
    (void)display_refresh_hz(profile, &found);
    // All the faults go in as one entry, since profile_problems puts the file's name before each
    // entry.
    if (!found.empty())
        problems.push_back(std::move(found));
}

} // namespace trel::platform
