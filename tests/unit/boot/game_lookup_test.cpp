// The game lookup in a bundle's resource folder: which game, the fused flag, the log lines.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/boot.hpp"
#include "platform/core/log.hpp"

namespace fs = std::filesystem;

namespace {

// A folder of its own for one test, removed with its contents when the object goes out of scope.
class TempFolder {
  public:
    TempFolder() {
        // mkdtemp overwrites the six X characters in place, so the pattern must be a writable
        // string and not a literal.
        std::string pattern = (fs::temp_directory_path() / "trel-lookup-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempFolder() {
        // The error_code overload does not throw on a file system error, which a destructor must
        // not let out.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path &path() const { return path_; }
    // Creates the parent folders first, since opening an ofstream does not make them.
    void add(const std::string &relative) const {
        fs::create_directories((path_ / relative).parent_path());
        std::ofstream(path_ / relative) << "-- " << relative << "\n";
    }

  private:
    fs::path path_;
};

class LogCapture {
  public:
    LogCapture() {
        // The sink holds a pointer to this object, so the destructor must put the old one back
        // before the lines are gone.
        old_ = trel::set_log_sink([this](std::string_view line) { lines.emplace_back(line); });
    }
    ~LogCapture() { trel::set_log_sink(std::move(old_)); }
    std::vector<std::string> lines;

  private:
    trel::LogSink old_;
};

struct Case {
    const char *name;
    // The order matters for the case with two archives: zeta.love is made first but beta.love is
    // expected, so creation order cannot pass for name order.
    std::vector<std::string> files; // created in this order
    std::string game;               // relative to the folder; empty for none
    bool fused;
    std::string log; // the one log line, with {path} for the game's full path; empty for none
};

// The fused flag goes with archives: a loose main.lua is found and logged, yet leaves it false.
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
        TempFolder folder;
        for (const std::string &f : c.files)
            folder.add(f);
        LogCapture log;
        bool fused = !c.fused; // the lookup must reset the caller's flag
        std::string game = trel::host::find_game(folder.path(), fused);
        // No game must give an empty string, not the folder's own path, which joining an empty
        // name would produce.
        std::string want = c.game.empty() ? std::string() : (folder.path() / c.game).string();
        EXPECT_EQ(game, want);
        EXPECT_EQ(fused, c.fused);
        std::vector<std::string> lines;
        if (!c.log.empty()) {
            std::string line = c.log;
            // The loose game's line has no {path} and is compared as it stands; in the archive
            // lines the six characters give way to the full path.
            if (auto at = line.find("{path}"); at != std::string::npos)
                line.replace(at, 6, want);
            lines.push_back(line);
        }
        // Comparing the whole list also catches an extra line, and a line where none is expected.
        EXPECT_EQ(log.lines, lines);
    }
}

TEST(GameLookup, AMissingFolderFindsNothing) {
    LogCapture log;
    // Starts as true so that the check shows the lookup clearing it even when the folder does not
    // exist.
    bool fused = true;
    EXPECT_EQ(trel::host::find_game("/nonexistent/trel/bundle", fused), "");
    EXPECT_FALSE(fused);
    EXPECT_TRUE(log.lines.empty());
}

TEST(GameLookup, ResourcesComeFromTrelBundleElseBesideTheExecutable) {
    TempFolder folder;
    folder.add("one.love");
    ::setenv("TREL_BUNDLE", folder.path().c_str(), 1);
    LogCapture log;
    bool fused = false;
    EXPECT_EQ(trel::host::trelGetLoveInResources(fused), (folder.path() / "one.love").string());
    EXPECT_TRUE(fused);
    ::unsetenv("TREL_BUNDLE");
    // With the variable gone the answer is the "bundle" folder next to the running test program,
    // whose path Linux gives through /proc/self/exe.
    EXPECT_EQ(trel::host::bundle_resource_folder(),
              fs::read_symlink("/proc/self/exe").parent_path() / "bundle");
}
