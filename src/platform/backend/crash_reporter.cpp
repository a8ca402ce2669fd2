/*
 * Keeps the crash reporter's state between launches and moves reports through its folders. The log
 * lines go both to a bounded ring here and to the crash writer's own copy, and at a later launch
 * sendUnsentReports clears torn files and renames whole reports from unsent/ to sent/. One mutex
 * guards the ring and the folder work, while `enabled_` is atomic and tested before it is taken.
 */
#include "platform/backend/crash_reporter.hpp"

#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/backend/crash_writer.hpp"
#include "platform/core/file_sync.hpp"
#include "platform/core/log.hpp"
#include "platform/device/json_text.hpp"
#include "platform/events/events.hpp"

namespace trel::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char *kSettings = "settings.json";
constexpr const char *kFlag = "collection_enabled";

} // namespace

SandboxCrashReporter::SandboxCrashReporter(fs::path folder) : folder_(std::move(folder)) {}

void SandboxCrashReporter::enable() {
    enabled_.store(true);
    // Crashes write into the same folder that sendUnsentReports empties.
    install_crash_handlers(folder_ / "unsent");
}

void SandboxCrashReporter::enableWithoutHandlers() {
    enabled_.store(true);
}

bool crash_collection_in(const fs::path &folder) {
    // The real client collects unless told otherwise.
    nlohmann::json settings;
    if (!read_json_file(folder / kSettings, settings, nullptr))
        return true;
    // Only a boolean under the key counts; a missing or damaged file, or a value such as "false"
    // in quotes, leaves collection on.
    if (settings.is_object() && settings.contains(kFlag) && settings[kFlag].is_boolean())
        return settings[kFlag].get<bool>();
    return true;
}

// Takes no lock itself: the caller holds mutex_.
bool SandboxCrashReporter::readFlag() const {
    return crash_collection_in(folder_);
}

bool SandboxCrashReporter::isCrashlyticsCollectionEnabled() const {
    if (!enabled_.load())
        return false;
    std::lock_guard lock(mutex_);
    return readFlag();
}

void SandboxCrashReporter::setCrashlyticsCollectionEnabled(bool enabled) {
    if (!enabled_.load())
        return;
    std::lock_guard lock(mutex_);
    std::string why;
    // A failed write is logged and not returned, so the caller cannot tell from this call whether
    // the choice was kept.
    if (!write_file_durably(folder_ / kSettings, nlohmann::json{{kFlag, enabled}}.dump() + '\n',
                            &why))
        log_plain("Crash reporter: cannot keep the collection flag: %s", why.c_str());
}

void SandboxCrashReporter::removeTornReports() {
    std::lock_guard lock(mutex_);
    std::error_code ec;
    // With an error code given, a missing folder yields an empty loop instead of an exception.
    for (const fs::directory_entry &entry : fs::directory_iterator(folder_ / "unsent", ec)) {
        if (!torn_by_a_dead_writer(entry.path()))
            continue;
        std::error_code removed;
        if (fs::remove(entry.path(), removed))
            log_plain("Crash reporter: removed %s, left half-written by a crash",
                      entry.path().filename().c_str());
    }
}

void SandboxCrashReporter::sendUnsentReports() {
    if (!enabled_.load())
        return;
    // Comes before the flag is looked at, so torn files go even while collection is off. This call
    // and the next each take mutex_, which is not recursive, so both must finish before the lock
    // below.
    removeTornReports();
    if (!isCrashlyticsCollectionEnabled())
        return;
    std::lock_guard lock(mutex_);
    std::error_code ec;
    fs::path unsent = folder_ / "unsent", sent = folder_ / "sent";
    if (!fs::is_directory(unsent, ec))
        return;
    fs::create_directories(sent, ec);
    std::vector<std::string> moved;
    for (const fs::directory_entry &entry : fs::directory_iterator(unsent, ec)) {
        if (entry.path().extension() != ".json")
            continue; // a report still being written has another name
        std::error_code renamed;
        // A report that cannot be renamed stays in unsent/ for a later call, and the others still
        // move.
        fs::rename(entry.path(), sent / entry.path().filename(), renamed);
        if (renamed)
            log_plain("Crash reporter: cannot send %s: %s", entry.path().c_str(),
                      renamed.message().c_str());
        else
            moved.push_back(entry.path().filename().string());
    }
    if (moved.empty())
        return;
    // Sent once the moves outlive a power cut: sent/ is synced first, so that a cut before
    // unsent/ is synced leaves a report in both folders, never in neither.
    sync_folder(sent);
    sync_folder(unsent);
    // Logged and published only after both syncs, and only for the reports that really moved.
    for (const std::string &name : moved) {
        log_plain("Crash reporter: sent %s", name.c_str());
        events::publish("backend", "backend", [&] {
            return nlohmann::json{{"event", "crash-sent"}, {"file", name}};
        });
    }
}

void SandboxCrashReporter::log(std::string_view line) {
    if (!enabled_.load())
        return;
    std::lock_guard lock(mutex_);
    // A longer line keeps its first 65,535 bytes. One line alone thus fits the bound, and the
    // trimming below never removes the line just added.
    std::string text(line.substr(0, kLogRingBytes - 1));
    // The crash-time copy: the same line as one record of the writer's byte ring.
    append_crash_log_line(text);
    // Counted before the move, which leaves `text` unspecified.
    ringBytes_ += text.size();
    ring_.push_back(std::move(text));
    // Oldest lines go first: 65,000 bytes held plus a line of 1,000 make 66,000, over 65,536, so
    // lines leave the front until the sum fits.
    while (ringBytes_ > kLogRingBytes) {
        ringBytes_ -= ring_.front().size();
        ring_.pop_front();
    }
}

// Returns a copy, so the caller can walk it while other threads go on logging.
std::deque<std::string> SandboxCrashReporter::logLines() const {
    std::lock_guard lock(mutex_);
    return ring_;
}

} // namespace trel::platform
