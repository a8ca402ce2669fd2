// love.filesystem: the game's files (an archive or a folder, mounted through PhysicsFS) read
// as one tree with the save folder, which comes first and takes every write. The save folder
// is <device folder>/save/<identity>.
//
// PhysicsFS is process-wide; the host runs one script state at a time, so opening the module
// for a new state unmounts whatever the previous one had mounted.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <physfs.h>

#include "framework/archive_io.hpp"
#include "framework/game_files.hpp"
#include "framework/modules.hpp"
#include "platform/device/device.hpp"

namespace trel::love {

namespace fs = std::filesystem;

namespace {

struct Mounts {
    std::string source;   // the mounted game: archive or folder
    bool fused = false;   // the game came as an archive out of the bundle
    std::string identity; // name of the save folder
    std::string saveDir;  // its full path, mounted ahead of the game; empty until set
};

Mounts &mounts() {
    static Mounts *m = new Mounts();
    return *m;
}

const char *physfs_error() {
    return PHYSFS_getErrorByCode(PHYSFS_getLastErrorCode());
}

struct FileCloser {
    void operator()(PHYSFS_File *f) const { PHYSFS_close(f); }
};
using File = std::unique_ptr<PHYSFS_File, FileCloser>;

// Pushes nil and a message; the shape of every failure that is not a programming error.
int fail(lua_State *L, const std::string &what, const char *why) {
    lua_pushnil(L);
    std::string message = what + ": " + (why ? why : "unknown error");
    lua_pushlstring(L, message.data(), message.size());
    return 2;
}

// _mountGame(path, fused): mounts an archive, a folder, or the folder of a main.lua file.
// Returns the mounted source, or nil and a message.
int mount_game(lua_State *L) {
    std::string path = luaL_checkstring(L, 1);
    bool fused = lua_toboolean(L, 2);
    return guarded(L, [&] {
        std::string error;
        std::string source = mount_game_source(path, error);
        if (source.empty()) {
            lua_pushnil(L);
            lua_pushlstring(L, error.data(), error.size());
            return 2;
        }
        mounts().source = source;
        mounts().fused = fused;
        lua_pushstring(L, mounts().source.c_str());
        return 1;
    });
}

bool valid_identity(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// setIdentity(name): the save folder becomes <device folder>/save/<name>, created now.
int set_identity(lua_State *L) {
    size_t length = 0;
    const char *text = luaL_checklstring(L, 1, &length);
    if (!valid_identity(std::string_view(text, length)))
        return luaL_error(L, "invalid identity %s: it names one folder", text);
    std::string name(text, length);
    return guarded(L, [&] {
        fs::path dir = platform::device_folder() / "save" / name;
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec)
            return fail(L, "cannot create the save folder " + dir.string(), ec.message().c_str());
        Mounts &m = mounts();
        if (!m.saveDir.empty())
            PHYSFS_unmount(m.saveDir.c_str());
        m.saveDir.clear();
        if (!PHYSFS_setWriteDir(dir.c_str()))
            return fail(L, "cannot write to " + dir.string(), physfs_error());
        if (!PHYSFS_mount(dir.c_str(), nullptr, /*appendToPath=*/0))
            return fail(L, "cannot mount " + dir.string(), physfs_error());
        m.saveDir = dir.string();
        m.identity = name;
        lua_pushboolean(L, 1);
        return 1;
    });
}

int push_text(lua_State *L, const std::string &text) {
    if (text.empty())
        lua_pushnil(L);
    else
        lua_pushlstring(L, text.data(), text.size());
    return 1;
}

int get_identity(lua_State *L) {
    return push_text(L, mounts().identity);
}
int get_save_directory(lua_State *L) {
    return push_text(L, mounts().saveDir);
}
int get_source(lua_State *L) {
    return push_text(L, mounts().source);
}

int is_fused(lua_State *L) {
    lua_pushboolean(L, mounts().fused);
    return 1;
}

// read(name [, bytes]) -> contents, size | nil, message
int read(lua_State *L) {
    const char *name = luaL_checkstring(L, 1);
    lua_Integer limit = luaL_optinteger(L, 2, -1);
    return guarded(L, [&] {
        std::string contents, error;
        if (!read_game_file(name, contents, error)) {
            lua_pushnil(L);
            lua_pushlstring(L, error.data(), error.size());
            return 2;
        }
        if (limit >= 0 && static_cast<size_t>(limit) < contents.size())
            contents.resize(static_cast<size_t>(limit));
        lua_pushlstring(L, contents.data(), contents.size());
        lua_pushinteger(L, static_cast<lua_Integer>(contents.size()));
        return 2;
    });
}

int write_with(lua_State *L, PHYSFS_File *(*open)(const char *)) {
    const char *name = luaL_checkstring(L, 1);
    size_t length = 0;
    const char *data = luaL_checklstring(L, 2, &length);
    lua_Integer limit = luaL_optinteger(L, 3, static_cast<lua_Integer>(length));
    if (limit >= 0 && static_cast<size_t>(limit) < length)
        length = static_cast<size_t>(limit);
    if (mounts().saveDir.empty()) {
        lua_pushboolean(L, 0);
        lua_pushliteral(L, "no save folder: set an identity first");
        return 2;
    }
    PHYSFS_File *file = open(name);
    bool ok = file && PHYSFS_writeBytes(file, data, length) == static_cast<PHYSFS_sint64>(length);
    if (file && !PHYSFS_close(file)) // the close flushes: its failure is the write's
        ok = false;
    if (!ok) {
        std::string message = std::string("cannot write ") + name + ": " + physfs_error();
        lua_pushboolean(L, 0);
        lua_pushlstring(L, message.data(), message.size());
        return 2;
    }
    lua_pushboolean(L, 1);
    return 1;
}

// write(name, data [, size]) -> true | false, message
int write(lua_State *L) {
    return write_with(L, PHYSFS_openWrite);
}
// append(name, data [, size]) -> true | false, message
int append(lua_State *L) {
    return write_with(L, PHYSFS_openAppend);
}

int stat_is(lua_State *L, int want) {
    const char *name = luaL_checkstring(L, 1);
    PHYSFS_Stat st{};
    bool found = PHYSFS_stat(name, &st) != 0;
    lua_pushboolean(L, found && (want < 0 || st.filetype == want));
    return 1;
}

int exists(lua_State *L) {
    return stat_is(L, -1);
}
int is_file(lua_State *L) {
    return stat_is(L, PHYSFS_FILETYPE_REGULAR);
}
int is_directory(lua_State *L) {
    return stat_is(L, PHYSFS_FILETYPE_DIRECTORY);
}

// While one lives, the search path holds the game alone: code is only ever loaded from the game,
// since what the game saves is data.
class GameOnly {
  public:
    GameOnly() : saveDir_(mounts().saveDir) {
        if (!saveDir_.empty())
            PHYSFS_unmount(saveDir_.c_str());
    }
    ~GameOnly() {
        if (!saveDir_.empty())
            PHYSFS_mount(saveDir_.c_str(), nullptr, /*appendToPath=*/0);
    }
    GameOnly(const GameOnly &) = delete;
    GameOnly &operator=(const GameOnly &) = delete;

