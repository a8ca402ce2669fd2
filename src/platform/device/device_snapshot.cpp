#include "platform/device/device_snapshot.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <system_error>

#include "platform/device/device.hpp"
#include "platform/device/folder_copy.hpp"
#include "platform/device/folder_trust.hpp"
#include "platform/sqlite/backup.hpp"

namespace trel::platform {

namespace fs = std::filesystem;
using folder_copy::Entry;
using folder_copy::Kind;

namespace {

constexpr const char *kProfileName = "device.json";
constexpr const char *kControlLockName = "control.lock";
// How long a snapshot waits for the stores' writers to let go of their locks.
constexpr std::chrono::seconds kStorePatience{10};

fs::path absolute_normal(const fs::path &path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    return (ec ? path : absolute).lexically_normal();
}

// Whether `inner` is `outer` or inside it, as the paths say (links in them resolved).
bool within(const fs::path &inner, const fs::path &outer) {
    std::error_code ec;
    fs::path a = fs::weakly_canonical(absolute_normal(inner), ec);
    if (ec)
        a = absolute_normal(inner);
    fs::path b = fs::weakly_canonical(absolute_normal(outer), ec);
    if (ec)
        b = absolute_normal(outer);
    fs::path rel = a.lexically_relative(b);
    return !rel.empty() && *rel.begin() != "..";
}

bool is_folder(const fs::path &path) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(path, ec)) ||
           (fs::is_symlink(fs::symlink_status(path, ec)) && fs::is_directory(path, ec));
}

bool has_profile(const fs::path &folder) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(folder / kProfileName, ec));
}

bool is_empty_folder(const fs::path &path) {
    std::error_code ec;
    return fs::is_empty(path, ec) && !ec;
}

// Copies what `entries` of `from` name into the folder `to`, which exists. Stores go through the
// backup interface when `stores` (together, as one moment), else whole like any other file.
void copy_entries(const fs::path &from, const std::vector<Entry> &entries, const fs::path &to,
                  bool stores) {
    std::vector<sqlite::StoreCopy> copies;
    for (const Entry &e : entries) {
        switch (e.kind) {
        case Kind::Folder:
            folder_copy::make_folder(to / e.relative);
            break;
        case Kind::File:
            folder_copy::copy_whole(from / e.relative, to / e.relative);
            break;
        case Kind::Store:
            if (stores)
                copies.push_back({from / e.relative, to / e.relative});
            else
                folder_copy::copy_whole(from / e.relative, to / e.relative);
            break;
        case Kind::Link:
            folder_copy::copy_link(from / e.relative, to / e.relative);
            break;
        case Kind::Left:
            break;
        }
    }
    std::string why;
    if (!copies.empty() && !sqlite::copy_stores_together(copies, kStorePatience, &why))
        throw DeviceFolderError("cannot copy a store: " + why);
}

nlohmann::json summary(const std::vector<Entry> &entries) {
    nlohmann::json stores = nlohmann::json::array(), left = nlohmann::json::array();
    int files = 0, links = 0;
    for (const Entry &e : entries) {
        if (e.kind == Kind::Store)
            stores.push_back(e.relative.string());
        else if (e.kind == Kind::Left)
            left.push_back(e.relative.string());
        files += e.kind == Kind::File;
        links += e.kind == Kind::Link;
    }
    return {{"stores", stores}, {"files", files}, {"links", links}, {"left_out", left}};
}

// The names in `folder`, read before any of them is changed.
std::vector<fs::path> names_in(const fs::path &folder) {
    std::error_code ec;
    std::vector<fs::path> names;
    for (const auto &entry : fs::directory_iterator(folder, ec))
        names.push_back(entry.path().filename());
    if (ec)
        throw DeviceFolderError("cannot read " + folder.string() + ": " + ec.message());
    return names;
}

// Removes `path` and what it holds; a failure is one line.
void remove_entry(const fs::path &path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec)
        throw DeviceFolderError("cannot remove " + path.string() + ": " + ec.message());
}

