// The game in the bundle: the lookup (`find_game`) and the archive's mount and reading as
// love.filesystem does them (`mount_game_source`, `read_game_file`), over a `.love` file that
// may be a zip (the only kind that mounts), another archive PhysicsFS knows, or anything.
#include <dirent.h>
#include <physfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "framework/game_files.hpp"
#include "host/boot.hpp"
#include "reader_fuzz.hpp"

using namespace trel;
namespace fs = std::filesystem;

namespace {

// The bundle: the game archive and, beside it, a file no name inside the archive may reach.
struct Bundle {
    fs::path folder;
    std::unique_ptr<fuzz::ScratchFile> archive;
    std::string game; // what the lookup names
};

const Bundle &bundle() {
    static const Bundle made = [] {
        // PhysicsFS turns each entry's DOS time into a time with mktime, and the C library, with
        // no TZ, looks at /etc/localtime again on every call (two stats an entry). The same
        // zone named in TZ is read once.
        setenv("TZ", ":/etc/localtime", /*overwrite=*/0);
        Bundle b;
        b.folder = fs::absolute(fuzz::scratch() / "bundle").lexically_normal();
        fs::create_directories(b.folder / "lovegame");
        fuzz::write_file(b.folder / "lovegame" / "main.lua", "-- beside the archive\n");
        fuzz::write_file(b.folder / "outside.lua", "-- beside the archive\n");
        b.archive = std::make_unique<fuzz::ScratchFile>(b.folder / "game.love");
        // The lookup prefers the archive to the folder game, and names it inside the bundle. It
        // reads the bundle's names, not the archive: its answer holds for every input while
        // the names stay as they are, which bundle_untouched checks after each input.
        bool fused = false;
        b.game = host::find_game(b.folder, fused);
        if (!fused || fs::path(b.game) != b.archive->path())
            fuzz::broken("the lookup did not name the bundle's archive");
        std::string error;
        if (!love::start_game_files(error))
            fuzz::broken(error.c_str());
        return b;
    }();
    return made;
}

// Names that would leave the archive's root if they were resolved as a file system does.
constexpr const char *kEscapes[] = {
    "../outside.lua",       "../../outside.lua", "a/../../outside.lua",
    "./../outside.lua",     "lovegame/../../x",  "..",
    "../lovegame/main.lua", "..\\outside.lua",   "/../outside.lua",
    "main.lua/../..",
};

// A file the game reads: when it can be read, it comes from the archive and has the size the
// archive lists for it.
void read_from_archive(const std::string &name, const std::string &source) {
    std::string contents, error;
    if (!love::read_game_file(name.c_str(), contents, error))
        return;
    const char *real = PHYSFS_getRealDir(name.c_str());
    if (real == nullptr || source != real)
        fuzz::broken("a file read from somewhere other than the archive");
    PHYSFS_Stat st{};
    if (PHYSFS_stat(name.c_str(), &st) == 0 || st.filetype != PHYSFS_FILETYPE_REGULAR ||
        st.filesize != static_cast<PHYSFS_sint64>(contents.size()))
        fuzz::broken("a file read whole with another size than its listed one");
}

// A path element that PhysicsFS refuses wherever it stands in a path.
bool refused_element(const std::string &name) {
    return name.find_first_of(":\\") != std::string::npos;
}

// Every entry under `dir`: a name of one path element, found in the archive and read whole when
// it is a file, or refused by the file paths and never reached.
void walk(const std::string &dir, const std::string &source, int depth, int &budget) {
    char **list = PHYSFS_enumerateFiles(dir.c_str());
    if (list == nullptr)
        return;
    for (char **p = list; *p && budget > 0; ++p, --budget) {
        const std::string name = *p;
        if (name.find('/') != std::string::npos)
            fuzz::broken("a listed name that is not one path element");
        if (name.empty())
            continue; // an entry "a//b" lists an empty name under "a": no path names it
        const std::string path = dir.empty() ? name : dir + "/" + name;
        const char *real = PHYSFS_getRealDir(path.c_str());
        // "." and ".." are refused as a whole path and before a '/', not as a path's last
        // element: there they name the archive's own entry of that name (an entry
        // "a/./b.lua" lists "." under "a"), never the folder around the archive. Below such
        // an entry every path holds it before a '/', and is refused.
        if (name == "." || name == "..") {
            if (real != nullptr && source != real)
                fuzz::broken("a listed '.' or '..' reached a file outside the archive");
            PHYSFS_Stat st{};
            if (real != nullptr && PHYSFS_stat(path.c_str(), &st) != 0 &&
                st.filetype == PHYSFS_FILETYPE_REGULAR)
                read_from_archive(path, source);
            continue;
        }
        // An archive may list a name the file paths refuse ("c:x", "a\\b"): listed, it is
        // never reached.
        if (refused_element(name)) {
            if (real != nullptr || PHYSFS_exists(path.c_str()))
                fuzz::broken("a listed name with ':' or '\\' reached a file");
            continue;
        }
        if (real == nullptr || source != real)
            fuzz::broken("a listed entry that is not in the archive");
        PHYSFS_Stat st{};
        if (PHYSFS_stat(path.c_str(), &st) == 0)
            continue;
        if (st.filetype == PHYSFS_FILETYPE_DIRECTORY && depth < 16)
            walk(path, source, depth + 1, budget);
        else if (st.filetype == PHYSFS_FILETYPE_REGULAR)
            read_from_archive(path, source);
    }
    PHYSFS_freeList(list);
}

// The bundle holds what it held before the input: nothing was written beside the archive. The
// folder is listed through a stream kept for the process and rewound (which lists the folder as
// it is now): a stream opened for each input, with its buffer of 32 KiB, took a quarter of the
// target's time.
void bundle_untouched(const Bundle &b) {
    static DIR *const folder = opendir(b.folder.c_str());
    if (folder == nullptr)
        fuzz::broken("the bundle cannot be listed");
    rewinddir(folder);
    constexpr std::string_view kHeld[] = {"game.love", "lovegame", "outside.lua"};
    bool seen[std::size(kHeld)] = {};
    bool other = false;
    errno = 0;
    while (const dirent *entry = readdir(folder)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const auto *held = std::find(std::begin(kHeld), std::end(kHeld), name);
        if (held == std::end(kHeld) || seen[held - kHeld])
            other = true;
        else
            seen[held - kHeld] = true;
    }
    if (errno != 0 || other || !std::all_of(std::begin(seen), std::end(seen), std::identity()))
        fuzz::broken("the bundle changed while its game was read");
    if (PHYSFS_getWriteDir() != nullptr)
        fuzz::broken("a write folder set by reading the game");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const Bundle &b = bundle();
    b.archive->write(fuzz::as_text(data, size));
    const std::string &game = b.game;

    love::unmount_game_files();
    std::string error;
    const std::string source = love::mount_game_source(game, error);
    if (!source.empty()) {
        if (source != b.archive->path().string())
            fuzz::broken("a mounted source other than the archive");
        // What the boot reads first, then everything the archive lists.
        read_from_archive("conf.lua", source);
        read_from_archive("main.lua", source);
        int budget = 4096;
        walk("", source, 0, budget);
        for (const char *name : kEscapes) {
            std::string contents, why;
            if (love::read_game_file(name, contents, why) || PHYSFS_exists(name))
                fuzz::broken("a name with '..' reached a file");
        }
    }
    love::unmount_game_files();
    bundle_untouched(b);
    return 0;
}
