/*
 * Opens a path read-only, calls fsync on it and closes it again; a failed open or fsync comes back
 * as false.
 */
#include "platform/core/file_sync.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace trel::platform {

namespace {
bool sync_path(const std::filesystem::path &path, int flags) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0)
        return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}
} // namespace

bool sync_file(const std::filesystem::path &file) {
    return sync_path(file, 0);
}

bool sync_folder(const std::filesystem::path &folder) {
    // An empty path, as parent_path() gives for a bare file name, means the current folder.
    return sync_path(folder.empty() ? std::filesystem::path(".") : folder, O_DIRECTORY);
}

} // namespace trel::platform
