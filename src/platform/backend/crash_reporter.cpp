#include "platform/backend/crash_reporter.hpp"

#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/core/log.hpp"

namespace trel::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char *kSettings = "settings.json";
constexpr const char *kFlag = "collection_enabled";

} // namespace

SandboxCrashReporter::SandboxCrashReporter(fs::path folder) : folder_(std::move(folder)) {}

void SandboxCrashReporter::enable() {
    enabled_.store(true);
}

bool SandboxCrashReporter::readFlag() const {
    std::ifstream in(folder_ / kSettings);
    if (!in)
        return true; // the real client collects unless told otherwise
    nlohmann::json settings = nlohmann::json::parse(in, nullptr, false);
    if (settings.is_object() && settings.contains(kFlag) && settings[kFlag].is_boolean())
        return settings[kFlag].get<bool>();
    return true;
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
    std::error_code ec;
    fs::create_directories(folder_, ec);
    fs::path temp = folder_ / (std::string(kSettings) + ".tmp");
    {
        std::ofstream out(temp, std::ios::trunc);
        out << nlohmann::json{{kFlag, enabled}}.dump() << '\n';
        if (!out) {
            log_plain("Crash reporter: cannot write %s", temp.c_str());
            return;
        }
    }
    fs::rename(temp, folder_ / kSettings, ec);
    if (ec)
        log_plain("Crash reporter: cannot keep the collection flag: %s", ec.message().c_str());
}

void SandboxCrashReporter::sendUnsentReports() {
    if (!enabled_.load() || !isCrashlyticsCollectionEnabled())
        return;
    std::lock_guard lock(mutex_);
    std::error_code ec;
    fs::path unsent = folder_ / "unsent", sent = folder_ / "sent";
    if (!fs::is_directory(unsent, ec))
        return;
    fs::create_directories(sent, ec);
    for (const fs::directory_entry &entry : fs::directory_iterator(unsent, ec)) {
        if (entry.path().extension() != ".json")
            continue; // a report still being written has another name
        fs::rename(entry.path(), sent / entry.path().filename(), ec);
        if (ec)
            log_plain("Crash reporter: cannot send %s: %s", entry.path().c_str(),
                      ec.message().c_str());
        else
            log_plain("Crash reporter: sent %s", entry.path().filename().c_str());
    }
}

void SandboxCrashReporter::log(std::string_view line) {
    if (!enabled_.load())
        return;
    std::lock_guard lock(mutex_);
    std::string text(line.substr(0, kLogRingBytes));
    ringBytes_ += text.size();
    ring_.push_back(std::move(text));
    while (ringBytes_ > kLogRingBytes) {
        ringBytes_ -= ring_.front().size();
        ring_.pop_front();
    }
}

std::deque<std::string> SandboxCrashReporter::logLines() const {
    std::lock_guard lock(mutex_);
    return ring_;
}

} // namespace trel::platform
