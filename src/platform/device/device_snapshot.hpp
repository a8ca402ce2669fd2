// A device folder's snapshots: a consistent copy of the whole folder, written into a folder of
// its own, and the folder put back from one, or made new with its profile kept.
//
// A snapshot is a plain copy of a device folder that a person can read: the same folders and
// files, each SQLite store one file alone (copied through SQLite's backup interface with every
// store's write lock held at once, so no row is left in a -wal file and the stores show one
// moment), the other files copied whole, symbolic links as links; the control socket, the
// locks and SQLite's -wal, -shm and -journal files left out. Folders are made 0700, files 0600.
// A folder is taken for a snapshot when it holds a device.json and none of what a snapshot
// leaves out; seeding a new device folder is copying one.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace trel::platform {

// Thrown with one line a person reads when a snapshot, a restore or a reset is refused or
// fails; nothing was changed.
struct DeviceFolderError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Writes a snapshot of `device` into `target`, a folder that is missing (it is made, with its
// missing parents) or empty, outside the device folder. The copy is made beside the target and
// renamed into place at the end, so that a failure leaves nothing. Safe while a trel uses the
// folder: trel's own call runs on its main queue, between frames. Returns {"snapshot", "stores":
// [relative paths], "files", "links", "left_out": [relative paths]}.
nlohmann::json snapshot_device_folder(const std::filesystem::path &device,
                                      const std::filesystem::path &target);

// Replaces everything in `device` (made when missing) with what the snapshot `snapshot` holds.
// Refused while a trel runs for the folder. Returns {"folder", "restored", "stores", "files",
// "links"}.
nlohmann::json restore_device_folder(const std::filesystem::path &device,
                                     const std::filesystem::path &snapshot);

// Makes `device` as new: everything in it goes but its profile, device.json, and the files the
// profile names inside the folder (a catalogue, a CA file, a template). Refused while a trel
// runs for the folder. Returns {"folder", "kept": [relative paths], "removed": N}.
nlohmann::json reset_device_folder(const std::filesystem::path &device);

// The line saying that a trel runs for `device` (one holds its control lock or a store's lock
// in it), or nothing.
std::optional<std::string> device_folder_in_use(const std::filesystem::path &device);

} // namespace trel::platform
