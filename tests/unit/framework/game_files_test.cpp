// The game's files read out of its archive: an entry is read whole when the archive holds all
// the bytes it lists for it, and refused, without reserving the size it claims, otherwise.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "framework/game_files.hpp"
#include "support/test_support.hpp"

namespace {

// lying_size.love holds one stored entry, main.lua, of 9 bytes ("print(3)\n") whose listed size
// (in its local and central headers) is 0x7fffffff.
std::string lying_archive() {
    std::ifstream in(TREL_LYING_SIZE_LOVE, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The archive with main.lua's listed size set to `size` in both headers.
std::string with_listed_size(std::string zip, uint32_t size) {
    const std::pair<const char *, std::size_t> fields[] = {{"PK\x03\x04", 22}, {"PK\x01\x02", 24}};
    for (const auto &[signature, offset] : fields) {
        std::size_t at = zip.find(signature);
        EXPECT_NE(at, std::string::npos);
        for (int i = 0; i < 4; ++i)
            zip[at + offset + i] = static_cast<char>((size >> (8 * i)) & 0xff);
    }
    return zip;
}

struct Case {
    const char *name;
    uint32_t listed;
    bool read;
};

// A stored entry's bytes are read up to its listed size or the archive's end: past its 9 bytes
// come the 85 of the archive's directory (the file is 123 bytes, the data starts at 38).
const Case kCases[] = {
    {"listed as it is", 9, true},
    {"listed as 2 GiB over 9 bytes", 0x7fffffff, false},
    {"listed as 4 GiB over 9 bytes", 0xffffffff, false},
};

} // namespace

TEST(GameFiles, AnEntryIsReadOnlyWhenTheArchiveHoldsItsListedBytes) {
    std::string error;
    ASSERT_TRUE(trel::love::start_game_files(error)) << error;
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        trel::test::TempDir dir;
        std::string archive =
            c.listed == 0x7fffffff ? lying_archive() : with_listed_size(lying_archive(), c.listed);
        std::filesystem::path game = dir.write("game.love", archive);

        trel::love::unmount_game_files();
        ASSERT_EQ(trel::love::mount_game_source(game.string(), error), game.string()) << error;
        std::string contents, why;
        bool read = trel::love::read_game_file("main.lua", contents, why);
        EXPECT_EQ(read, c.read) << why;
        if (c.read) {
            EXPECT_EQ(contents, "print(3)\n");
        } else {
            EXPECT_EQ(why, "cannot read main.lua: it holds 85 of the " + std::to_string(c.listed) +
                               " bytes its archive lists");
        }
        trel::love::unmount_game_files();
    }
}
