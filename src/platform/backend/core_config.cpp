/*
 * Turns the backend's property list into BackendOptions, or into one sentence saying why it
 * cannot. Reading stops at the first failure, in the order file, dictionary, required keys, so
 * `why` names a single cause.
 */
#include "platform/backend/core_config.hpp"

#include <cstdlib>

#include "platform/core/file_bytes.hpp"
#include "platform/plist/plist_xml.hpp"

namespace trel::platform {

namespace {

// A value of another type, such as a number, counts as absent, just like a missing key.
std::optional<std::string> string_item(plist_t dict, const char *key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (!node || plist_get_node_type(node) != PLIST_STRING)
        return std::nullopt;
    return plist_string_text(node);
}

} // namespace

std::optional<BackendOptions> read_backend_options(const std::filesystem::path &file,
                                                   std::string &why) {
    std::optional<std::string> bytes = read_file_bytes(file);
    if (!bytes) {
        why = file.string() + " is missing";
        return std::nullopt;
    }
    Plist root = parse_plist(*bytes);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) {
        why = file.string() + " is not a property list holding a dictionary";
        return std::nullopt;
    }
    BackendOptions options;
    // Pairs each key with the member it fills. The pointers refer to `options` above, which must
    // therefore be declared first.
    struct Field {
        const char *key;
        std::string *into;
        bool required;
    } fields[] = {
        {"GOOGLE_APP_ID", &options.googleAppId, true},
        {"PROJECT_ID", &options.projectId, true},
        {"API_KEY", &options.apiKey, true},
        {"BUNDLE_ID", &options.bundleId, false},
        {"GCM_SENDER_ID", &options.gcmSenderId, false},
    };
    for (const Field &f : fields) {
        std::optional<std::string> value = string_item(root.get(), f.key);
        // An empty text is treated as missing: it fails a required key and leaves an optional
        // member at its default.
        if (value && !value->empty())
            *f.into = std::move(*value);
        else if (f.required) {
            why = file.string() + " has no text " + f.key;
            return std::nullopt;
        }
    }
    return options;
}

} // namespace trel::platform
