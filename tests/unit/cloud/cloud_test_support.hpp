// Shared pieces of the cloud tests: a temporary folder and a capture of the log lines.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/log.hpp"

namespace trel::test {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::filesystem::path &path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Collects the service log lines while it lives.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    // How many lines are "<time> <signature><suffix> - <message>" exactly.
    int count(std::string_view signature, std::string_view message, bool block = false) const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    LogSink previous_;
};

} // namespace trel::test
