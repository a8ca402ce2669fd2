/*
 * Sorts the entries of a folder tree into kinds, creates folders, files and links one at a time,
 * and holds flock locks. entries_of decides each entry's kind from its type, then its name, then
 * its first bytes. The copying functions take one path each and need the parent of the new path to
 * exist, which is why the list puts a folder before its contents. System errors go through fail or
 * an error_code and end as DeviceFolderError. HeldLock shares no state with the copying: its open
 * descriptor is the lock.
 */
#include "platform/device/folder_copy.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <system_error>

#include "platform/device/device_snapshot.hpp"

namespace trel::platform::folder_copy {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string &what, int error) {
    throw DeviceFolderError(what + ": " + std::strerror(error));
}

// A file shorter than 16 bytes sets the stream's fail bit and is no store, so an empty file is
// copied whole. The explicit length 16 keeps the closing NUL in the comparison: 15 characters and
// the NUL.
bool is_store(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    char head[16] = {};
    in.read(head, sizeof head);
    return in && std::string(head, sizeof head) == std::string("SQLite format 3\0", 16);
}

// Why a regular file is left out of a copy, or nullptr.
const char *left_out(const std::string &name) {
    if (name == "lock" || name.ends_with(".lock"))
        return "a lock";
    for (const char *suffix : {"-wal", "-shm", "-journal"})
        if (name.ends_with(suffix))
            return "a store's write-ahead log or journal";
    return nullptr;
}

struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

} // namespace

std::vector<Entry> entries_of(const fs::path &root) {
    std::vector<Entry> out;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, ec), end;
    // A failed step sets ec and ends the loop, and the check after it throws, so a partly read
    // folder is not returned as a whole one.
    for (; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry &entry = *it;
        fs::file_status status = entry.symlink_status(ec);
        if (ec)
            break;
        Entry e{fs::relative(entry.path(), root, ec), Kind::File};
        const std::string name = entry.path().filename().string();
        // The order matters: is_store opens the file, so it comes last, once links, sockets, pipes
        // and devices are ruled out. Opening a pipe for reading would wait for a writer.
        if (fs::is_directory(status))
            e.kind = Kind::Folder;
        else if (fs::is_symlink(status))
            e.kind = Kind::Link;
        else if (fs::is_socket(status))
            e = {e.relative, Kind::Left, "a socket"};
        else if (!fs::is_regular_file(status))
            e = {e.relative, Kind::Left, "neither a file nor a folder"};
        else if (const char *why = left_out(name))
            e = {e.relative, Kind::Left, why};
        else if (is_store(entry.path()))
            e.kind = Kind::Store;
        out.push_back(std::move(e));
    }
    if (ec)
        throw DeviceFolderError("cannot read " + root.string() + ": " + ec.message());
    // By name, a folder before what it holds: the same order every time.
    std::sort(out.begin(), out.end(),
              [](const Entry &a, const Entry &b) { return a.relative < b.relative; });
    return out;
}

void make_folder(const fs::path &path) {
    if (::mkdir(path.c_str(), 0700) != 0)
        fail("cannot make " + path.string(), errno);
    ::chmod(path.c_str(), 0700); // whatever the umask
}

void copy_whole(const fs::path &from, const fs::path &to) {
    Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.fd < 0)
        fail("cannot read " + from.string(), errno);
    // O_EXCL makes an existing file or link at `to` an error instead of something to overwrite.
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0)
        fail("cannot write " + to.string(), errno);
    ::fchmod(out.fd, 0600);
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(in.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail("cannot read " + from.string(), errno);
        if (n == 0)
            break;
        // A write may take less than was asked: if 40000 of 65536 bytes go out, the next round
        // writes the remaining 25536 from offset 40000.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out.fd, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                fail("cannot write " + to.string(), errno);
            done += w;
        }
    }
}

void copy_link(const fs::path &from, const fs::path &to) {
    std::error_code ec;
    // The link's text is copied unresolved, so a relative link is read from its new place.
    fs::path target = fs::read_symlink(from, ec);
    if (!ec)
        fs::create_symlink(target, to, ec);
    if (ec)
        throw DeviceFolderError("cannot copy the link " + from.string() + ": " + ec.message());
}

// The name is only looked up, not reserved, so the caller's creation must still fail on an
// existing entry. A link that leads nowhere counts as taken.
fs::path fresh_name(const fs::path &folder, const std::string &base) {
    std::random_device random;
    for (;;) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "-%08x", static_cast<unsigned>(random()));
        fs::path path = folder / (base + suffix);
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(path, ec)))
            return path;
    }
}

HeldLock::~HeldLock() {
    if (fd_ >= 0)
        ::close(fd_);
}

// Emptying `other` keeps its destructor from closing the descriptor, which would release the lock.
HeldLock::HeldLock(HeldLock &&other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

HeldLock &HeldLock::operator=(HeldLock &&other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

bool HeldLock::take(const fs::path &file, bool create, std::string *holder) {
    int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
    Fd fd(::open(file.c_str(), flags, 0600));
    if (fd.fd < 0 && !create)
        return true; // no lock there to hold
    if (fd.fd < 0)
        fail("cannot open " + file.string(), errno);
    // LOCK_NB answers at once instead of waiting. A second take of the same file by this object is
    // refused too, since flock treats each open as a separate holder.
    if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) {
        char pid[32] = {};
        // At most 31 bytes go into the zeroed buffer, so the text stays terminated, and is empty
        // when nothing is read.
        [[maybe_unused]] ssize_t n = ::pread(fd.fd, pid, sizeof pid - 1, 0);
        if (holder)
            *holder = pid;
        return false;
    }
    // An earlier lock is let go only once the new one is held.
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd.fd;
    // Ownership has passed to fd_; without this, Fd's destructor would close the descriptor and
    // drop the lock on return.
    fd.fd = -1;
    return true;
}

} // namespace trel::platform::folder_copy
