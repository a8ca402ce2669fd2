#include "platform/core/file_bytes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace trel::platform {

std::optional<std::string> read_file_bytes(const std::filesystem::path &file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    std::string bytes;
    // Sized by the file as it stands (and a byte more, for the read that finds the end), then
    // read to its end, which may have moved meanwhile. A regular file that gives its listed size
    // and then less than was asked has ended there: no read more to be told so.
    std::size_t listed = 0;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
        if (S_ISREG(st.st_mode))
            listed = static_cast<std::size_t>(st.st_size);
    }
    std::size_t done = 0;
    for (;;) {
        if (done == bytes.size())
            bytes.resize(bytes.size() + 4096);
        const std::size_t asked = bytes.size() - done;
        ssize_t n = ::read(fd, bytes.data() + done, asked);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int saved = errno;
            ::close(fd);
            errno = saved;
            return std::nullopt;
        }
        done += static_cast<std::size_t>(n);
        if (n == 0 || (listed > 0 && done >= listed && static_cast<std::size_t>(n) < asked)) {
            ::close(fd);
            bytes.resize(done);
            return bytes;
        }
    }
}

bool write_file_bytes(const std::filesystem::path &file, std::string_view bytes) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    bool closed = ::close(fd) == 0;
    return done == bytes.size() && closed;
}

} // namespace trel::platform
