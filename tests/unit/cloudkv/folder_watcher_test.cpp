// The folder watcher: a look at the start, and looks soon after a file changes in the folder
// although the interval is far away.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/cloudkv/folder_watcher.hpp"
#include "support/test_support.hpp"

namespace trel::platform {
namespace {

TEST(FolderWatcher, LooksAtTheStartAndAgainAfterAFileEvent) {
    test::TempDir tmp;
    std::mutex mutex;
    std::condition_variable looked;
    int looks = 0;
    auto wait_for = [&](int n) {
        std::unique_lock lock(mutex);
        return looked.wait_for(lock, std::chrono::seconds(10), [&] { return looks >= n; });
    };
    std::string error;
    auto watcher = FolderWatcher::start(
        tmp.path(), std::chrono::hours(1),
        [&] {
            std::lock_guard lock(mutex);
            ++looks;
            looked.notify_all();
        },
        &error);
    ASSERT_TRUE(watcher) << error;
    ASSERT_TRUE(wait_for(1)) << "no look at the start";
    tmp.write("account.sqlite-wal", "changed");
    // One look for the event and one a moment later, since the change can show after it.
    EXPECT_TRUE(wait_for(3)) << looks;
    watcher.reset();
}

} // namespace
} // namespace trel::platform
