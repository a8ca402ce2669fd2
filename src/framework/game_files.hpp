// The game's files as love.filesystem reads them, without a script state: the mount and the
// reading under the module's functions.
#pragma once

#include <cstdint>
#include <string>

namespace trel::love {

// The largest block of memory PhysicsFS is given at once; it fails what needs more as out of
// memory. It takes small blocks: for a zip of 65,535 entries in one folder, the largest is that
// folder's list, 512 KiB.
inline constexpr std::uint64_t kMostPhysfsAllocates = std::uint64_t{64} << 20;

// Starts PhysicsFS unless it runs, with its memory bounded as above. False, with `error` set,
// when it cannot start.
bool start_game_files(std::string &error);

// Unmounts everything, forgets the save folder and the write folder.
void unmount_game_files();

// Mounts the game `path` names (an archive, a folder, or the folder of a main.lua file) at the
// end of the search path. Returns the mounted source's absolute path, or empty with `error`
// set.
std::string mount_game_source(const std::string &path, std::string &error);

// The whole file `name` as the search path has it, or false with `error` set.
bool read_game_file(const char *name, std::string &out, std::string &error);

} // namespace trel::love