  private:
    std::string saveDir_;
};

// _isGameFile(name): whether the game itself has the file `name`.
int is_game_file(lua_State *L) {
    const char *name = luaL_checkstring(L, 1);
    PHYSFS_Stat st{};
    bool found;
    {
        GameOnly game;
        found = PHYSFS_stat(name, &st) != 0 && st.filetype == PHYSFS_FILETYPE_REGULAR;
    }
    lua_pushboolean(L, found);
    return 1;
}

// getDirectoryItems(dir) -> { names } from the save folder and the game, merged and sorted
int get_directory_items(lua_State *L) {
    const char *dir = luaL_checkstring(L, 1);
    lua_newtable(L);
    if (char **list = PHYSFS_enumerateFiles(dir)) {
        int i = 0;
        for (char **p = list; *p; ++p) {
            lua_pushstring(L, *p);
            lua_rawseti(L, -2, ++i);
        }
        PHYSFS_freeList(list);
    }
    return 1;
}

int create_directory(lua_State *L) {
    const char *name = luaL_checkstring(L, 1);
    lua_pushboolean(L, !mounts().saveDir.empty() && PHYSFS_mkdir(name) != 0);
    return 1;
}

int remove(lua_State *L) {
    const char *name = luaL_checkstring(L, 1);
    lua_pushboolean(L, !mounts().saveDir.empty() && PHYSFS_delete(name) != 0);
    return 1;
}

// load(name) -> chunk | nil, message; the chunk is named after the file for tracebacks.
int load_with(lua_State *L, bool game_only) {
    const char *name = luaL_checkstring(L, 1);
    return guarded(L, [&] {
        std::string contents, error;
        bool read;
        if (game_only) {
            GameOnly game;
            read = read_game_file(name, contents, error);
        } else {
            read = read_game_file(name, contents, error);
        }
        if (!read) {
            lua_pushnil(L);
            lua_pushlstring(L, error.data(), error.size());
            return 2;
        }
        std::string chunkname = std::string("@") + name;
        if (luaL_loadbuffer(L, contents.data(), contents.size(), chunkname.c_str()) != 0) {
            lua_pushnil(L);
            lua_insert(L, -2);
            return 2;
        }
        return 1;
    });
}

int load(lua_State *L) {
    return load_with(L, false);
}
// _loadGameFile(name): load(), from the game's own files only.
int load_game_file(lua_State *L) {
    return load_with(L, true);
}

// PhysicsFS's memory, each block refused past a bound no game's files come near. Its zip reader
// reserves what an entry lists before it reads the entry: for a symbolic link (which it resolves
// while it lists the link's folder, whether or not links are followed), the listed size and a
// little more, 4 GiB for an archive of 123 bytes. Refused, that is PhysicsFS's out-of-memory
// error for that entry.
void *bounded_malloc(PHYSFS_uint64 size) {
    return size > kMostPhysfsAllocates ? nullptr : std::malloc(static_cast<std::size_t>(size));
}
void *bounded_realloc(void *block, PHYSFS_uint64 size) {
    return size > kMostPhysfsAllocates ? nullptr
                                       : std::realloc(block, static_cast<std::size_t>(size));
}
void unbounded_free(void *block) {
    std::free(block);
}
const PHYSFS_Allocator kBoundedAllocator = {nullptr, nullptr, bounded_malloc, bounded_realloc,
                                            unbounded_free};

} // namespace

bool start_game_files(std::string &error) {
    if (PHYSFS_isInit())
        return true;
    if (!PHYSFS_setAllocator(&kBoundedAllocator)) {
        error = std::string("cannot start PhysicsFS: ") + physfs_error();
        return false;
    }
    if (!PHYSFS_init(nullptr)) {
        error = std::string("cannot start PhysicsFS: ") + physfs_error();
        return false;
    }
    // A game archive is a zip. PhysicsFS also reads the archives of a few old games (Descent's
    // HOG, Quake's PAK, Doom's WAD, ISO 9660 images...), which no game is shipped in, and its
    // HOG reader goes round forever over an entry whose size wraps its offset: a .love of 103
    // bytes starting "DHF" hung the boot. Only the zip reader is kept.
    std::vector<std::string> others;
    for (const PHYSFS_ArchiveInfo **info = PHYSFS_supportedArchiveTypes(); info && *info; ++info)
        if (std::string_view((*info)->extension) != "ZIP")
            others.emplace_back((*info)->extension);
    for (const std::string &extension : others)
        PHYSFS_deregisterArchiver(extension.c_str());
    return true;
}

void unmount_game_files() {
    std::vector<std::string> paths;
    if (char **list = PHYSFS_getSearchPath()) {
        for (char **p = list; *p; ++p)
            paths.emplace_back(*p);
        PHYSFS_freeList(list);
    }
    for (const std::string &p : paths)
        PHYSFS_unmount(p.c_str());
    PHYSFS_setWriteDir(nullptr);
    mounts() = Mounts{};
}

std::string mount_game_source(const std::string &path, std::string &error) {
    std::error_code ec;
    fs::path p(path);
    fs::file_status st = fs::status(p, ec);
    fs::path source;
    if (fs::is_directory(st))
        source = p;
    else if (fs::is_regular_file(st))
        source = p.filename() == "main.lua" ? p.parent_path() : p;
    else {
        error = "cannot open the game " + path + ": no such file or folder";
        return {};
    }
    source = fs::absolute(source.empty() ? fs::path(".") : source, ec).lexically_normal();
    if (!source.has_filename() && source.has_parent_path() && source != source.root_path())
        source = source.parent_path(); // "/games/x/" names "/games/x"
    bool mounted = false;
    if (fs::is_directory(source, ec)) {
        mounted = PHYSFS_mount(source.c_str(), nullptr, /*appendToPath=*/1) != 0;
    } else if (PHYSFS_Io *io = open_archive_io(source.c_str())) {
        mounted = PHYSFS_mountIo(io, source.c_str(), nullptr, /*appendToPath=*/1) != 0;
        if (!mounted)
            io->destroy(io); // a mount that fails leaves the reading to its caller
    }
    if (!mounted) {
        error = "cannot mount the game " + source.string() + ": " + physfs_error();
        return {};
    }
    return source.string();
}

bool read_game_file(const char *name, std::string &out, std::string &error) {
    File file(PHYSFS_openRead(name));
    if (!file) {
        error = std::string("cannot read ") + name + ": " + physfs_error();
        return false;
    }
    PHYSFS_sint64 length = PHYSFS_fileLength(file.get());
    if (length < 0) {
        error = std::string("cannot read ") + name + ": unknown length";
        return false;
    }
    // The text grows with the bytes read, never to the length first: an archive's entry may
    // claim gigabytes over a few bytes of data.
    out.clear();
    char chunk[64 * 1024];
    PHYSFS_sint64 got;
    while ((got = PHYSFS_readBytes(file.get(), chunk, sizeof chunk)) > 0)
        out.append(chunk, static_cast<size_t>(got));
    if (got < 0) {
        error = std::string("cannot read ") + name + ": " + physfs_error();
        return false;
    }
    if (static_cast<PHYSFS_sint64>(out.size()) != length) {
        error = std::string("cannot read ") + name + ": it holds " + std::to_string(out.size()) +
                " of the " + std::to_string(length) + " bytes its archive lists";
        return false;
    }
    return true;
}

void open_filesystem(lua_State *L) {
    std::string error;
    if (!start_game_files(error))
        luaL_error(L, "%s", error.c_str());
    unmount_game_files();
    const luaL_Reg fns[] = {{"_mountGame", mount_game},
                            {"setIdentity", set_identity},
                            {"getIdentity", get_identity},
                            {"getSaveDirectory", get_save_directory},
                            {"getSource", get_source},
                            {"isFused", is_fused},
                            {"read", read},
                            {"write", write},
                            {"append", append},
                            {"exists", exists},
                            {"_isGameFile", is_game_file},
                            {"_loadGameFile", load_game_file},
                            {"isFile", is_file},
                            {"isDirectory", is_directory},
                            {"getDirectoryItems", get_directory_items},
                            {"createDirectory", create_directory},
                            {"remove", remove},
                            {"load", load},
                            {nullptr, nullptr}};
    lua_newtable(L);
    set_functions(L, fns);
}

} // namespace trel::love
