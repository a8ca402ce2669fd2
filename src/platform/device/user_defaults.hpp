// The application's standard user defaults: a property-list file in the device folder,
// as the platform keeps it (Library/Preferences/<bundle id>.plist).
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/plist/plist_xml.hpp"

namespace trel::platform {

class UserDefaults {
  public:
    virtual ~UserDefaults() = default;
    // A copy of the value stored under `key`; null when there is none.
    virtual Plist objectForKey(const std::string &key) const = 0;
    // Stores a copy of `value` under `key`; a null value removes the key. False when it could
    // not be kept.
    bool setObject(const std::string &key, plist_t value) { return setObjects({{key, value}}); }
    // Stores several values at once: all of them kept, or (false) none.
    virtual bool setObjects(const std::vector<std::pair<std::string, plist_t>> &values) = 0;
    // Makes what was stored so far outlive a power cut, not only a killed process. False when
    // it could not.
    virtual bool synchronize() { return true; }
};

// The device's standard user defaults (the game's property list).
UserDefaults &device_user_defaults();

// Defaults kept in one property-list file (XML or binary when read, XML when written).
// The file is read on every lookup, so edits made while the game runs are seen. Safe from any
// thread: writes of one process take turns (each reads, changes and replaces the whole file).
class FileUserDefaults : public UserDefaults {
  public:
    explicit FileUserDefaults(std::filesystem::path file) : file_(std::move(file)) {}
    Plist objectForKey(const std::string &key) const override;
    // Each write replaces the file durably: once it returns true, it outlives a power cut (so
    // synchronize has nothing left to do).
    bool setObjects(const std::vector<std::pair<std::string, plist_t>> &values) override;
    const std::filesystem::path &file() const { return file_; }

  private:
    Plist load() const;
    std::filesystem::path file_;
    std::mutex writing_;
    mutable std::atomic<bool> told_refusal_{false}; // the file was refused by its shape
};

// Where the device keeps its defaults.
std::filesystem::path user_defaults_file(const std::filesystem::path &device_folder);

} // namespace trel::platform
