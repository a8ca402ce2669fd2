// Remote configuration on the sandbox, from the template JSON that the backend's console
// exports:
//
//   {"conditions": [{"name": "german", "expression": "device.language in ['de']"}],
//    "parameters": {"greeting": {"defaultValue": {"value": "hello"},
//                                "conditionalValues": {"german": {"value": "hallo"}}}},
//    "parameterGroups": {"shop": {"parameters": {"price": {"defaultValue": {"value": "5"}}}}}}
//
// What the template gives this device: remote_config_conditions.hpp.
//
// State in its folder (<device>/backend/remote_config/): fetched.json (the last fetch's
// values and time, and the condition that chose each value) and active.json (the activated
// values, kept across launches).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/backend/backend.hpp"
#include "platform/backend/remote_config_conditions.hpp"
#include "platform/core/dispatch.hpp"

namespace trel::platform {

// How the device's backend answers fetches ("remote_config.fetch" in the profile).
enum class FetchMode { normal, fail, throttle };

class TemplateRemoteConfig final : public RemoteConfigClient {
  public:
    using Clock = std::function<double()>; // seconds since 1970

    TemplateRemoteConfig(std::filesystem::path folder, std::filesystem::path templateFile,
                         FetchMode mode, DeviceFacts facts, TaskQueue &queue,
                         Clock clock = nullptr);
    ~TemplateRemoteConfig() override;

    // Configures the client: the activated values of earlier launches come back.
    void enable();

    void setConfigSettings(const RemoteConfigSettings &settings) override;
    RemoteConfigSettings configSettings() const override;
    // Within the minimum fetch interval of the last successful fetch, serves that fetch again
    // without reading the template.
    void fetch(FetchCompletion completion) override;
    void activate(ActivateCompletion completion) override;
    std::optional<std::vector<std::string>> allKeys() const override;
    std::string configValue(std::string_view key) const override;

    // How many times the template was read (a fetch within the interval reads nothing).
    int templateReads() const;

    // For device control: {"configured", "fetch_mode", "minimum_fetch_interval", "template":
    // {"file", "error"?, "conditions": [{"name", "expression", "holds", "understood"}],
    // "parameters": [{"key", "group", "default", "conditional": {condition: value}}]},
    // "fetched" and "active": {"time", "values", "conditions": {key: the condition that chose
    // its value}} or null}. Reads the template file; changes nothing.
    nlohmann::json describe() const;

  private:
    struct Stored {
        double time = 0; // of the fetch
        std::map<std::string, std::string, std::less<>> values;
        std::map<std::string, std::string> conditions; // key -> the condition that chose it
    };
    void runFetch(const FetchCompletion &completion);
    void runActivate(const ActivateCompletion &completion);
    static std::optional<Stored> load(const std::filesystem::path &file);
    // Replaces `file` durably; false, with `why`, when it cannot.
    bool save(const std::filesystem::path &file, const Stored &stored, std::string &why) const;

    std::filesystem::path folder_, template_;
    FetchMode mode_;
    DeviceFacts facts_;
    TaskQueue &queue_;
    Clock clock_;

    // Held while a fetch or an activation writes its file and then takes the values: fetches
    // and activations run at once on a concurrent queue, and share each file's temporary name.
    // Taken before mutex_.
    std::mutex writeMutex_;
    mutable std::mutex mutex_;
    bool enabled_ = false;
    RemoteConfigSettings settings_;
    std::optional<Stored> fetched_;
    Stored active_;
    std::set<std::string> unknownLogged_;
    int templateReads_ = 0;
};

} // namespace trel::platform
