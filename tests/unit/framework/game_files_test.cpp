// The game's files read out of its archive: an entry is read whole when the archive holds all
// the bytes it lists for it, and refused, without reserving the size it claims, otherwise.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <physfs.h>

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

// A zip of stored entries, as `cmake -E tar --format=zip` writes a game without compression.
struct Entry {
    std::string name;
    std::string data;
};

uint32_t crc32_of(std::string_view bytes) {
    uint32_t crc = 0xffffffffu;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put16(std::string &out, uint32_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
}

void put32(std::string &out, uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

std::string stored_zip(const std::vector<Entry> &entries) {
    std::string zip, directory;
    for (const Entry &e : entries) {
        const auto offset = static_cast<uint32_t>(zip.size());
        const uint32_t crc = crc32_of(e.data);
        const auto size = static_cast<uint32_t>(e.data.size());
        const auto nameLength = static_cast<uint32_t>(e.name.size());
        zip += "PK\x03\x04";
        put16(zip, 10), put16(zip, 0), put16(zip, 0), put16(zip, 0), put16(zip, 0x21);
        put32(zip, crc), put32(zip, size), put32(zip, size);
        put16(zip, nameLength), put16(zip, 0);
        zip += e.name + e.data;
        directory += "PK\x01\x02";
        put16(directory, 10), put16(directory, 10), put16(directory, 0), put16(directory, 0);
        put16(directory, 0), put16(directory, 0x21);
        put32(directory, crc), put32(directory, size), put32(directory, size);
        put16(directory, nameLength), put16(directory, 0), put16(directory, 0);
        put16(directory, 0), put16(directory, 0), put32(directory, 0), put32(directory, offset);
        directory += e.name;
    }
    const auto directoryOffset = static_cast<uint32_t>(zip.size());
    zip += directory;
    zip += "PK\x05\x06";
    put16(zip, 0), put16(zip, 0);
    put16(zip, static_cast<uint32_t>(entries.size()));
    put16(zip, static_cast<uint32_t>(entries.size()));
    put32(zip, static_cast<uint32_t>(directory.size())), put32(zip, directoryOffset);
    put16(zip, 0);
    return zip;
}

std::string pattern(std::size_t length, unsigned seed) {
    std::string text(length, '\0');
    for (std::size_t i = 0; i < length; ++i)
        text[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xff);
    return text;
}

// Mounts GAME as the game's source, as the boot does (the files started, an earlier source
// unmounted first).
::testing::AssertionResult mounted(const std::filesystem::path &game) {
    std::string error;
    if (!trel::love::start_game_files(error))
        return ::testing::AssertionFailure() << error;
    trel::love::unmount_game_files();
    const std::string source = trel::love::mount_game_source(game.string(), error);
    if (source != game.string())
        return ::testing::AssertionFailure() << "mounted '" << source << "': " << error;
    return ::testing::AssertionSuccess();
}

} // namespace

// The archive is read through a buffer of its own: a directory longer than the buffer, entries
// that straddle its edge or are larger than it, and two entries read at once in small steps
// all read back byte for byte.
TEST(GameFiles, AnArchiveReadsBackWholeAcrossItsReadBuffer) {
    std::vector<Entry> entries;
    entries.push_back({"main.lua", "print(1)\n"});
    entries.push_back({"big.bin", pattern(100'000, 1)});
    for (unsigned i = 0; i < 400; ++i) // a directory of some 30 KB
        entries.push_back({"levels/level-" + std::to_string(i) + "-with-a-long-name.lua",
                           pattern(i * 37 % 700, i)});
    entries.push_back({"other.bin", pattern(40'000, 2)});

    trel::test::TempDir dir;
    std::filesystem::path game = dir.write("game.love", stored_zip(entries));
    ASSERT_TRUE(mounted(game));

    for (const Entry &e : entries) {
        std::string contents, why;
        ASSERT_TRUE(trel::love::read_game_file(e.name.c_str(), contents, why)) << why;
        ASSERT_EQ(contents, e.data) << e.name;
    }

    // Two entries open at once, each read a few bytes at a time in turn.
    PHYSFS_File *a = PHYSFS_openRead("big.bin");
    PHYSFS_File *b = PHYSFS_openRead("other.bin");
    ASSERT_TRUE(a && b);
    std::string readA, readB;
    char chunk[997];
    for (PHYSFS_sint64 n = 1, m = 1; n > 0 || m > 0;) {
        n = PHYSFS_readBytes(a, chunk, 613);
        if (n > 0)
            readA.append(chunk, static_cast<std::size_t>(n));
        m = PHYSFS_readBytes(b, chunk, sizeof chunk);
        if (m > 0)
            readB.append(chunk, static_cast<std::size_t>(m));
    }
    PHYSFS_close(a);
    PHYSFS_close(b);
    EXPECT_EQ(readA, entries[1].data);
    EXPECT_EQ(readB, entries.back().data);
    trel::love::unmount_game_files();
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// Every entry PhysicsFS opens reads the archive through a duplicate of its reader; duplicates
// share the archive's descriptor (each keeps its own position), so a hundred entries open at
// once take no descriptor of their own, and each reads back whole.
TEST(GameFiles, EntriesOpenAtOnceShareTheArchivesDescriptor) {
    std::vector<Entry> entries;
    for (unsigned i = 0; i < 100; ++i)
        entries.push_back({"e" + std::to_string(i) + ".lua", pattern(1000 + i * 10, i)});
    trel::test::TempDir dir;
    std::filesystem::path game = dir.write("game.love", stored_zip(entries));
    ASSERT_TRUE(mounted(game));

    const std::size_t before = open_descriptors();
    std::vector<PHYSFS_File *> files;
    for (const Entry &e : entries) {
        files.push_back(PHYSFS_openRead(e.name.c_str()));
        ASSERT_NE(files.back(), nullptr) << e.name;
    }
    EXPECT_EQ(open_descriptors(), before);
    for (std::size_t i = files.size(); i-- > 0;) { // the last opened read first
        std::string back(entries[i].data.size() + 1, '\0');
        EXPECT_EQ(PHYSFS_readBytes(files[i], back.data(), back.size()),
                  static_cast<PHYSFS_sint64>(entries[i].data.size()));
        back.resize(entries[i].data.size());
        EXPECT_EQ(back, entries[i].data) << entries[i].name;
        PHYSFS_close(files[i]);
    }
    trel::love::unmount_game_files();
}

// The archive is read as long as it was when mounted; one cut short afterwards (a small one,
// read whole into the buffer, and one longer than the buffer) gives what it still holds and
// no more: a read of an entry past its end fails, and nothing goes round waiting for it.
TEST(GameFiles, AnArchiveCutShortAfterItsMountReadsWhatItHolds) {
    for (std::size_t size : {std::size_t{3'000}, std::size_t{60'000}}) {
        SCOPED_TRACE(size);
        const std::vector<Entry> entries = {{"a.lua", pattern(size / 3, 1)},
                                            {"b.lua", pattern(size / 3, 2)}};
        trel::test::TempDir dir;
        std::filesystem::path game = dir.write("game.love", stored_zip(entries));
        ASSERT_TRUE(mounted(game));
        std::filesystem::resize_file(game, size / 3); // b.lua's data is gone
        std::string contents, why;
        EXPECT_FALSE(trel::love::read_game_file("b.lua", contents, why));
        trel::love::unmount_game_files();
    }
}

// A file that is no zip is refused with PhysicsFS's reason, and mounts nothing: a text, and an
// archive of an old game's kind (wrapping_hog.love, a Descent HOG whose entry's size wraps its
// offset back to itself, over which PhysicsFS's HOG reader went round forever).
TEST(GameFiles, AFileThatIsNoZipIsNotMounted) {
    std::string error;
    ASSERT_TRUE(trel::love::start_game_files(error)) << error;
    std::ifstream in(TREL_WRAPPING_HOG_LOVE, std::ios::binary);
    const std::string hog{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_EQ(hog.rfind("DHF", 0), 0u);
    for (const std::string &bytes : {std::string("print('not a zip')\n"), hog}) {
        trel::test::TempDir dir;
        std::filesystem::path game = dir.write("game.love", bytes);
        trel::love::unmount_game_files();
        EXPECT_EQ(trel::love::mount_game_source(game.string(), error), "");
        EXPECT_EQ(error.rfind("cannot mount the game " + game.string() + ": ", 0), 0u) << error;
        char **paths = PHYSFS_getSearchPath();
        ASSERT_NE(paths, nullptr);
        EXPECT_EQ(paths[0], nullptr);
        PHYSFS_freeList(paths);
    }
}

TEST(GameFiles, AnEntryIsReadOnlyWhenTheArchiveHoldsItsListedBytes) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        trel::test::TempDir dir;
        std::string archive =
            c.listed == 0x7fffffff ? lying_archive() : with_listed_size(lying_archive(), c.listed);
        ASSERT_TRUE(mounted(dir.write("game.love", archive)));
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

// symlink_size.love holds one stored entry, main.lua, marked as a symbolic link (Unix mode
// 0120777) whose listed size is 0xffffffff over the 9 bytes of its target ("conf.lua\n").
// PhysicsFS's zip reader reserves the listed size and a little more to resolve the link when it
// lists the root; PhysicsFS's memory is bounded, so that fails as out of memory instead of
// reserving 4 GiB (the fuzzer's "out-of-memory (malloc(4294967304))"), and the link reads as
// nothing.
TEST(GameFiles, ALinkThatListsGigabytesIsRefusedWithoutReservingThem) {
    std::string error;
    ASSERT_TRUE(trel::love::start_game_files(error)) << error;
    const PHYSFS_Allocator *memory = PHYSFS_getAllocator();
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(memory->Malloc(trel::love::kMostPhysfsAllocates + 1), nullptr);
    EXPECT_EQ(memory->Malloc(std::uint64_t{0xffffffff} + 9), nullptr);
    void *block = memory->Malloc(trel::love::kMostPhysfsAllocates);
    EXPECT_NE(block, nullptr);
    EXPECT_EQ(memory->Realloc(block, trel::love::kMostPhysfsAllocates + 1), nullptr)
        << "a realloc past the bound fails";
    memory->Free(block); // a realloc that fails leaves the block as it was

    std::ifstream in(TREL_SYMLINK_SIZE_LOVE, std::ios::binary);
    const std::string zip{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_EQ(zip.size(), 123u);
    trel::test::TempDir dir;
    ASSERT_TRUE(mounted(dir.write("game.love", zip)));
    EXPECT_EQ(PHYSFS_enumerateFiles(""), nullptr);
    EXPECT_EQ(PHYSFS_getLastErrorCode(), PHYSFS_ERR_OUT_OF_MEMORY);
    std::string contents, why;
    EXPECT_FALSE(trel::love::read_game_file("main.lua", contents, why));
    EXPECT_EQ(why, "cannot read main.lua: corrupted");
    trel::love::unmount_game_files();
}

// PhysicsFS's bounded memory serves a large archive: 20,000 entries in one folder mount, list
// (a list grown block by block) and read.
TEST(GameFiles, AnArchiveOfManyEntriesMountsAndLists) {
    std::vector<Entry> entries;
    for (unsigned i = 0; i < 20000; ++i)
        entries.push_back({"levels/" + std::to_string(i) + ".lua", std::to_string(i)});
    trel::test::TempDir dir;
    std::filesystem::path game = dir.write("game.love", stored_zip(entries));
    ASSERT_TRUE(mounted(game));
    char **list = PHYSFS_enumerateFiles("levels");
    ASSERT_NE(list, nullptr) << PHYSFS_getErrorByCode(PHYSFS_getLastErrorCode());
    std::size_t listed = 0;
    while (list[listed])
        ++listed;
    PHYSFS_freeList(list);
    EXPECT_EQ(listed, entries.size());
    std::string contents, why;
    ASSERT_TRUE(trel::love::read_game_file("levels/19999.lua", contents, why)) << why;
    EXPECT_EQ(contents, "19999");
    trel::love::unmount_game_files();
}
