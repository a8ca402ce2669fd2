#include "platform/device/device_folder.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "platform/core/file_bytes.hpp"
#include "platform/core/nesting.hpp"
#include "platform/device/device.hpp"
#include "platform/device/system_info.hpp"
#include "platform/device/user_defaults.hpp"
#include "platform/plist/plist_xml.hpp"

namespace trel::platform {

namespace fs = std::filesystem;

namespace {
// Objects on both sides are merged key by key; any other value, an array or null included,
// replaces what was there. {"a": {"x": 1, "y": 2}} under {"a": {"x": 5}} gives x 5 and y 2, while
// {"a": 3} replaces the whole object.
void merge_over(nlohmann::json &base, const nlohmann::json &over) {
    for (const auto &[key, value] : over.items()) {
        if (value.is_object() && base.contains(key) && base[key].is_object())
            merge_over(base[key], value);
        else
            base[key] = value;
    }
}
} // namespace

namespace {
nlohmann::json plist_to_json_at(plist_t node, std::size_t depth);
}

nlohmann::json plist_to_json(plist_t node) {
    return plist_to_json_at(node, 0);
}

namespace {
// `depth` bounds the recursion whoever built the value (the readers take nothing deeper).
nlohmann::json plist_to_json_at(plist_t node, std::size_t depth) {
    if (!node || depth > kMaxNesting)
        return nullptr;
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return b != 0;
    }
    case PLIST_UINT: {
        uint64_t u = 0;
        plist_get_uint_val(node, &u);
        return u;
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return d;
    }
    case PLIST_STRING: {
        return plist_string_text(node).value_or("");
    }
    case PLIST_DATA: {
        char *bytes = nullptr;
        uint64_t length = 0;
        plist_get_data_val(node, &bytes, &length);
        std::free(bytes);
        return {{"data_bytes", length}};
    }
    case PLIST_DATE: {
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        std::time_t t = static_cast<std::time_t>(sec) + 978307200; // from 2001-01-01
        char text[32];
        std::tm tm{};
        gmtime_r(&t, &tm);
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
        return text;
    }
    case PLIST_ARRAY: {
        nlohmann::json out = nlohmann::json::array();
        for (uint32_t i = 0; i < plist_array_get_size(node); ++i)
            out.push_back(plist_to_json_at(plist_array_get_item(node, i), depth + 1));
        return out;
    }
    case PLIST_DICT: {
        nlohmann::json out = nlohmann::json::object();
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char *key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            if (!key)
                break;
            out[key] = plist_to_json_at(value, depth + 1);
            std::free(key);
        }
        std::free(it);
        return out;
    }
    default:
        return nullptr;
    }
}
} // namespace

nlohmann::json profile_with_defaults(const nlohmann::json &profile) {
    nlohmann::json merged = nlohmann::json::parse(default_profile_text(), nullptr, false);
    // Defaults that do not parse to an object are replaced by an empty one, so the merge has an
    // object to write into.
    if (!merged.is_object())
        merged = nlohmann::json::object();
    if (profile.is_object())
        merge_over(merged, profile);
    return merged;
}

namespace {
// Flattens the profile into dotted names, each with its value and source. With a default of
// {"store": {"delay": 0}} and a profile of {"store": {"delay": 5}}, it writes "store.delay" with
// value 5 from "device.json"; without the profile's entry, value 0 from "default".
void describe_keys(const nlohmann::ordered_json &defaults, const nlohmann::json &mine,
                   const std::string &prefix, nlohmann::ordered_json &out) {
    for (const auto &[key, fallback] : defaults.items()) {
        const bool given = mine.is_object() && mine.contains(key);
        // A default that is an empty object is listed as one entry, since its names are the
        // developer's own. So is a key where the profile puts a plain value in place of an object:
        // the value given is shown, not the defaults it hides.
        if (fallback.is_object() && !fallback.empty() && (!given || mine[key].is_object())) {
            describe_keys(fallback, given ? mine[key] : nlohmann::json::object(),
                          prefix + key + ".", out);
            continue;
        }
        out[prefix + key] = {{"value", given ? nlohmann::ordered_json(mine[key]) : fallback},
                             {"from", given ? "device.json" : "default"}};
    }
    if (!mine.is_object())
        return;
    // Keys without a default come after the known ones of the same level, with their whole value
    // under one name.
    for (const auto &[key, value] : mine.items())
        if (!defaults.contains(key))
            out[prefix + key] = {{"value", nlohmann::ordered_json(value)},
                                 {"from", "device.json (no piece reads this key)"}};
}
} // namespace

nlohmann::ordered_json describe_profile(const DeviceProfile &profile) {
    nlohmann::ordered_json out = {{"file", (profile.folder() / "device.json").string()}};
    if (!profile.error().empty())
        out["error"] = profile.error();
    nlohmann::ordered_json defaults =
        nlohmann::ordered_json::parse(default_profile_text(), nullptr, false);
    nlohmann::ordered_json keys = nlohmann::ordered_json::object();
    if (defaults.is_object())
        describe_keys(defaults, profile.json(), "", keys);
    out["keys"] = std::move(keys);
    out["warnings"] = profile.warnings();
    return out;
}

nlohmann::json describe_device_folder(const fs::path &folder) {
    nlohmann::json pieces = nlohmann::json::array();
    nlohmann::json files = nlohmann::json::array();
    nlohmann::json out = {{"folder", folder.string()}};
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        out["missing"] = true;
    for (const fs::directory_entry &entry : fs::directory_iterator(folder, ec))
        if (entry.is_directory(ec))
            pieces.push_back(entry.path().filename().string());
    std::sort(pieces.begin(), pieces.end());
    for (auto it = fs::recursive_directory_iterator(
             folder, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec) && !it->is_socket(ec))
            continue;
        if (files.size() >= kMaxFolderFilesListed) {
            out["files_cut_at"] = kMaxFolderFilesListed;
            break;
        }
        files.push_back(fs::relative(it->path(), folder, ec).string());
    }
    std::sort(files.begin(), files.end());
    nlohmann::json defaults = nlohmann::json::object();
    if (std::optional<std::string> bytes = read_file_bytes(user_defaults_file(folder))) {
        if (Plist whole = parse_plist(*bytes))
            defaults = plist_to_json(whole.get());
    }
    out["pieces"] = pieces;
    out["files"] = files;
    out["user_defaults"] = defaults;
    return out;
}

nlohmann::json describe_device(const DeviceProfile &profile) {
    nlohmann::json out = describe_device_folder(profile.folder());
    out["profile"] = profile_with_defaults(profile.json());
    if (!profile.error().empty())
        out["profile_error"] = profile.error();
    out["locale"] = current_locale_identifier(profile);
    out["model"] = device_model(profile).value_or("");
    out["system_version"] = system_version(profile);
    return out;
}

} // namespace trel::platform
