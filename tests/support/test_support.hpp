// What many tests need: a temporary folder, and a capture of the log lines.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/log.hpp"

namespace trel::test {

// A new empty folder under the system's temporary folder, removed with everything in it.
class TempDir {
  public:
    explicit TempDir(std::string_view prefix = "trel-test");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::filesystem::path &path() const { return path_; }
    // Writes `contents` to the file at `relative`, creating the folders on its way.
    std::filesystem::path write(const std::string &relative, std::string_view contents) const;

  private:
    std::filesystem::path path_;
};

// Collects every log line while it lives; safe to write from any thread.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<std::string> lines() const;
    // All lines, each followed by a newline.
    std::string text() const;
    // Whether some line contains `part`.
    bool contains(std::string_view part) const;
    // How many lines are "(<time>) <signature><suffix> - <message>" exactly.
    int count(std::string_view signature, std::string_view message, bool block = false) const;
    // Waits until some line contains `part`; false when `limit` passes first.
    bool wait_for(std::string_view part,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    LogSink previous_;
};

} // namespace trel::test
