#include "platform/core/file_sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace trel::platform {

namespace fs = std::filesystem;

namespace {

// errno's text after `what`, into `why`; always false.
bool failed(std::string *why, const std::string &what, int error) {
    if (why)
        *why = what + ": " + std::strerror(error);
    return false;
}

// Syncs the file or folder at `path`; errno says why not.
bool sync_path(const fs::path &path, int flags) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0)
        return false;
    bool ok = ::fsync(fd) == 0;
    int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

fs::path folder_of(const fs::path &file) {
    fs::path folder = file.parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

// Makes `folder` and the folders above it that are missing, syncing the folder each is made in.
bool make_folders(const fs::path &folder, std::string *why) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return true;
        return failed(why, "cannot make the folder " + folder.string(), ENOTDIR);
    }
    fs::path parent = folder_of(folder);
    if (parent != folder && !make_folders(parent, why))
        return false;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return failed(why, "cannot make the folder " + folder.string(), errno);
    if (!sync_path(parent, O_DIRECTORY))
        return failed(why, "cannot sync the folder " + parent.string(), errno);
    return true;
}

// Writes all of `bytes` to `fd` and syncs them; errno says why not.
bool write_and_sync(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return ::fsync(fd) == 0;
}

// The temporary file, made afresh: whatever a crash (or anyone) left at its name, a link
// included, is removed and never written through. Missing folders are made on the way.
int open_temporary(const fs::path &temp, const fs::path &folder, std::string *why) {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = ::open(temp.c_str(), kFlags, 0600);
        if (fd >= 0)
            return fd;
        if (errno == EEXIST) {
            if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
                failed(why, "cannot remove the old " + temp.string(), errno);
                return -1;
            }
        } else if (errno == ENOENT || errno == ENOTDIR) {
            if (!make_folders(folder, why))
                return -1;
        } else {
            break;
        }
    }
    failed(why, "cannot write " + temp.string(), errno);
    return -1;
}

} // namespace

bool write_file_durably(const fs::path &file, std::string_view bytes, std::string *why) {
    const fs::path folder = folder_of(file);
    fs::path temp = file;
    temp += ".tmp";
    int fd = open_temporary(temp, folder, why);
    if (fd < 0)
        return false;
    bool written = write_and_sync(fd, bytes);
    int error = errno;
    if (::close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) {
        ::unlink(temp.c_str());
        return failed(why, "cannot write " + temp.string(), error);
    }
    if (::rename(temp.c_str(), file.c_str()) != 0) {
        error = errno;
        ::unlink(temp.c_str());
        return failed(why, "cannot rename " + temp.string() + " to " + file.string(), error);
    }
    if (!sync_path(folder, O_DIRECTORY))
        return failed(why, "cannot sync the folder " + folder.string(), errno);
    return true;
}

bool remove_file_durably(const fs::path &file, std::string *why) {
    const fs::path folder = folder_of(file);
    if (::unlink(file.c_str()) != 0) {
        if (errno != ENOENT)
            return failed(why, "cannot remove " + file.string(), errno);
        // Gone already, perhaps by a removal not yet synced: synced now, when there is a folder.
        if (!sync_path(folder, O_DIRECTORY) && errno != ENOENT && errno != ENOTDIR)
            return failed(why, "cannot sync the folder " + folder.string(), errno);
        return true;
    }
    if (!sync_path(folder, O_DIRECTORY))
        return failed(why, "cannot sync the folder " + folder.string(), errno);
    return true;
}

bool sync_file(const fs::path &file) {
    return sync_path(file, 0);
}

bool sync_folder(const fs::path &folder) {
    return sync_path(folder.empty() ? fs::path(".") : folder, O_DIRECTORY);
}

} // namespace trel::platform
