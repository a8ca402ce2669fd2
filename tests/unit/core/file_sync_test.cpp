// The durable write and removal: what is written replaces the file whole, missing folders are
// made, a link at the temporary name is not written through, and each failing step is returned
// with its reason while the old file stays as it was. (What a power cut leaves is the power-cut
// tests' part.)
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/core/file_bytes.hpp"
#include "platform/core/file_sync.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using trel::platform::read_file_bytes;
using trel::platform::remove_file_durably;
using trel::platform::write_file_durably;

TEST(DurableWrite, ReplacesTheFileWholeAndLeavesNoTemporaryFile) {
    trel::test::TempDir dir;
    const fs::path file = dir.path() / "state.json";
    for (const std::string bytes : {"{\"a\": 1}\n", "", "{\"b\": \"a longer text\"}\n", "x"}) {
        std::string why = "untouched";
        ASSERT_TRUE(write_file_durably(file, bytes, &why)) << why;
        EXPECT_EQ(why, "untouched");
        EXPECT_EQ(read_file_bytes(file), bytes);
        EXPECT_FALSE(fs::exists(dir.path() / "state.json.tmp"));
    }
}

TEST(DurableWrite, MakesTheFoldersOnItsWay) {
    trel::test::TempDir dir;
    const fs::path file = dir.path() / "backend" / "push" / "device_token";
    ASSERT_TRUE(write_file_durably(file, "token\n"));
    EXPECT_EQ(read_file_bytes(file), "token\n");
}

TEST(DurableWrite, ALinkAtTheTemporaryNameIsNotWrittenThrough) {
    trel::test::TempDir dir;
    const fs::path victim = dir.write("victim", "mine\n");
    const fs::path file = dir.path() / "answer.json";
    fs::create_symlink(victim, dir.path() / "answer.json.tmp");
    ASSERT_TRUE(write_file_durably(file, "{}\n"));
    EXPECT_EQ(read_file_bytes(victim), "mine\n");
    EXPECT_EQ(read_file_bytes(file), "{}\n");
    EXPECT_FALSE(fs::is_symlink(file));
}

// Each step that can fail, with the words its reason starts with; the file that was there
// stays as it was, and no temporary file is left.
TEST(DurableWrite, AFailingStepIsReturnedWithItsReasonAndTheOldFileKept) {
    struct Case {
        const char *what;
        const char *why;
    };
    for (const Case c : {Case{"a file where a folder must be", "cannot make the folder"},
                         Case{"a folder at the file's name", "cannot rename"},
                         Case{"a folder at the temporary name", "cannot remove the old"},
                         Case{"a write over the size limit", "cannot write"}}) {
        trel::test::TempDir dir;
        const std::string what = c.what;
        fs::path file = dir.write("kept", "old\n");
        if (what == "a file where a folder must be") {
            file = dir.path() / "kept" / "inner";
        } else if (what == "a folder at the file's name") {
            file = dir.path() / "folder";
            dir.write("folder/inside", "x");
        } else if (what == "a folder at the temporary name") {
            dir.write("kept.tmp/inside", "x");
        }
        std::string why;
        bool written;
        if (what == "a write over the size limit") {
            // The kernel refuses a write past RLIMIT_FSIZE (root or not) with EFBIG.
            rlimit before{};
            ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
            rlimit small = before;
            small.rlim_cur = 4;
            auto previous = signal(SIGXFSZ, SIG_IGN);
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
            written = write_file_durably(file, "a text longer than four bytes\n", &why);
            setrlimit(RLIMIT_FSIZE, &before);
            signal(SIGXFSZ, previous);
        } else {
            written = write_file_durably(file, "new\n", &why);
        }
        EXPECT_FALSE(written) << what;
        EXPECT_TRUE(why.starts_with(c.why)) << what << ": " << why;
        EXPECT_NE(why.find(": "), std::string::npos) << what << ": no reason in " << why;
        EXPECT_EQ(read_file_bytes(dir.path() / "kept"), "old\n") << what;
        if (what != "a folder at the temporary name") {
            EXPECT_FALSE(fs::exists(file.string() + ".tmp")) << what;
        }
    }
}

TEST(DurableRemove, RemovesTheFileAndTakesAMissingOneAsRemoved) {
    trel::test::TempDir dir;
    const fs::path file = dir.write("answer.json", "{}\n");
    std::string why;
    EXPECT_TRUE(remove_file_durably(file, &why)) << why;
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(remove_file_durably(file, &why)) << why;
    EXPECT_TRUE(remove_file_durably(dir.path() / "no-folder" / "answer.json", &why)) << why;
}

TEST(DurableRemove, AFolderInItsPlaceIsNotRemovedAndSaysWhy) {
    trel::test::TempDir dir;
    dir.write("answer.json/inside", "x");
    std::string why;
    EXPECT_FALSE(remove_file_durably(dir.path() / "answer.json", &why));
    EXPECT_TRUE(why.starts_with("cannot remove")) << why;
    EXPECT_TRUE(fs::exists(dir.path() / "answer.json" / "inside"));
}

} // namespace
