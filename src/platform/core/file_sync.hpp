// Making plain files survive a power cut, not only a killed process: a file's data is kept once
// it is synced, and a name made, renamed or removed in a folder once the folder is synced.
#pragma once

#include <filesystem>

namespace trel::platform {

// Syncs what was written to `file` (through any descriptor) to the disk. False when it cannot.
bool sync_file(const std::filesystem::path &file);

// Syncs the names of `folder` (the files made, renamed into or removed from it). False when it
// cannot.
bool sync_folder(const std::filesystem::path &folder);

} // namespace trel::platform
