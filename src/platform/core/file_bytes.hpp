// A whole file read or written with plain system calls: a stream allocates (and fills) a buffer
// of its own for every file, and reading through its iterator goes a byte at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace trel::platform {

// The file's bytes; nothing when it cannot be opened or read (errno says why).
std::optional<std::string> read_file_bytes(const std::filesystem::path &file);

// The most a file named from outside (by the profile: a catalogue, a template, a CA file) may
// hold.
inline constexpr std::size_t kMaxNamedFileBytes = 16 * 1024 * 1024;

// A file named from outside, read only when it is a regular file of at most `most` bytes (a
// device such as /dev/zero or a FIFO is never read from). Nothing, with why in `why` ("<file>:
// not a regular file", "<file>: over 16 MiB", or the system's reason) and `missing` set when
// there is no such file.
std::optional<std::string> read_named_file(const std::filesystem::path &file, std::size_t most,
                                           std::string *why, bool *missing = nullptr);

// Why the file is not one to hand on by name (to a library that reads it): not a regular file,
// or over `most` bytes. Nothing when it is fine.
std::optional<std::string> named_file_problem(const std::filesystem::path &file, std::size_t most);

// Replaces the file's bytes, making it when missing. False when it cannot be written whole.
bool write_file_bytes(const std::filesystem::path &file, std::string_view bytes);

} // namespace trel::platform
