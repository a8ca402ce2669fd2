/*
 * Reads whole files into strings and writes them back through raw descriptors, closing each
 * descriptor before returning. One reader takes whatever the path opens and reads to its end. The
 * other first puts the opened file through a type and size check, which a lookup by name shares,
 * and holds the read itself to the same limit. Both readers size the buffer from the file's listed
 * size plus one byte, but trust only the count of bytes read. No state is kept between calls.
 */
#include "platform/core/file_bytes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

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
        // A full buffer must grow before the read: asking for 0 bytes returns 0, which would pass
        // for the end of the file. A file listed as empty starts here, with its first 4096 bytes.
        if (done == bytes.size())
            bytes.resize(bytes.size() + 4096);
        const std::size_t asked = bytes.size() - done;
        ssize_t n = ::read(fd, bytes.data() + done, asked);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // The close may overwrite errno, which the caller reads for the reason.
            int saved = errno;
            ::close(fd);
            errno = saved;
            return std::nullopt;
        }
        done += static_cast<std::size_t>(n);
        // A regular file of 100 bytes gets a buffer of 101; a read that gives 100 ends the loop
        // without a second call. With no listed size, only a read of 0 ends it.
        if (n == 0 || (listed > 0 && done >= listed && static_cast<std::size_t>(n) < asked)) {
            ::close(fd);
            bytes.resize(done);
            return bytes;
        }
    }
}

namespace {

// Whole multiples are shortened: 16777216 gives "16 MiB", 1000 gives "1000 bytes".
std::string size_text(std::size_t bytes) {
    return bytes % (1024 * 1024) == 0 ? std::to_string(bytes / (1024 * 1024)) + " MiB"
                                      : std::to_string(bytes) + " bytes";
}

std::optional<std::string> stat_problem(const struct stat &st, const std::filesystem::path &file,
                                        std::size_t most) {
    if (!S_ISREG(st.st_mode))
        return file.string() + ": not a regular file";
    if (static_cast<std::uintmax_t>(st.st_size) > most)
        return file.string() + ": over " + size_text(most);
    return std::nullopt;
}

} // namespace

std::optional<std::string> read_named_file(const std::filesystem::path &file, std::size_t most,
                                           std::string *why, bool *missing) {
    auto fail = [&](std::string reason) -> std::optional<std::string> {
        if (why)
            *why = std::move(reason);
        return std::nullopt;
    };
    if (missing)
        *missing = false;
    // Without blocking: a FIFO opens at once, then is refused for what it is.
    int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // ENOENT also covers a missing folder on the way and a link to nothing.
        if (missing)
            *missing = errno == ENOENT;
        return fail(file.string() + ": " + std::strerror(errno));
    }
    struct stat st {};
    // Asks the open descriptor, not the name, so the file checked is the one read even if the name
    // is replaced meanwhile.
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return fail(file.string() + ": " + std::strerror(errno));
    }
    if (std::optional<std::string> problem = stat_problem(st, file, most)) {
        ::close(fd);
        return fail(std::move(*problem));
    }
    // Read up to a byte past the limit: a file that grows meanwhile is refused too.
    std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t done = 0;
    for (;;) {
        if (done == bytes.size()) {
            // With `most` 10, the buffer stops at 11 bytes: filling it proves the file too long,
            // and the check after the loop refuses it.
            if (bytes.size() > most)
                break;
            bytes.resize(std::min(bytes.size() + 4096, most + 1));
        }
        ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int saved = errno;
            ::close(fd);
            return fail(file.string() + ": " + std::strerror(saved));
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (done > most)
        return fail(file.string() + ": over " + size_text(most));
    bytes.resize(done);
    return bytes;
}

// Opens nothing, so a file that passes may still be unreadable to this process.
std::optional<std::string> named_file_problem(const std::filesystem::path &file, std::size_t most) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        return file.string() + ": " + std::strerror(errno);
    return stat_problem(st, file, most);
}

// The old bytes go at the open, so a failed write leaves the file empty or cut short.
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
    // Closed even after a failed write; a close may itself report a late write error, so its
    // result counts.
    bool closed = ::close(fd) == 0;
    return done == bytes.size() && closed;
}

} // namespace trel::platform
