/*
 * Keeps key and value texts in a map under one mutex. set converts both texts before it locks, and
 * the readers return copies, so no reference into the map outlives the lock.
 */
#include "services/common/params.hpp"

#include "services/common/text.hpp"

namespace trel {

bool ServiceParams::set(const char *key, const char *value) {
    std::optional<std::string> k = utf8_arg(key);
    if (!k)
        return false;
    std::optional<std::string> v = utf8_arg(value);
    std::lock_guard lock(mutex_);
    if (v)
        values_[*k] = std::move(*v);
    else
        values_.erase(*k);
    return true;
}

std::optional<std::string> ServiceParams::get(const std::string &key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end())
        return std::nullopt;
    return it->second;
}

std::map<std::string, std::string> ServiceParams::snapshot() const {
    std::lock_guard lock(mutex_);
    return values_;
}

} // namespace trel
