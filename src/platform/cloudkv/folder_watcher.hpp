// Looks at a folder for changes that another process makes: calls `look` from a thread of
// its own once at the start, soon after files in the folder change, and every `interval`
// when no file event came. Events come from inotify; without a watch only the interval
// remains.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace trel::platform {

class FolderWatcher {
  public:
    // Null with a reason when the thread cannot be woken to stop.
    static std::unique_ptr<FolderWatcher> start(std::filesystem::path folder,
                                                std::chrono::milliseconds interval,
                                                std::function<void()> look, std::string *error);
    // Returns when `look` is no longer running.
    ~FolderWatcher();
    // Has `look` called once more, at once (the network came back). Any thread.
    void lookSoon();
    FolderWatcher(const FolderWatcher &) = delete;
    FolderWatcher &operator=(const FolderWatcher &) = delete;

  private:
    FolderWatcher(std::filesystem::path folder, std::chrono::milliseconds interval,
                  std::function<void()> look, int wakeFd);
    void run();

    const std::filesystem::path folder_;
    const std::chrono::milliseconds interval_;
    const std::function<void()> look_;
    const int wakeFd_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> lookAsked_{false};
    std::thread thread_;
};

} // namespace trel::platform
