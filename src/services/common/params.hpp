// A service's parameters (dParams): key text to value text, set by the scripts.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace trel {

class ServiceParams {
  public:
    // Later values replace earlier ones; a value that is not UTF-8 (or null) removes the key.
    // A null or non-UTF-8 key changes nothing. Returns whether the key was usable.
    bool set(const char *key, const char *value);
    std::optional<std::string> get(const std::string &key) const;
    std::map<std::string, std::string> snapshot() const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> values_;
};

} // namespace trel
