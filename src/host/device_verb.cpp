#include "host/device_verb.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>

#include "platform/device/device.hpp"
#include "platform/device/system_info.hpp"
#include "platform/device/user_defaults.hpp"

namespace trel::host {

namespace fs = std::filesystem;

namespace {
// A device folder of a long-lived device can hold many files; the listing stops here.
constexpr std::size_t kMaxFiles = 2000;

void merge_over(nlohmann::json &base, const nlohmann::json &over) {
    for (const auto &[key, value] : over.items()) {
        if (value.is_object() && base.contains(key) && base[key].is_object())
            merge_over(base[key], value);
        else
            base[key] = value;
    }
}
} // namespace

nlohmann::json plist_to_json(plist_t node) {
    if (!node)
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
        char *text = nullptr;
        plist_get_string_val(node, &text);
        std::string out = text ? text : "";
        std::free(text);
        return out;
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
            out.push_back(plist_to_json(plist_array_get_item(node, i)));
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
            out[key] = plist_to_json(value);
            std::free(key);
        }
        std::free(it);
        return out;
    }
    default:
        return nullptr;
    }
}

nlohmann::json profile_with_defaults(const nlohmann::json &profile) {
    nlohmann::json merged = nlohmann::json::parse(platform::default_profile_text(), nullptr, false);
    if (!merged.is_object())
        merged = nlohmann::json::object();
    if (profile.is_object())
        merge_over(merged, profile);
    return merged;
}

void add_device_verb(platform::control::Verbs &verbs) {
    verbs.add({"device", "",
               "the device: its folder, the profile in force (defaults filled in), locale, "
               "model, system version, the pieces' folders, its files and the saved user "
               "defaults",
               [](const std::vector<std::string> &args) {
                   platform::control::expect_args(args, 0, 0, "device");
                   const platform::DeviceProfile &profile = platform::device_profile();
                   fs::path folder = platform::device_folder();
                   nlohmann::json pieces = nlohmann::json::array();
                   nlohmann::json files = nlohmann::json::array();
                   std::error_code ec;
                   for (const fs::directory_entry &entry : fs::directory_iterator(folder, ec))
                       if (entry.is_directory(ec))
                           pieces.push_back(entry.path().filename().string());
                   std::sort(pieces.begin(), pieces.end());
                   bool cut = false;
                   for (auto it = fs::recursive_directory_iterator(
                            folder, fs::directory_options::skip_permission_denied, ec);
                        !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
                       if (!it->is_regular_file(ec))
                           continue;
                       if (files.size() >= kMaxFiles) {
                           cut = true;
                           break;
                       }
                       files.push_back(fs::relative(it->path(), folder, ec).string());
                   }
                   std::sort(files.begin(), files.end());
                   nlohmann::json defaults = nlohmann::json::object();
                   fs::path defaults_file = platform::user_defaults_file(folder);
                   if (std::ifstream in(defaults_file, std::ios::binary); in) {
                       std::string bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
                       if (platform::Plist whole = platform::parse_plist(bytes))
                           defaults = plist_to_json(whole.get());
                   }
                   nlohmann::json out = {{"folder", folder.string()},
                                         {"profile", profile_with_defaults(profile.json())},
                                         {"locale", platform::current_locale_identifier(profile)},
                                         {"model", platform::device_model(profile).value_or("")},
                                         {"system_version", platform::system_version(profile)},
                                         {"pieces", pieces},
                                         {"files", files},
                                         {"user_defaults", defaults}};
                   if (cut)
                       out["files_cut_at"] = kMaxFiles;
                   return out;
               }});
}

} // namespace trel::host
