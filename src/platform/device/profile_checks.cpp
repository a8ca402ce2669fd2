#include "platform/device/profile_checks.hpp"

#include <cstdio>

namespace trel::platform {

namespace {

// A line stays one line: a key of the developer's may hold any character.
std::string one_line(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c >= 0x20 && c != 0x7f) {
            out += static_cast<char>(c);
            continue;
        }
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
        out += escaped;
    }
    return out;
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