// Holds the folder's control lock, and checks that no trel holds a lock in it, for a change
// that needs the folder to itself.
folder_copy::HeldLock take_folder(const fs::path &device) {
    if (std::optional<std::string> busy = device_folder_in_use(device))
        throw DeviceFolderError(*busy);
    folder_copy::HeldLock lock;
    std::string holder;
    if (!lock.take(device / kControlLockName, true, &holder))
        throw DeviceFolderError("a trel started for the device folder " + device.string() +
                                (holder.empty() ? "" : " (process " + holder + ")") +
                                ": end it first");
    return lock;
}

void check_device(const fs::path &device) {
    if (!is_folder(device))
        throw DeviceFolderError(device.string() + ": no such device folder");
    if (std::optional<std::string> why = device_folder_distrust(device))
        throw DeviceFolderError(*why);
}

// A restored device trusts what the snapshot holds: it must be as much the user's own as a
// device folder is, so that nobody else can change it under the restore.
void check_snapshot_owner(const fs::path &snapshot) {
    struct stat st {};
    if (::stat(snapshot.c_str(), &st) != 0)
        return;
    if (st.st_uid != ::geteuid())
        throw DeviceFolderError(snapshot.string() + " belongs to another user (uid " +
                                std::to_string(st.st_uid) +
                                "): a snapshot is restored only from a folder of your own");
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        throw DeviceFolderError(snapshot.string() + " can be written by other users (mode " + mode +
                                "): chmod go-w " + snapshot.string() + " first");
    }
}

} // namespace

std::optional<std::string> device_folder_in_use(const fs::path &device) {
    auto in_use = [&](const std::string &holder) {
        return "a trel runs for the device folder " + device.string() +
               (holder.empty() ? "" : " (process " + holder + ")") + ": end it first";
    };
    if (!is_folder(device))
        return std::nullopt;
    std::string holder;
    if (!folder_copy::HeldLock().take(device / kControlLockName, false, &holder))
        return in_use(holder);
    for (const Entry &e : folder_copy::entries_of(device)) {
        const std::string name = e.relative.filename().string();
        if (e.kind == Kind::Left && e.relative != kControlLockName &&
            (name == "lock" || name.ends_with(".lock")) &&
            !folder_copy::HeldLock().take(device / e.relative, false, nullptr))
            return in_use("");
    }
    return std::nullopt;
}

nlohmann::json snapshot_device_folder(const fs::path &device, const fs::path &target) {
    check_device(device);
    if (!has_profile(device))
        throw DeviceFolderError(device.string() + " is not a device folder: it has no " +
                                kProfileName);
    if (within(target, device))
        throw DeviceFolderError(target.string() + " is inside the device folder " +
                                device.string() + ": a snapshot goes outside it");
    std::error_code ec;
    const bool exists = fs::exists(fs::symlink_status(target, ec));
    if (exists && !is_folder(target))
        throw DeviceFolderError(target.string() + " exists and is not a folder");
    if (exists && !is_empty_folder(target))
        throw DeviceFolderError(target.string() +
                                " exists and is not empty: a snapshot goes into a new or empty "
                                "folder");

    const std::vector<Entry> entries = folder_copy::entries_of(device);
    const fs::path whole = absolute_normal(target);
    const fs::path parent = whole.parent_path();
    fs::create_directories(parent, ec);
    if (ec)
        throw DeviceFolderError("cannot make " + parent.string() + ": " + ec.message());
    // Made beside the target and renamed into place, so that a failure leaves nothing.
    const fs::path stage =
        folder_copy::fresh_name(parent, "." + whole.filename().string() + ".partial");
    try {
        folder_copy::make_folder(stage);
        copy_entries(device, entries, stage, true);
        fs::rename(stage, whole, ec);
        if (ec)
            throw DeviceFolderError("cannot put the snapshot at " + target.string() + ": " +
                                    ec.message());
    } catch (...) {
        fs::remove_all(stage, ec);
        throw;
    }
    nlohmann::json out = summary(entries);
    out["snapshot"] = whole.string();
    return out;
}

