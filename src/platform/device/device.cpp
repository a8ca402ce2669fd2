#include "platform/device/device.hpp"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "platform/core/log.hpp"

namespace trel::platform {

namespace fs = std::filesystem;

std::string default_profile_text() {
    nlohmann::ordered_json profile = nlohmann::ordered_json::object();
    for (std::size_t i = 0; i < kProfileDefaultsCount; ++i) {
        auto part = nlohmann::ordered_json::parse(kProfileDefaults[i].json, nullptr, false);
        // The build has checked that each is an object; the first piece to name a key keeps it.
        if (!part.is_object())
            continue;
        for (auto &[key, value] : part.items())
            if (!profile.contains(key))
                profile[key] = value;
    }
    return profile.dump(4) + "\n";
}

fs::path default_device_folder() {
    if (const char *dir = std::getenv("TREL_DEVICE"); dir && *dir)
        return dir;
    return user_data_folder("device");
}

fs::path bundle_resource_folder() {
    if (const char *dir = std::getenv("TREL_BUNDLE"); dir && *dir)
        return dir;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return (ec ? fs::current_path(ec) : exe.parent_path()) / "bundle";
}

fs::path user_data_folder(const std::string &name) {
    if (const char *data = std::getenv("XDG_DATA_HOME"); data && *data)
        return fs::path(data) / "trel" / name;
    if (const char *home = std::getenv("HOME"); home && *home)
        return fs::path(home) / ".local" / "share" / "trel" / name;
    return fs::current_path() / ("trel-" + name);
}

DeviceProfile::DeviceProfile(fs::path folder) : folder_(std::move(folder)) {
    std::ifstream in(folder_ / "device.json");
    if (!in)
        return;
    nlohmann::json parsed = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false,
                                                  /*ignore_comments=*/true);
    if (parsed.is_object())
        json_ = std::move(parsed);
    else
        log_plain("trel: %s is not a JSON object; using the defaults",
                  (folder_ / "device.json").c_str());
}

std::optional<std::string> DeviceProfile::text(const std::string &key) const {
    auto it = json_.find(key);
    if (it == json_.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

nlohmann::json DeviceProfile::section(const std::string &key) const {
    auto it = json_.find(key);
    if (it == json_.end() || !it->is_object())
        return nlohmann::json::object();
    return *it;
}

fs::path device_folder() {
    static const fs::path folder = [] {
        fs::path dir = default_device_folder();
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec)
            log_plain("trel: cannot create the device folder %s: %s", dir.c_str(),
                      ec.message().c_str());
        if (!fs::exists(dir / "device.json", ec)) {
            std::ofstream out(dir / "device.json");
            out << default_profile_text();
        }
        return dir;
    }();
    return folder;
}

const DeviceProfile &device_profile() {
    static const DeviceProfile *profile = new DeviceProfile(device_folder());
    return *profile;
}

} // namespace trel::platform
