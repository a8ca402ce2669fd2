// The activated remote values are on the disk when the activation says it is done: at the
// moment its completion runs, the values' file has been written, synced, renamed into place
// and its folder synced, in that order. This executable defines the C library's write, fsync,
// fdatasync and rename itself, passing each call on and noting those on files of the test's
// folder, so the order is read as it happened (a binary of its own: no other test sees them).
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/backend/remote_config.hpp"
#include "platform/core/dispatch.hpp"
#include "support/test_support.hpp"

namespace {

struct Call {
    std::string what, path, to;
    bool operator==(const Call &) const = default;
};

struct Noted {
    std::mutex mutex;
    std::string root; // empty: nothing is noted
    std::vector<Call> calls;
};
Noted &noted() {
    static Noted *n = new Noted;
    return *n;
}

std::string path_of(int fd) {
    char link[64], target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = ::readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// A path as the kernel names it: its folder resolved (the file itself may not be there yet).
std::string absolute_of(const char *path) {
    const std::filesystem::path given(path);
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::canonical(
        given.has_parent_path() ? given.parent_path() : std::filesystem::path("."), ec);
    return ec ? std::string(path) : (folder / given.filename()).string();
}

void note(const char *what, const std::string &path, const std::string &to = {}) {
    Noted &n = noted();
    std::lock_guard lock(n.mutex);
    if (n.root.empty() || !path.starts_with(n.root))
        return;
    n.calls.push_back(
        {what, path.substr(n.root.size()), to.starts_with(n.root) ? to.substr(n.root.size()) : to});
}

template <class F> F real(const char *name) {
    void *found = dlsym(RTLD_NEXT, name);
    if (!found)
        std::abort();
    return reinterpret_cast<F>(found);
}

} // namespace

// Seen by the libraries of the process too (the project builds with hidden visibility).
#define TREL_NOTED __attribute__((visibility("default")))

extern "C" {

TREL_NOTED ssize_t write(int fd, const void *buf, size_t n) {
    static const auto next = real<decltype(&::write)>("write");
    if (fd > 2)
        note("write", path_of(fd));
    return next(fd, buf, n);
}
TREL_NOTED int fsync(int fd) {
    static const auto next = real<decltype(&::fsync)>("fsync");
    note("fsync", path_of(fd));
    return next(fd);
}
TREL_NOTED int fdatasync(int fd) {
    static const auto next = real<decltype(&::fdatasync)>("fdatasync");
    note("fsync", path_of(fd));
    return next(fd);
}
TREL_NOTED int rename(const char *from, const char *to) noexcept {
    static const auto next = real<decltype(&::rename)>("rename");
    note("rename", absolute_of(from), absolute_of(to));
    return next(from, to);
}

} // extern "C"

namespace trel::platform {
namespace {

// Runs each task at once, on the caller's thread.
class InlineQueue : public TaskQueue {
  public:
    void async(Task task) override { task(); }
    void wait_idle() override {}
};

std::string describe(const std::vector<Call> &calls) {
    std::ostringstream out;
    for (const Call &c : calls)
        out << "  " << c.what << " " << c.path << (c.to.empty() ? "" : " -> " + c.to) << "\n";
    return out.str();
}

TEST(RemoteConfigSync, ActivatedValuesAreWrittenSyncedRenamedAndTheirFolderSyncedBeforeDone) {
    test::TempDir dir;
    const std::string root = std::filesystem::canonical(dir.path()).string() + "/";
    dir.write("t.json", R"({"parameters": {"a": {"defaultValue": {"value": "kept"}}}})");
    InlineQueue queue;
    TemplateRemoteConfig config(dir.path() / "rc", dir.path() / "t.json", FetchMode::normal,
                                facts_from_locale("en_US", "1.0"), queue, [] { return 1000.0; });
    config.enable();
    bool fetched = false;
    config.fetch([&](RemoteConfigFetchStatus status, const std::string &) {
        fetched = status == RemoteConfigFetchStatus::success;
    });
    ASSERT_TRUE(fetched);

    {
        std::lock_guard lock(noted().mutex);
        noted().root = root;
        noted().calls.clear();
    }
    std::vector<Call> atCompletion;
    std::string fileAtCompletion;
    bool done = false;
    config.activate([&](bool changed, const std::string &error) {
        done = changed && error.empty();
        std::lock_guard lock(noted().mutex);
        atCompletion = noted().calls;
        noted().root.clear();
        std::ifstream in(dir.path() / "rc" / "active.json");
        fileAtCompletion.assign(std::istreambuf_iterator<char>(in), {});
    });
    ASSERT_TRUE(done);
    EXPECT_NE(fileAtCompletion.find("\"kept\""), std::string::npos) << fileAtCompletion;

    // The last write of the values, then their sync, the rename over the old file and the
    // folder's sync: a power cut after the completion cannot take them back.
    std::size_t lastWrite = atCompletion.size();
    for (std::size_t i = 0; i < atCompletion.size(); ++i)
        if (atCompletion[i].what == "write" && atCompletion[i].path == "rc/active.json.tmp")
            lastWrite = i;
    ASSERT_LT(lastWrite, atCompletion.size()) << "no write of the values:\n"
                                              << describe(atCompletion);
    const std::vector<Call> after(atCompletion.begin() + static_cast<long>(lastWrite) + 1,
                                  atCompletion.end());
    const std::vector<Call> durable{{"fsync", "rc/active.json.tmp", ""},
                                    {"rename", "rc/active.json.tmp", "rc/active.json"},
                                    {"fsync", "rc", ""}};
    EXPECT_EQ(after, durable) << "the calls at the completion:\n" << describe(atCompletion);
}

} // namespace
} // namespace trel::platform
