// The game lookup in a bundle's resource folder: which game, the fused flag, the log lines.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/boot.hpp"
#include "platform/core/log.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;

namespace {

struct Case {
    const char *name;
    std::vector<std::string> files; // created in this order
    std::string game;               // relative to the folder; empty for none
    bool fused;
    // An archive's line has the fixed text game.love whatever the file is called; {path} carries
    // the real name.
    std::string log; // the one log line, with {path} for the game's full path; empty for none
};

// Among several archives beta.love is written second of three, so neither the first nor the last
// file created would pass. An archive wins over lovegame/main.lua, and the loose game leaves the
// fused flag false.
const Case kCases[] = {
    {"empty folder", {}, "", false, ""},
    {"one archive", {"game.love"}, "game.love", true, "found game.love in main bundle {path}"},
    {"any archive name",
     {"My Game 2.love"},
     "My Game 2.love",
     true,
     "found game.love in main bundle {path}"},
    {"two archives: the first in name order",
     {"zeta.love", "beta.love", "gamma.love"},
     "beta.love",
     true,
     "found game.love in main bundle {path}"},
    {"archive before a loose game",
     {"lovegame/main.lua", "x.love"},
     "x.love",
     true,
     "found game.love in main bundle {path}"},
    {"loose game",
     {"lovegame/main.lua"},
     "lovegame/main.lua",
     false,
     "found main.lua in Documents/lovegame"},
    {"loose folder without main.lua", {"lovegame/conf.lua"}, "", false, ""},
    {"only the extension counts, only at the top",
     {"game.zip", "love", "game.love.txt", "sub/inner.love"},
     "",
     false,
     ""},
};

} // namespace

TEST(GameLookup, FindsTheGameAndLogsIt) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        trel::test::TempDir folder("trel-lookup");
        for (const std::string &f : c.files)
            folder.write(f, "-- " + std::string(f) + "\n");
        // Starts after the files are written and just before the lookup, so the comparison below
        // sees the lookup's own lines.
        trel::test::LogCapture log;
        bool fused = !c.fused; // the lookup must reset the caller's flag
        std::string game = trel::host::find_game(folder.path(), fused);
        // No game has to stay an empty string; joining an empty name to the folder would give a
        // path instead.
        std::string want = c.game.empty() ? std::string() : (folder.path() / c.game).string();
        EXPECT_EQ(game, want);
        EXPECT_EQ(fused, c.fused);
        std::vector<std::string> lines;
        if (!c.log.empty()) {
            std::string line = c.log;
            // The loose game's line has no {path} and is kept as it stands. The 6 below is the
            // length of the placeholder.
            if (auto at = line.find("{path}"); at != std::string::npos)
                line.replace(at, 6, want);
            lines.push_back(line);
        }
        // The whole log is compared, so a case with no expected line also demands silence.
        EXPECT_EQ(log.lines(), lines);
    }
}

TEST(GameLookup, AMissingFolderFindsNothing) {
    trel::test::LogCapture log;
    // Starts as true so that the false below proves the flag is reset even when the folder does
    // not exist.
    bool fused = true;
    EXPECT_EQ(trel::host::find_game("/nonexistent/trel/bundle", fused), "");
    EXPECT_FALSE(fused);
    EXPECT_TRUE(log.lines().empty());
}

TEST(GameLookup, ResourcesComeFromTrelBundleElseBesideTheExecutable) {
    trel::test::TempDir folder("trel-lookup");
    folder.write("one.love", "-- one.love\n");
    ::setenv("TREL_BUNDLE", folder.path().c_str(), 1);
    trel::test::LogCapture log;
    bool fused = false;
    EXPECT_EQ(trel::host::trelGetLoveInResources(fused), (folder.path() / "one.love").string());
    EXPECT_TRUE(fused);
    ::unsetenv("TREL_BUNDLE");
    // With the variable unset the answer is a folder named bundle beside the running program,
    // which /proc/self/exe links to. Clearing it first matters, because the variable takes
    // precedence.
    EXPECT_EQ(trel::host::bundle_resource_folder(),
              fs::read_symlink("/proc/self/exe").parent_path() / "bundle");
}
