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

// Replaces the file's bytes, making it when missing. False when it cannot be written whole.
bool write_file_bytes(const std::filesystem::path &file, std::string_view bytes);

} // namespace trel::platform
