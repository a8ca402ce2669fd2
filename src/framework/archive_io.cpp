#include "framework/archive_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace trel::love {
namespace {

// An archive no longer than the buffer is read into it whole, once. In a longer one, a read the
// buffer cannot serve fills it with what was asked and more: kFirstFill after a seek (an entry's
// header and a small entry fit), twice the last fill when the read goes on where the buffer
// ended (a directory read field by field), up to kBufferSize.
constexpr PHYSFS_uint64 kFirstFill = 4 * 1024;
constexpr PHYSFS_uint64 kBufferSize = 16 * 1024;

// The open archive, shared by an Io and its duplicates: each reads at its own position (pread),
// so none needs a descriptor of its own. Its length is the one it had when it was opened.
struct OpenArchive {
    int fd = -1;
    PHYSFS_uint64 length = 0;

    ~OpenArchive() {
        if (fd >= 0)
            ::close(fd);
    }
};

struct ArchiveFile {
    std::shared_ptr<const OpenArchive> archive;
    PHYSFS_uint64 position = 0;
    std::unique_ptr<char[]> buffer;   // made on the first small read, grown with the fills
    PHYSFS_uint64 bufferCapacity = 0; // no more than the archive's length
    PHYSFS_uint64 bufferStart = 0;    // the file offset of buffer[0]
    PHYSFS_uint64 bufferLength = 0;   // bytes of the file the buffer holds
    PHYSFS_uint64 lastFill = 0;       // what the latest fill asked for
};

ArchiveFile &file_of(PHYSFS_Io *io) {
    return *static_cast<ArchiveFile *>(io->opaque);
}

void set_error_from_errno() {
    PHYSFS_setErrorCode(errno == ENOENT                     ? PHYSFS_ERR_NOT_FOUND
                        : errno == EACCES || errno == EPERM ? PHYSFS_ERR_PERMISSION
                        : errno == EISDIR                   ? PHYSFS_ERR_NOT_A_FILE
                        : errno == ENOMEM                   ? PHYSFS_ERR_OUT_OF_MEMORY
                                                            : PHYSFS_ERR_IO);
}

// Reads up to `length` bytes at `offset`; fewer only at the end of the file. -1 on failure.
PHYSFS_sint64 read_at(int fd, char *into, PHYSFS_uint64 length, PHYSFS_uint64 offset) {
    PHYSFS_uint64 done = 0;
    while (done < length) {
        ssize_t n = ::pread(fd, into + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            set_error_from_errno();
            return -1;
        }
        if (n == 0)
            break;
        done += static_cast<PHYSFS_uint64>(n);
    }
    return static_cast<PHYSFS_sint64>(done);
}

PHYSFS_sint64 io_read(PHYSFS_Io *io, void *out, PHYSFS_uint64 length) {
    ArchiveFile &f = file_of(io);
    const OpenArchive &archive = *f.archive;
    char *into = static_cast<char *>(out);
    PHYSFS_uint64 done = 0;
    while (done < length) {
        const PHYSFS_uint64 at = f.position;
        if (at >= f.bufferStart && at < f.bufferStart + f.bufferLength) {
            PHYSFS_uint64 n = std::min(length - done, f.bufferStart + f.bufferLength - at);
            std::memcpy(into + done, f.buffer.get() + (at - f.bufferStart), n);
            done += n;
            f.position += n;
            continue;
        }
        if (at >= archive.length)
            break; // the end of the archive: nothing to ask the file for
        const PHYSFS_uint64 wanted = std::min(length - done, archive.length - at);
        if (wanted >= kBufferSize) { // a large read goes straight to the caller
            PHYSFS_sint64 n = read_at(archive.fd, into + done, wanted, at);
            if (n < 0)
                return done > 0 ? static_cast<PHYSFS_sint64>(done) : -1;
            done += static_cast<PHYSFS_uint64>(n);
            f.position += static_cast<PHYSFS_uint64>(n);
            break;
        }
        const bool onward = f.bufferLength > 0 && at == f.bufferStart + f.bufferLength;
        const bool whole = archive.length <= kBufferSize;
        const PHYSFS_uint64 from = whole ? 0 : at;
        const PHYSFS_uint64 fill =
            whole ? archive.length
                  : std::min({std::max(wanted, onward ? 2 * f.lastFill : kFirstFill), kBufferSize,
                              archive.length - at});
        if (fill > f.bufferCapacity) {
            f.bufferCapacity =
                std::min({std::max(fill, 2 * f.bufferCapacity), kBufferSize, archive.length});
            f.buffer = std::make_unique_for_overwrite<char[]>(f.bufferCapacity);
            f.bufferLength = 0;
        }
        f.lastFill = fill;
        PHYSFS_sint64 n = read_at(archive.fd, f.buffer.get(), fill, from);
        if (n < 0)
            return done > 0 ? static_cast<PHYSFS_sint64>(done) : -1;
        f.bufferStart = from;
        f.bufferLength = static_cast<PHYSFS_uint64>(n);
        if (at >= f.bufferStart + f.bufferLength)
            break; // the file is shorter than it was
    }
    return static_cast<PHYSFS_sint64>(done);
}

PHYSFS_sint64 io_write(PHYSFS_Io *, const void *, PHYSFS_uint64) {
    PHYSFS_setErrorCode(PHYSFS_ERR_READ_ONLY);
    return -1;
}

// As PhysicsFS's own file reading does, a position past the end is taken; reads there give
// nothing.
int io_seek(PHYSFS_Io *io, PHYSFS_uint64 offset) {
    file_of(io).position = offset;
    return 1;
}

PHYSFS_sint64 io_tell(PHYSFS_Io *io) {
    return static_cast<PHYSFS_sint64>(file_of(io).position);
}

PHYSFS_sint64 io_length(PHYSFS_Io *io) {
    return static_cast<PHYSFS_sint64>(file_of(io).archive->length);
}

PHYSFS_Io *make_io(std::shared_ptr<const OpenArchive> archive, PHYSFS_uint64 position);

// A duplicate at the same position, sharing the open archive.
PHYSFS_Io *io_duplicate(PHYSFS_Io *io) {
    const ArchiveFile &f = file_of(io);
    return make_io(f.archive, f.position);
}

int io_flush(PHYSFS_Io *) {
    return 1;
}

void io_destroy(PHYSFS_Io *io) {
    delete static_cast<ArchiveFile *>(io->opaque);
    delete io;
}

PHYSFS_Io *make_io(std::shared_ptr<const OpenArchive> archive, PHYSFS_uint64 position) {
    auto file = std::make_unique<ArchiveFile>();
    file->archive = std::move(archive);
    file->position = position;
    auto io = std::make_unique<PHYSFS_Io>();
    io->version = 0;
    io->read = io_read;
    io->write = io_write;
    io->seek = io_seek;
    io->tell = io_tell;
    io->length = io_length;
    io->duplicate = io_duplicate;
    io->flush = io_flush;
    io->destroy = io_destroy;
    io->opaque = file.release();
    return io.release();
}

} // namespace

PHYSFS_Io *open_archive_io(const char *path) {
    auto archive = std::make_shared<OpenArchive>();
    archive->fd = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (archive->fd < 0 || ::fstat(archive->fd, &st) != 0) {
        set_error_from_errno();
        return nullptr;
    }
    archive->length = static_cast<PHYSFS_uint64>(st.st_size);
    return make_io(std::move(archive), 0);
}

} // namespace trel::love
