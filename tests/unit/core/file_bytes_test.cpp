// Whole files read and written: what is written reads back byte for byte, whatever its size,
// and a file whose listed size is not its length (a kernel file) is still read to its end.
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
