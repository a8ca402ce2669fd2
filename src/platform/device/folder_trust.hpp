// Whom a device folder belongs to. trel reads its profile (which names CA files and servers)
// and keeps the game's state there, so a folder that another user owns or can write is not
// trusted, as ssh trusts no key folder that others can change; and trel's own files in it are
// opened without following symbolic links, so a link planted there cannot redirect a write.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace trel::platform {

// Why the folder is not to be trusted, as one line with how to mend it: it belongs to another
// user, another user can write it, or it is not a folder. Nothing when it is the user's own and
// nobody else can write it (or when it does not exist yet).
std::optional<std::string> device_folder_distrust(const std::filesystem::path &folder);

// Opens `name` in the folder open as `dir_fd` without following a symbolic link (flags as for
// open(2); a new file gets mode 0600), and refuses a file that is not a regular one, that another
// user owns or that another user can write. The descriptor; or -1, with one line in `why` saying
// what is wrong and how to mend it, and the file left as it was.
int open_own_file(int dir_fd, const std::filesystem::path &folder, const char *name, int flags,
                  std::string *why);

// Makes the device folder when it is missing (mode 0700, its missing parents as the umask says)
// and gives it a profile with every key at its default when it has none: the profile is created,
// never written through a link. Nothing; or why the folder cannot be used.
std::optional<std::string> prepare_device_folder(const std::filesystem::path &folder);

} // namespace trel::platform
