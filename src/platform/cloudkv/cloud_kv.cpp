/*
 * Converts cloud values between property-list nodes and the bytes a store keeps, and funnels the
 * public write calls into the backend's virtual put(). A string or node becomes a CloudValue
 * first, and a removal is a put() with no value, so a backend has a single write path to
 * implement.
 */
#include "platform/cloudkv/cloud_kv.hpp"

#include <cstdlib>
#include <limits>

#include "platform/plist/plist_xml.hpp"

namespace trel::platform {

std::optional<CloudValue> CloudValue::from_plist(plist_t value) {
    if (!value)
        return std::nullopt;
    if (plist_get_node_type(value) == PLIST_STRING)
        return string(plist_string_text(value).value_or(""));
    char *bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(value, &bytes, &length);
    // plist_to_bin reports failure by leaving the pointer null, so such a value is never stored.
    if (!bytes)
        return std::nullopt;
    CloudValue v{Kind::Plist, std::string(bytes, length)};
    plist_to_bin_free(bytes);
    return v;
}

// `why` stays untouched when the bytes lack the binary header; the null result alone tells of that
// failure.
Plist CloudValue::to_plist(std::string *why) const {
    if (kind == Kind::String)
        return Plist(plist_new_string(bytes.c_str()));
    // Stored binary; the parser refuses what libplist would abort on, and what nests too deep.
    if (!std::string_view(bytes).starts_with("bplist00"))
        return nullptr;
    return parse_plist(bytes, why);
}

const char *cloud_change_reason_name(CloudChangeReason reason) {
    switch (reason) {
    case CloudChangeReason::ServerChange:
        return "server-change";
    case CloudChangeReason::InitialSyncChange:
        return "initial-sync";
    case CloudChangeReason::QuotaViolationChange:
        return "quota-violation";
    case CloudChangeReason::AccountChange:
        return "account-change";
    }
    // Reached for a number outside the enumerators, which a cast can produce.
    return "server-change";
}

bool CloudKeyValueStore::setString(std::string_view key, std::string_view value) {
    return put(key, CloudValue::string(value));
}

bool CloudKeyValueStore::setObject(std::string_view key, plist_t value) {
    std::optional<CloudValue> v = CloudValue::from_plist(value);
    return v && put(key, std::move(v));
}

void CloudKeyValueStore::removeObjectForKey(std::string_view key) {
    put(key, std::nullopt);
}

} // namespace trel::platform
