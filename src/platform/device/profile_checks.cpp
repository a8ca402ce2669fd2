#include "platform/device/profile_checks.hpp"

#include "platform/core/text_escape.hpp"

namespace trel::platform {

namespace {

// A line stays one line: a key of the developer's may hold any character.
std::string one_line(const std::string &text) {
    return shown_text(text);
}

} // namespace

std::vector<std::string> profile_problems(const DeviceProfile &profile) {
    std::vector<std::string> out;
    for (const std::string &line : profile.warnings())
        out.push_back(one_line(line));
    const std::string file = (profile.folder() / "device.json").string();
    for (std::size_t i = 0; i < kProfileCheckCount; ++i) {
        std::vector<std::string> found;
        kProfileChecks[i].check(profile, found);
        for (std::string &line : found)
            out.push_back(one_line(file + ": " + line));
    }
    return out;
}

} // namespace trel::platform
