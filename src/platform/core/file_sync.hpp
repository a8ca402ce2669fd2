// Making plain files survive a power cut, not only a killed process: a file's data is kept once
// it is synced, and a name made, renamed or removed in a folder once the folder is synced.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace trel::platform {

// Replaces `file` with `bytes` so that a power cut leaves the old file or the new one, never a
// mix, and once this returns true, the new one: the bytes go to `<file>.tmp` beside it, which
// is synced, renamed over `file`, and the folder synced. Folders missing on the way are made,
// each kept by syncing the folder it is made in. False on any failure, with `why` (when given)
// saying which step failed and why; the temporary file is then removed. Writers of one file
// take turns: the temporary name is the same for every write.
[[nodiscard]] bool write_file_durably(const std::filesystem::path &file, std::string_view bytes,
                                      std::string *why = nullptr);

// Removes `file` so that the removal outlives a power cut (its folder synced). True when the
// file is gone, also when it was never there; false, with `why`, when it cannot be.
[[nodiscard]] bool remove_file_durably(const std::filesystem::path &file,
                                       std::string *why = nullptr);

// Syncs what was written to `file` (through any descriptor) to the disk. False when it cannot.
bool sync_file(const std::filesystem::path &file);

// Syncs the names of `folder` (the files made, renamed into or removed from it). False when it
// cannot.
bool sync_folder(const std::filesystem::path &folder);

} // namespace trel::platform
