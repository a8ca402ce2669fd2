/*
 * Builds the JSON summary of a crash folder from the report files alone. For each of unsent/ and
 * sent/ the files are sorted newest first, then parsed one by one until enough summaries exist.
 * Fields are checked for type as they are used, since a report may be older or damaged, and long
 * lists are cut. The reporter's own describe wraps the same function in its lock.
 */
#include "platform/backend/crash_reporter.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/backend/crash_symbols.hpp"
#include "platform/device/json_text.hpp"

// What device control shows of the reports: the newest of each folder, summed up.
namespace trel::platform {

namespace fs = std::filesystem;

namespace {

// Bounds the native frames and, separately, the script frames of one report.
constexpr std::size_t kMostFrames = 128;

// The native frames, named; an earlier report's raw addresses as they are.
nlohmann::json frames_of(const nlohmann::json &report, const nlohmann::json &backtrace) {
    // The default is null, so a report without "frames" fails the array test and takes the path
    // for bare addresses.
    nlohmann::json frames = report.value("frames", nlohmann::json());
    if (frames.is_array()) {
        // Cut before symbolizing, so that no work goes into frames that would not be shown.
        if (frames.size() > kMostFrames)
            frames.erase(frames.begin() + kMostFrames, frames.end());
        return symbolize_crash_frames(frames);
    }
    nlohmann::json out = nlohmann::json::array();
    for (const nlohmann::json &address : backtrace) {
        if (out.size() == kMostFrames)
            break;
        // Has the keys a named frame is read by, set to null, with "why" telling the reader the
        // cause. An address that is not text becomes null too.
        out.push_back({{"address", address.is_string() ? address : nlohmann::json()},
                       {"module", nullptr},
                       {"function", nullptr},
                       {"file", nullptr},
                       {"line", nullptr},
                       {"why", "an earlier report: the address alone, without its module"}});
    }
    return out;
}

// The script's call stack as the crash recorded it, each frame's fields checked; its "why"
// when it had none.
nlohmann::json script_traceback_of(const nlohmann::json &report) {
    const nlohmann::json given = report.value("script_traceback", nlohmann::json());
    if (!given.is_object())
        return {{"why", "an earlier report: no script traceback was recorded"}};
    if (given.contains("frames") && given["frames"].is_array()) {
        nlohmann::json frames = nlohmann::json::array();
        for (const nlohmann::json &f : given["frames"]) {
            // An entry that is no object is skipped without using up one of the 128 places; once
            // they are full, the rest are passed over.
            if (!f.is_object() || frames.size() == kMostFrames)
                continue;
            auto text = [&](const char *key) {
                return f.contains(key) && f[key].is_string() ? f[key] : nlohmann::json("");
            };
            frames.push_back(
                {{"source", text("source")},
                 {"line", f.contains("line") && f["line"].is_number_integer() ? f["line"]
                                                                              : nlohmann::json(-1)},
                 {"function", text("function")},
                 {"what", text("what")}});
        }
        return {{"frames", frames}};
    }
    return {{"why", given.contains("why") && given["why"].is_string()
                        ? given["why"]
                        : nlohmann::json("no script traceback was recorded")}};
}

// A report as device control shows it; nothing for a file that is not a whole report.
std::optional<nlohmann::json> report_summary(const fs::path &file) {
    // The log lines and the bytes of the reason that are shown. Both keep an answer readable when
    // a script floods the log or raises with a huge text.
    constexpr std::size_t kLogShown = 40, kReasonShown = 2000;
    nlohmann::json report;
    if (!read_json_file(file, report, nullptr) || !report.is_object())
        return std::nullopt;
    nlohmann::json exception = report.value("exception", nlohmann::json::object());
    std::string reason =
        exception.is_object() && exception.contains("reason") && exception["reason"].is_string()
            ? exception["reason"].get<std::string>()
            : "";
    // The default covers only a missing key; a "log" of another type is replaced by an empty list
    // in the next step.
    nlohmann::json log = report.value("log", nlohmann::json::array());
    if (!log.is_array())
        log = nlohmann::json::array();
    nlohmann::json last = nlohmann::json::array();
    // Starts so that the last 40 remain: with 100 lines it begins at index 60, with 25 at 0. The
    // comparison comes first because the subtraction is unsigned and would wrap.
    for (std::size_t i = log.size() > kLogShown ? log.size() - kLogShown : 0; i < log.size(); ++i)
        last.push_back(log[i]);
    nlohmann::json backtrace = report.value("backtrace", nlohmann::json::array());
    if (!backtrace.is_array())
        backtrace = nlohmann::json::array();
    // "log_lines" and "backtrace" are the full counts from the report, so they can exceed the
    // lists shown beside them.
    return nlohmann::json{
        {"file", file.filename().string()},
        {"time", report.value("time", nlohmann::json())},
        {"exception",
         {{"name", exception.is_object() ? exception.value("name", nlohmann::json()) : nullptr},
          {"reason",
           reason.size() > kReasonShown ? reason.substr(0, kReasonShown) + "..." : reason}}},
        {"signal", report.value("signal", nlohmann::json())},
        {"thread", report.value("thread", nlohmann::json())},
        {"log", last},
        {"log_lines", log.size()},
        {"backtrace", backtrace.size()},
        {"frames", frames_of(report, backtrace)},
        {"script_traceback", script_traceback_of(report)}};
}

// `count` is the number of .json files found, taken before any is parsed. It can exceed the list's
// length, through `most` or through files that are not whole reports.
nlohmann::json reports_in(const fs::path &folder, std::size_t most, std::size_t &count) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const fs::directory_entry &entry : fs::directory_iterator(folder, ec))
        if (entry.path().extension() == ".json")
            files.push_back(entry.path());
    count = files.size();
    // crash-<seconds>-<pid>.json: newest first by time, then by name.
    auto seconds = [](const fs::path &p) {
        std::string name = p.filename().string();
        long long s = 0;
        // Parsing starts after the six characters of "crash-" and stops at the first non-digit:
        // crash-1700000000-42.json gives 1700000000. Other names keep 0 and sort last.
        if (name.starts_with("crash-"))
            std::from_chars(name.data() + 6, name.data() + name.size(), s);
        return s;
    };
    // Times are compared as numbers, because as text 999 would come after 1000. Equal times fall
    // back to the name, descending, so the order is the same on each call.
    std::sort(files.begin(), files.end(), [&](const fs::path &a, const fs::path &b) {
        long long sa = seconds(a), sb = seconds(b);
        return sa != sb ? sa > sb : a.filename() > b.filename();
    });
    nlohmann::json out = nlohmann::json::array();
    for (const fs::path &file : files) {
        // Counts summaries, not files: an unreadable report is passed over and the next older one
        // takes its place.
        if (out.size() >= most)
            break;
        if (std::optional<nlohmann::json> summary = report_summary(file))
            out.push_back(std::move(*summary));
    }
    return out;
}

} // namespace

// Works on a folder that does not exist: collection reads as on, both lists are empty and both
// counts are 0. It takes no lock.
nlohmann::json describe_crash_folder(const fs::path &folder, std::size_t most,
                                     const nlohmann::json &configured) {
    std::size_t unsentCount = 0, sentCount = 0;
    nlohmann::json out = {{"configured", configured}, {"collection", crash_collection_in(folder)}};
    out["unsent"] = reports_in(folder / "unsent", most, unsentCount);
    out["sent"] = reports_in(folder / "sent", most, sentCount);
    out["unsent_count"] = unsentCount;
    out["sent_count"] = sentCount;
    return out;
}

nlohmann::json SandboxCrashReporter::describe(std::size_t most) const {
    // sendUnsentReports moves files under the same mutex, so a report cannot change folders
    // between the two listings. "collection" here is the kept flag, even while the reporter is not
    // enabled.
    std::lock_guard lock(mutex_);
    return describe_crash_folder(folder_, most, nlohmann::json(enabled_.load()));
}

} // namespace trel::platform
