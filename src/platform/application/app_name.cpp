/*
 * Finds the name that system prompts use for the application. A name from the bundle's Info.plist
 * is looked up once and wins; otherwise the identity last set by the host is read under a mutex on
 * every call.
 */
#include "platform/application/app_name.hpp"

#include <mutex>

#include "platform/core/file_bytes.hpp"
#include "platform/device/device.hpp"
#include "platform/plist/plist_xml.hpp"

namespace trel::platform {

namespace {

std::mutex &identity_mutex() {
    // Allocated and never freed, so a call made during static destruction at exit still finds a
    // live mutex; the identity text is kept the same way.
    static std::mutex *mutex = new std::mutex;
    return *mutex;
}

std::string &identity() {
    static std::string *text = new std::string;
    return *text;
}

} // namespace

std::optional<std::string> bundle_display_name(const std::filesystem::path &infoPlist) {
    std::optional<std::string> bytes = read_file_bytes(infoPlist);
    if (!bytes)
        return std::nullopt;
    Plist root = parse_plist(*bytes);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT)
        return std::nullopt;
    for (const char *key : {"CFBundleDisplayName", "CFBundleName"}) {
        // The node belongs to `root` and must not be freed here; the text is returned as a
        // separate string.
        plist_t node = plist_dict_get_item(root.get(), key);
        if (!node || plist_get_node_type(node) != PLIST_STRING)
            continue;
        // An empty display name does not end the search; the loop goes on to CFBundleName.
        if (std::optional<std::string> text = plist_string_text(node); text && !text->empty())
            return text;
    }
    return std::nullopt;
}

void set_application_identity(std::string name) {
    std::lock_guard lock(identity_mutex());
    identity() = std::move(name);
}

std::string application_display_name() {
    // The absence of a name is cached as well, so an Info.plist that appears later is not noticed.
    static const std::optional<std::string> bundled =
        bundle_display_name(bundle_resource_folder() / "Info.plist");
    if (bundled)
        return *bundled;
    std::lock_guard lock(identity_mutex());
    // The copy for the caller is made while the lock is still held, so a concurrent
    // set_application_identity() cannot change it halfway.
    return identity().empty() ? "this app" : identity();
}

} // namespace trel::platform
