// What snapshots, restores and resets share: a folder's entries as a snapshot sees them, plain
// copies that follow no link, and the locks by which a running trel is known.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace trel::platform::folder_copy {

enum class Kind {
    Folder,
    File,  // copied whole
    Store, // an SQLite store: copied through the backup interface
    Link,  // a symbolic link, copied as a link
    Left,  // left out: a socket, a lock, SQLite's -wal, -shm and -journal files
};

struct Entry {
    std::filesystem::path relative;
    Kind kind;
    const char *why = ""; // for an entry left out: "a socket", "a lock", ...
};

// The entries under `root` by name, each folder before what it holds, no link followed; throws
// DeviceFolderError when the folder cannot be read.
std::vector<Entry> entries_of(const std::filesystem::path &root);

// Each throws DeviceFolderError with the path and the reason. New files get mode 0600, new
// folders 0700; nothing is made through a link, nor over anything already there.
void make_folder(const std::filesystem::path &path);
void copy_whole(const std::filesystem::path &from, const std::filesystem::path &to);
void copy_link(const std::filesystem::path &from, const std::filesystem::path &to);

// A name no other file in the folder has: "<base>-<random>".
std::filesystem::path fresh_name(const std::filesystem::path &folder, const std::string &base);

// Holds a lock file of a device folder (taken with flock, as trel takes its control lock and
// the cloud copy its lock) while it lives.
class HeldLock {
  public:
    HeldLock() = default;
    ~HeldLock();
    HeldLock(HeldLock &&other) noexcept;
    HeldLock &operator=(HeldLock &&other) noexcept;

    // Takes `file`, making it when `create` (mode 0600; throws DeviceFolderError when it
    // cannot). False when another holds it, with the process id written in it when there is
    // one; true, holding nothing, when `create` is false and there is no such file.
    bool take(const std::filesystem::path &file, bool create, std::string *holder);

  private:
    int fd_ = -1;
};

} // namespace trel::platform::folder_copy
