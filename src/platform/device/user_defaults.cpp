/*
 * Keeps the defaults as one property-list dictionary that is parsed afresh for each lookup and
 * rewritten whole for each change. Both paths start from load(), which gives null when there is no
 * usable dictionary: a lookup then finds nothing, and a write starts from an empty one.
 */
#include "platform/device/user_defaults.hpp"

#include <system_error>

#include "platform/core/file_bytes.hpp"
#include "platform/core/file_sync.hpp"
#include "platform/core/log.hpp"
#include "platform/core/text_escape.hpp"
#include "platform/device/device.hpp"

namespace trel::platform {

namespace fs = std::filesystem;

fs::path user_defaults_file(const fs::path &device_folder) {
    return device_folder / "Library" / "Preferences" / "trel.plist";
}

UserDefaults &device_user_defaults() {
    // Never deleted, so the reference stays valid even while other statics are destroyed at exit.
    static UserDefaults *defaults = new FileUserDefaults(user_defaults_file(device_folder()));
    return *defaults;
}

Plist FileUserDefaults::load() const {
    std::optional<std::string> bytes = read_file_bytes(file_);
    if (!bytes)
        return nullptr;
    std::string why;
    Plist root = parse_plist(*bytes, &why);
    // The exchange lets one thread log the refusal, once per object, though every lookup parses
    // again.
    if (!root && !why.empty() && !told_refusal_.exchange(true))
        log_plain("user defaults: %s is read as empty: %s", shown_text(file_.string()).c_str(),
                  why.c_str());
    if (root && plist_get_node_type(root.get()) != PLIST_DICT)
        return nullptr;
    return root;
}

Plist FileUserDefaults::objectForKey(const std::string &key) const {
    Plist root = load();
    if (!root)
        return nullptr;
    plist_t item = plist_dict_get_item(root.get(), key.c_str());
    // The item belongs to root, which is freed on return, so the caller gets its own copy.
    return Plist(item ? plist_copy(item) : nullptr);
}

bool FileUserDefaults::setObjects(const std::vector<std::pair<std::string, plist_t>> &values) {
    // Held from the read to the replacement; otherwise two writers could start from the same file
    // and the later one would undo the other's change.
    std::lock_guard lock(writing_);
    Plist root = load();
    if (!root)
        root.reset(plist_new_dict());
    for (const auto &[key, value] : values) {
        // The dictionary takes ownership of the node it is given, hence the copy.
        if (value)
            plist_dict_set_item(root.get(), key.c_str(), plist_copy(value));
        else if (plist_dict_get_item(root.get(), key.c_str()))
            plist_dict_remove_item(root.get(), key.c_str());
    }
    std::optional<std::string> xml = plist_to_xml(root.get());
    if (!xml)
        return false;
    // A power cut leaves the old file or the new one, never half; once this returns, the new.
    return write_file_durably(file_, *xml);
}

} // namespace trel::platform
