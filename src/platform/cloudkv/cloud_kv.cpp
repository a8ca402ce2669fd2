#include "platform/cloudkv/cloud_kv.hpp"

#include <cstdlib>
#include <limits>

#include "platform/core/utf8.hpp"

namespace trel::platform {

std::optional<CloudValue> CloudValue::from_plist(plist_t value) {
    if (!value)
        return std::nullopt;
    if (plist_get_node_type(value) == PLIST_STRING) {
        char *text = nullptr;
        plist_get_string_val(value, &text);
        CloudValue v = string(text ? text : "");
        std::free(text);
        return v;
    }
    char *bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(value, &bytes, &length);
    if (!bytes)
        return std::nullopt;
    CloudValue v{Kind::Plist, std::string(bytes, length)};
    plist_to_bin_free(bytes);
    return v;
}

Plist CloudValue::to_plist() const {
    if (kind == Kind::String)
        return Plist(plist_new_string(bytes.c_str()));
    if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max())
        return nullptr;
    plist_t node = nullptr;
    plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &node);
    return Plist(node);
}

bool cloud_key_usable(std::string_view key, const CloudLimits &limits) {
    return key.size() <= limits.maxKeyBytes && key.find('\0') == std::string_view::npos &&
           is_valid_utf8(key);
}

void CloudUsage::add(std::string_view key, const CloudValue &value) {
    keys += 1;
    bytes += key.size() + value.size();
}

void CloudUsage::remove(std::string_view key, const CloudValue &value) {
    keys -= keys > 0 ? 1 : 0;
    std::size_t n = key.size() + value.size();
    bytes -= bytes >= n ? n : bytes;
}

bool CloudUsage::allows(std::string_view key, const CloudValue *before, const CloudValue *after,
                        const CloudLimits &limits) const {
    if (!after)
        return true; // removing never breaks a limit
    if (!cloud_key_usable(key, limits) || after->size() > limits.maxValueBytes)
        return false;
    std::size_t nextKeys = keys + (before ? 0 : 1);
    std::size_t nextBytes = bytes + key.size() + after->size();
    if (before)
        nextBytes -= key.size() + before->size();
    // A copy that is already over a limit (values that came from the account) still takes
    // writes that do not make it worse.
    bool keysOk = nextKeys <= limits.maxKeys || nextKeys <= keys;
    bool bytesOk = nextBytes <= limits.maxTotalBytes || nextBytes <= bytes;
    return keysOk && bytesOk;
}

} // namespace trel::platform
