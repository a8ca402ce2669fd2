#include "platform/device/device.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "platform/core/file_sync.hpp"
#include "platform/core/log.hpp"
#include "platform/device/edit_distance.hpp"
#include "platform/device/folder_trust.hpp"
#include "platform/device/json_text.hpp"

namespace trel::platform {

namespace fs = std::filesystem;

std::string default_profile_text() {
    nlohmann::ordered_json profile = nlohmann::ordered_json::object();
    for (std::size_t i = 0; i < kProfileDefaultsCount; ++i) {
        // With exceptions off, text that does not parse gives a discarded value, which the object
        // check below skips.
        auto part = nlohmann::ordered_json::parse(kProfileDefaults[i].json, nullptr, false);
        // The build has checked that each is an object; the first piece to name a key keeps it.
        if (!part.is_object())
            continue;
        // Joins top-level keys only: when two pieces both name "store", the first one's whole
        // object stays and nothing of the second's is merged in.
        for (auto &[key, value] : part.items())
            if (!profile.contains(key))
                profile[key] = value;
    }
    return profile.dump(4) + "\n";
}

fs::path default_device_folder() {
    // A variable set to an empty string counts as unset, here and in the lookups below.
    if (const char *dir = std::getenv("TREL_DEVICE"); dir && *dir)
        return dir;
    return user_data_folder("device");
}

fs::path bundle_resource_folder() {
    if (const char *dir = std::getenv("TREL_BUNDLE"); dir && *dir)
        return dir;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // When the link to the executable cannot be read, bundle/ is looked for in the current folder.
    return (ec ? fs::current_path(ec) : exe.parent_path()) / "bundle";
}

fs::path user_data_folder(const std::string &name) {
    if (const char *data = std::getenv("XDG_DATA_HOME"); data && *data)
        return fs::path(data) / "trel" / name;
    if (const char *home = std::getenv("HOME"); home && *home)
        return fs::path(home) / ".local" / "share" / "trel" / name;
    // With neither variable set, "device" becomes trel-device in the current folder.
    return fs::current_path() / ("trel-" + name);
}

namespace {

// "store.delay" gives "delay"; a key without a dot comes back whole.
std::string last_part(const std::string &path) {
    std::size_t dot = path.rfind('.');
    return dot == std::string::npos ? path : path.substr(dot + 1);
}

// The dotted keys of the defaults. An object whose default is empty ("screens", the short
// links) holds names of the developer's own, so nothing under it is checked.
void known_keys(const nlohmann::json &defaults, const std::string &prefix,
                std::vector<std::string> &out) {
    for (const auto &[key, value] : defaults.items()) {
        out.push_back(prefix + key);
        if (value.is_object() && !value.empty())
            known_keys(value, prefix + key + ".", out);
    }
}

// A known key, measured against each unknown one: by its whole dotted name and by its last part.
struct KnownKey {
    EditPattern path;
    EditPattern last;
};

void find_unknown(const nlohmann::json &profile, const nlohmann::json &defaults,
                  const std::string &prefix, const std::vector<KnownKey> &known,
                  std::vector<std::string> &out) {
    for (const auto &[key, value] : profile.items()) {
        auto it = defaults.find(key);
        if (it != defaults.end()) {
            if (it->is_object() && !it->empty() && value.is_object())
                find_unknown(value, *it, prefix + key + ".", known, out);
            continue;
        }
        // The nearest known key: by the whole dotted name, or by the last part one place off.
        const std::string path = prefix + key;
        const std::string *nearest = nullptr;
        std::size_t best = SIZE_MAX;
        for (const KnownKey &candidate : known) {
            // Only a candidate nearer than the best so far counts: measured up to that.
            std::size_t limit = best == 0 ? 0 : best - 1;
            std::size_t d = candidate.path.distance(path, limit);
            if (limit > 0)
                d = std::min(d, candidate.last.distance(key, limit - 1) + 1);
            if (d < best) {
                best = d;
                nearest = &candidate.path.text();
            }
        }
        std::string place = prefix.empty() ? "at the top level"
                                           : "in \"" + prefix.substr(0, prefix.size() - 1) + "\"";
        out.push_back(
            "unknown key \"" + key + "\" " + place +
            (nearest && !nearest->empty() ? " (nearest known key: \"" + *nearest + "\")" : ""));
    }
}

} // namespace

std::vector<std::string> unknown_profile_keys(const nlohmann::json &profile) {
    std::vector<std::string> out;
    // The built-in defaults and their keys, read once: a start reads the profile twice.
    static const nlohmann::json defaults =
        nlohmann::json::parse(default_profile_text(), nullptr, false);
    static const std::vector<KnownKey> known = [] {
        std::vector<std::string> keys;
        if (defaults.is_object())
            known_keys(defaults, "", keys);
        std::vector<KnownKey> made;
        made.reserve(keys.size());
        for (std::string &key : keys) {
            std::string last = last_part(key);
            made.push_back({EditPattern(std::move(key)), EditPattern(std::move(last))});
        }
        return made;
    }();
    if (!profile.is_object() || !defaults.is_object())
        return out;
    find_unknown(profile, defaults, "", known, out);
    return out;
}

DeviceProfile::DeviceProfile(fs::path folder) : folder_(std::move(folder)) {
    const fs::path file = folder_ / "device.json";
    nlohmann::json parsed;
    bool missing = false;
    if (!read_json_file(file, parsed, &error_, /*comments=*/true, &missing)) {
        // A missing file is the normal state of an unused folder, so its error text is cleared. In
        // each early return json_ stays the empty object it starts as, which the lookups rely on.
        if (missing)
            error_.clear();
        return;
    }
    if (!parsed.is_object()) {
        error_ = file.string() + ": not a JSON object";
        return;
    }
    json_ = std::move(parsed);
    for (const std::string &line : unknown_profile_keys(json_))
        warnings_.push_back(file.string() + ": " + line);
}

std::optional<std::string> DeviceProfile::text(const std::string &key) const {
    auto it = json_.find(key);
    // A value of another type is treated like a missing key; a number is not turned into text.
    if (it == json_.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

const nlohmann::json &DeviceProfile::section(const std::string &key) const {
    static const nlohmann::json none = nlohmann::json::object();
    auto it = json_.find(key);
    if (it == json_.end() || !it->is_object())
        return none;
    return *it;
}

fs::path device_folder() {
    static const fs::path folder = [] {
        fs::path dir = default_device_folder();
        if (std::optional<std::string> why = prepare_device_folder(dir))
            log_plain("trel: %s", why->c_str());
        return dir;
    }();
    return folder;
}

const DeviceProfile &device_profile() {
    static const DeviceProfile *profile = [] {
        auto *made = new DeviceProfile(device_folder());
        // Its warnings are trel's to say at start, with the pieces' checks (profile_problems).
        if (!made->error().empty())
            log_plain("trel: %s; using the defaults", made->error().c_str());
        return made;
    }();
    return *profile;
}

} // namespace trel::platform
