// What the readers' fuzz targets share: a scratch folder of the process (in memory when the
// machine has /dev/shm), no device of the machine's, the services' log lines dropped (and not
// kept in the run's journal), and a way to write an input to a file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/log.hpp"
#include "platform/events/events.hpp"

namespace trel::fuzz {

// The process's scratch folder, made on first use and removed at exit.
inline const std::filesystem::path &scratch() {
    static const std::filesystem::path folder = [] {
        std::string base =
            std::filesystem::is_directory("/dev/shm") && access("/dev/shm", W_OK) == 0
                ? "/dev/shm"
                : std::filesystem::temp_directory_path().string();
        std::string pattern = base + "/trel-fuzz-reader-XXXXXX";
        if (!mkdtemp(pattern.data()))
            std::abort();
        std::filesystem::path made = pattern;
        // Nothing a reader reads comes from this machine's own device: a piece that looks at
        // the device's profile (the network switch of the dynamic links) finds no device, so
        // a run covers the same code on every machine, whatever the developer's device holds
        // (an offline one would hide the short links from the fuzzer).
        if (setenv("TREL_DEVICE", (made / "no-device").c_str(), 1) != 0)
            std::abort();
        static const std::filesystem::path removed = made;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(removed, ec);
        });
        if (std::getenv("TREL_FUZZ_LOG") == nullptr)
            set_log_sink([](std::string_view) {});
        // The run's journal keeps every event, log lines included: an input that logs would end
        // with more allocations than frees, and libFuzzer then runs it again and scans the whole
        // heap for a leak. Nobody reads this process's journal: it keeps its newest event only.
        platform::events::Hub::shared().set_limits({0, 0});
        return made;
    }();
    return folder;
}

// A promise of the reader that does not hold: a crash, for libFuzzer to keep the input.
[[noreturn]] inline void broken(const char *what) {
    std::fprintf(stderr, "reader fuzz: broken promise: %s\n", what);
    std::abort();
}

// Writes `bytes` at the start of the open file of `length` bytes and cuts it there (a write that
// reaches the end leaves nothing to cut). Returns the file's length.
inline std::size_t overwrite(int fd, std::string_view bytes, std::size_t length) {
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n =
            ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n <= 0)
            broken("a scratch file cannot be written");
        done += static_cast<std::size_t>(n);
    }
    if (bytes.size() < length && ::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0)
        broken("a scratch file cannot be written");
    return bytes.size();
}

// Replaces the file's bytes. Plain system calls: a stream would allocate (and under the
// sanitizer fill and quarantine) a buffer of its own for each input. Written over and then cut,
// not emptied first: the file's pages are used again rather than freed and faulted in anew.
inline void write_file(const std::filesystem::path &file, std::string_view bytes) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        broken("a scratch file cannot be written");
    overwrite(fd, bytes, SIZE_MAX); // its length unknown: always cut
    ::close(fd);
}

// A scratch file that the reader opens by its path and nothing else replaces: kept open for the
// process, so an input costs a write and a cut, not an open and a close besides.
class ScratchFile {
  public:
    explicit ScratchFile(std::filesystem::path file) : path_(std::move(file)) {
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0)
            broken("a scratch file cannot be made");
    }
    ScratchFile(const ScratchFile &) = delete;
    ScratchFile &operator=(const ScratchFile &) = delete;

    const std::filesystem::path &path() const { return path_; }
    void write(std::string_view bytes) { length_ = overwrite(fd_, bytes, length_); }

  private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::size_t length_ = 0; // only this writes the file
};

inline std::string_view as_text(const uint8_t *data, size_t size) {
    return {reinterpret_cast<const char *>(data), size};
}

// Splits an input at the first NUL: the part before it, and the rest after it.
inline std::pair<std::string_view, std::string_view> split_at_nul(std::string_view input) {
    std::size_t at = input.find('\0');
    if (at == std::string_view::npos)
        return {input, {}};
    return {input.substr(0, at), input.substr(at + 1)};
}

} // namespace trel::fuzz
