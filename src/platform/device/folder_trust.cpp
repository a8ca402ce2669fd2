#include "platform/device/folder_trust.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "platform/core/file_sync.hpp"
#include "platform/device/device.hpp"

namespace trel::platform {

namespace fs = std::filesystem;

namespace {

std::string mode_text(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Why what `st` describes is not the user's own, or nothing.
std::optional<std::string> distrust(const struct stat &st, const std::string &what,
                                    const std::string &path) {
    if (st.st_uid != ::geteuid())
        return what + " " + path + " belongs to another user (uid " + std::to_string(st.st_uid) +
               "), so trel does not trust it: use one of your own (" +
               (what == "the device folder" ? "TREL_DEVICE, or --device"
                                            : "remove it; trel makes it again") +
               ")";
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return what + " " + path + " can be written by other users (mode " + mode_text(st.st_mode) +
               "), so trel does not trust it: chmod go-w " + path;
    return std::nullopt;
}

} // namespace

std::optional<std::string> device_folder_distrust(const fs::path &folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0)
        return std::nullopt; // made by trel, as the user's, when first used
    if (!S_ISDIR(st.st_mode))
        return "the device folder " + folder.string() + " is not a folder";
    return distrust(st, "the device folder", folder.string());
}

int open_own_file(int dir_fd, const fs::path &folder, const char *name, int flags,
                  std::string *why) {
    const std::string path = (folder / name).string();
    int fd = ::openat(dir_fd, name, flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (why) {
            if (errno == ELOOP)
                *why = path + " is a symbolic link, and trel does not follow links for its own "
                              "files: remove it";
            else
                *why = path + ": " + std::strerror(errno);
        }
        return -1;
    }
    struct stat st {};
    std::optional<std::string> wrong;
    if (::fstat(fd, &st) != 0)
        wrong = path + ": " + std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        wrong = path + " is not a regular file: remove it";
    else
        wrong = distrust(st, "the file", path);
    if (wrong) {
        ::close(fd);
        if (why)
            *why = std::move(*wrong);
        errno = EPERM;
        return -1;
    }
    return fd;
}

std::optional<std::string> prepare_device_folder(const fs::path &folder) {
    std::error_code ec;
    if (!fs::exists(folder, ec)) {
        fs::create_directories(folder.parent_path(), ec);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return "cannot create the device folder " + folder.string() + ": " +
                   std::strerror(errno);
    }
    if (std::optional<std::string> why = device_folder_distrust(folder))
        return why;
    // Created only when there is no entry at all: an existing profile, or a link (even one that
    // leads nowhere), is left as it is. The folder is trusted now, so nobody else can put an
    // entry there between the look and the write (which renames a file of its own into place).
    struct stat st {};
    if (::lstat((folder / "device.json").c_str(), &st) == 0 || errno != ENOENT)
        return std::nullopt;
    std::string why;
    if (!write_file_durably(folder / "device.json", default_profile_text(), &why))
        return "cannot write the device's profile: " + why;
    return std::nullopt;
}

} // namespace trel::platform
