// Whole files read and written: what is written reads back byte for byte, whatever its size,
// and a file whose listed size is not its length (a kernel file) is still read to its end.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/core/file_bytes.hpp"
#include "support/test_support.hpp"

using trel::platform::read_file_bytes;
using trel::platform::write_file_bytes;

TEST(FileBytes, WhatIsWrittenReadsBackWhole) {
    trel::test::TempDir dir;
    const auto file = dir.path() / "f";
    std::string large(70'000, 'x');
    for (std::size_t i = 0; i < large.size(); i += 97)
        large[i] = '\0';
    for (const std::string &bytes : {std::string(), std::string("a\0b", 3), large,
                                     std::string("short")}) { // a shorter one replaces all
        ASSERT_TRUE(write_file_bytes(file, bytes));
        std::optional<std::string> back = read_file_bytes(file);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, bytes);
    }
}

TEST(FileBytes, AFileOfNoListedSizeIsReadToItsEnd) {
    std::optional<std::string> status = read_file_bytes("/proc/self/status");
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("Name:"), std::string::npos);
    EXPECT_NE(status->find("Pid:"), std::string::npos);
}

// A kernel file that lists a size larger than what it gives (sysfs lists a page) ends where its
// bytes do.
TEST(FileBytes, AFileThatListsMoreThanItHoldsIsReadToItsEnd) {
    const char *file = "/sys/devices/system/cpu/online";
    if (!std::filesystem::exists(file))
        GTEST_SKIP() << file << " is not there";
    std::optional<std::string> online = read_file_bytes(file);
    ASSERT_TRUE(online);
    EXPECT_LT(online->size(), std::filesystem::file_size(file));
    ASSERT_FALSE(online->empty());
    EXPECT_EQ(online->back(), '\n');
    EXPECT_EQ(online->find('\0'), std::string::npos);
}

TEST(FileBytes, AMissingFileOrFolderIsNothing) {
    trel::test::TempDir dir;
    EXPECT_FALSE(read_file_bytes(dir.path() / "missing"));
    EXPECT_FALSE(write_file_bytes(dir.path() / "no" / "such" / "folder", "x"));
    EXPECT_FALSE(read_file_bytes(dir.path())); // a folder reads as nothing
}

// A file named from outside is read only when it is a regular file of a bounded size: a device
// that never ends (/dev/zero), a FIFO nobody writes, a folder are refused at once, unread.
TEST(FileBytes, ANamedFileIsReadOnlyWhenRegularAndBounded) {
    using trel::platform::read_named_file;
    trel::test::TempDir dir;
    ASSERT_TRUE(write_file_bytes(dir.path() / "small", "{}"));
    ASSERT_TRUE(write_file_bytes(dir.path() / "big", std::string(1025, 'x')));
    ASSERT_TRUE(write_file_bytes(dir.path() / "exact", std::string(1024, 'x')));
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir.path() / "folder");
    struct Case {
        std::filesystem::path file;
        const char *says; // "" read
        bool missing;
    } cases[] = {
        {dir.path() / "small", "", false},
        {dir.path() / "exact", "", false},
        {dir.path() / "big", ": over 1024 bytes", false},
        {"/dev/zero", "/dev/zero: not a regular file", false},
        {dir.path() / "fifo", ": not a regular file", false},
        {dir.path() / "folder", ": not a regular file", false},
        {dir.path() / "none", ": No such file or directory", true},
    };
    for (const Case &c : cases) {
        std::string why;
        bool missing = !c.missing;
        std::optional<std::string> got = read_named_file(c.file, 1024, &why, &missing);
        EXPECT_EQ(missing, c.missing) << c.file;
        if (!*c.says) {
            EXPECT_TRUE(got) << c.file << ": " << why;
            continue;
        }
        EXPECT_FALSE(got) << c.file;
        EXPECT_NE(why.find(c.says), std::string::npos) << c.file << ": " << why;
        EXPECT_EQ(why.rfind(c.file.string(), 0), 0u) << why;
        EXPECT_EQ(trel::platform::named_file_problem(c.file, 1024).has_value(), true) << c.file;
    }
    EXPECT_EQ(trel::platform::named_file_problem(dir.path() / "small", 1024), std::nullopt);
}
