#include "platform/backend/remote_config.hpp"

#include "platform/core/file_sync.hpp"
#include "platform/network/network.hpp"

#include <cctype>
#include <chrono>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/core/log.hpp"
#include "platform/device/json_text.hpp"

namespace trel::platform {

namespace fs = std::filesystem;

namespace {

double unix_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

TemplateRemoteConfig::TemplateRemoteConfig(fs::path folder, fs::path templateFile, FetchMode mode,
                                           DeviceFacts facts, TaskQueue &queue, Clock clock)
    : folder_(std::move(folder)), template_(std::move(templateFile)), mode_(mode),
      facts_(std::move(facts)), queue_(queue), clock_(clock ? std::move(clock) : unix_now) {}

TemplateRemoteConfig::~TemplateRemoteConfig() {
    queue_.wait_idle();
}

void TemplateRemoteConfig::enable() {
    std::optional<Stored> active = load(folder_ / "active.json");
    std::optional<Stored> fetched = load(folder_ / "fetched.json");
    std::lock_guard lock(mutex_);
    enabled_ = true;
    if (active)
        active_ = std::move(*active);
    fetched_ = std::move(fetched);
}

void TemplateRemoteConfig::setConfigSettings(const RemoteConfigSettings &settings) {
    std::lock_guard lock(mutex_);
    settings_ = settings;
}

RemoteConfigSettings TemplateRemoteConfig::configSettings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

void TemplateRemoteConfig::fetch(FetchCompletion completion) {
    queue_.async([this, completion = std::move(completion)] { runFetch(completion); });
}

void TemplateRemoteConfig::runFetch(const FetchCompletion &completion) {
    double now = clock_();
    // Answers decided under the lock are given after it is released.
    std::optional<std::pair<RemoteConfigFetchStatus, std::string>> early;
    {
        std::lock_guard lock(mutex_);
        if (!enabled_)
            // Reported rather than left unanswered, so a sync never waits for ever.
            early.emplace(RemoteConfigFetchStatus::failure,
                          "The remote-configuration client is not configured.");
        else if (mode_ == FetchMode::fail)
            early.emplace(RemoteConfigFetchStatus::failure,
                          "The fetch failed (the device profile makes fetches fail).");
        else if (mode_ == FetchMode::throttle)
            early.emplace(RemoteConfigFetchStatus::throttled,
                          "The fetch was throttled (the device profile throttles fetches).");
        else if (fetched_ && now >= fetched_->time &&
                 now - fetched_->time < settings_.minimumFetchInterval)
            early.emplace(RemoteConfigFetchStatus::success, std::string());
        else if (!device_network_online())
            early.emplace(RemoteConfigFetchStatus::failure,
                          "The fetch failed: the device is offline.");
        else
            ++templateReads_;
    }
    if (early) {
        completion(early->first, early->second);
        return;
    }
    std::string why;
    std::optional<std::map<std::string, std::string>> values;
    nlohmann::json tmpl;
    std::string unread;
    bool missing = false;
    if (!read_json_file(template_, tmpl, &unread, false, &missing)) {
        // A syntax error says where: "the template <file>: line L, column C: ...".
        why = missing ? "the template " + template_.string() + " cannot be read"
                      : "the template " + unread;
    } else {
        std::lock_guard lock(mutex_);
        values = template_values(tmpl, facts_, unknownLogged_, why);
    }
    if (!values) {
        completion(RemoteConfigFetchStatus::failure, "The fetch failed: " + why + ".");
        return;
    }
    Stored stored;
    stored.time = now;
    stored.values.insert(values->begin(), values->end());
    bool kept;
    {
        std::lock_guard write(writeMutex_);
        kept = save(folder_ / "fetched.json", stored);
        std::lock_guard lock(mutex_);
        fetched_ = std::move(stored);
    }
    if (!kept)
        log_plain("Remote config: cannot keep the fetched values in %s", folder_.c_str());
    completion(RemoteConfigFetchStatus::success, {});
}

void TemplateRemoteConfig::activate(ActivateCompletion completion) {
    queue_.async([this, completion = std::move(completion)] { runActivate(completion); });
}

void TemplateRemoteConfig::runActivate(const ActivateCompletion &completion) {
    Stored next;
    std::optional<std::string> early;
    // Decided and kept as one step: activations one after the other, each over the latest.
    std::unique_lock write(writeMutex_);
    {
        std::lock_guard lock(mutex_);
        if (!enabled_)
            early = "Not configured.";
        else if (!fetched_)
            early = "Nothing was fetched.";
        else if (fetched_->time == active_.time)
            early = ""; // already active
        else
            next = *fetched_;
    }
    if (early) {
        write.unlock();
        if (completion)
            completion(false, *early);
        return;
    }
    bool kept = save(folder_ / "active.json", next);
    {
        std::lock_guard lock(mutex_);
        active_ = std::move(next);
    }
    write.unlock();
    if (!kept)
        log_plain("Remote config: cannot keep the activated values in %s", folder_.c_str());
    if (completion)
        completion(true, {});
}

std::optional<std::vector<std::string>> TemplateRemoteConfig::allKeys() const {
    std::lock_guard lock(mutex_);
    if (!enabled_)
        return std::nullopt;
    std::vector<std::string> keys;
    keys.reserve(active_.values.size());
    for (const auto &[key, value] : active_.values)
        keys.push_back(key);
    return keys;
}

std::string TemplateRemoteConfig::configValue(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = active_.values.find(key);
    return enabled_ && it != active_.values.end() ? it->second : std::string();
}

int TemplateRemoteConfig::templateReads() const {
    std::lock_guard lock(mutex_);
    return templateReads_;
}

std::optional<TemplateRemoteConfig::Stored> TemplateRemoteConfig::load(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    if (!j.is_object() || !j.contains("time") || !j["time"].is_number() || !j.contains("values") ||
        !j["values"].is_object()) {
        log_plain("Remote config: %s is not one of ours; ignored", file.c_str());
        return std::nullopt;
    }
    Stored stored;
    stored.time = j["time"].get<double>();
    for (const auto &[key, value] : j["values"].items())
        if (value.is_string())
            stored.values.emplace(key, value.get<std::string>());
    return stored;
}

bool TemplateRemoteConfig::save(const fs::path &file, const Stored &stored) const {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    nlohmann::json j = {{"time", stored.time}, {"values", nlohmann::json::object()}};
    for (const auto &[key, value] : stored.values)
        j["values"][key] = value;
    fs::path temp = file;
    temp += ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        out.flush();
        if (!out)
            return false;
    }
    // Synced before the rename, and the folder after it: a power cut leaves the old values
    // or the new ones, and once this returns true, the new ones.
    if (!sync_file(temp))
        return false;
    fs::rename(temp, file, ec);
    return !ec && sync_folder(file.parent_path());
}

} // namespace trel::platform