nlohmann::json restore_device_folder(const fs::path &device, const fs::path &snapshot) {
    if (!is_folder(snapshot))
        throw DeviceFolderError(snapshot.string() + ": no such snapshot folder");
    check_snapshot_owner(snapshot);
    if (!has_profile(snapshot))
        throw DeviceFolderError(snapshot.string() + " is not a snapshot: it has no " +
                                kProfileName);
    if (within(snapshot, device) || within(device, snapshot))
        throw DeviceFolderError(snapshot.string() + " and the device folder " + device.string() +
                                " are one inside the other: a snapshot is restored from outside");
    const std::vector<Entry> entries = folder_copy::entries_of(snapshot);
    for (const Entry &e : entries)
        if (e.kind == Kind::Left)
            throw DeviceFolderError(snapshot.string() +
                                    " is not a snapshot: " + e.relative.string() + " is " + e.why +
                                    ", which a snapshot never holds");
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(device, ec))) {
        fs::create_directories(device.parent_path().empty() ? "." : device.parent_path(), ec);
        folder_copy::make_folder(device);
    }
    check_device(device);
    folder_copy::HeldLock lock = take_folder(device);

    // The snapshot's copy is made inside the folder first; only then does what was there go.
    const fs::path stage = folder_copy::fresh_name(device, ".restore");
    try {
        folder_copy::make_folder(stage);
        copy_entries(snapshot, entries, stage, false);
    } catch (...) {
        fs::remove_all(stage, ec);
        throw;
    }
    for (const fs::path &name : names_in(device))
        if (device / name != stage && name != kControlLockName)
            remove_entry(device / name);
    for (const fs::path &name : names_in(stage)) {
        fs::rename(stage / name, device / name, ec);
        if (ec)
            throw DeviceFolderError("cannot restore " + name.string() + ": " + ec.message());
    }
    remove_entry(stage);
    nlohmann::json out = summary(entries);
    out.erase("left_out");
    out["folder"] = device.string();
    out["restored"] = absolute_normal(snapshot).string();
    return out;
}

nlohmann::json reset_device_folder(const fs::path &device) {
    check_device(device);
    folder_copy::HeldLock lock = take_folder(device);

    // What the profile names inside the folder stays with it.
    std::set<fs::path> kept = {kProfileName};
    const fs::path root = absolute_normal(device);
    const DeviceProfile profile(device);
    std::vector<const nlohmann::json *> values = {&profile.json()};
    while (!values.empty()) {
        const nlohmann::json *value = values.back();
        values.pop_back();
        if (value->is_structured()) {
            for (const nlohmann::json &inner : *value)
                values.push_back(&inner);
            continue;
        }
        if (!value->is_string() || value->get_ref<const std::string &>().empty())
            continue;
        fs::path named(value->get_ref<const std::string &>());
        fs::path rel = (named.is_absolute() ? named : root / named).lexically_normal();
        rel = rel.lexically_relative(root);
        std::error_code ec;
        if (!rel.empty() && *rel.begin() != ".." && rel != "." &&
            fs::is_regular_file(fs::symlink_status(root / rel, ec)))
            kept.insert(rel);
    }
    // Folders on the way to a kept file stay too.
    std::set<fs::path> ways;
    for (const fs::path &k : kept)
        for (fs::path p = k.parent_path(); !p.empty(); p = p.parent_path())
            ways.insert(p);

    int removed = 0;
    std::vector<fs::path> folders = {fs::path()};
    while (!folders.empty()) {
        fs::path rel = folders.back();
        folders.pop_back();
        std::error_code ec;
        for (const fs::path &name : names_in(root / rel)) {
            const fs::path path = rel / name;
            if (kept.count(path) || (rel.empty() && name == kControlLockName))
                continue;
            if (ways.count(path) && fs::is_directory(fs::symlink_status(root / path, ec))) {
                folders.push_back(path);
                continue;
            }
            remove_entry(root / path);
            ++removed;
        }
    }
    nlohmann::json keptList = nlohmann::json::array();
    for (const fs::path &k : kept)
        if (fs::exists(root / k))
            keptList.push_back(k.string());
    return {{"folder", device.string()}, {"kept", keptList}, {"removed", removed}};
}

} // namespace trel::platform
