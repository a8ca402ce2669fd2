/*
 * Answers remote-configuration calls from a template JSON file on disk instead of a server. A
 * fetch evaluates the template for this device and keeps the result as the fetched set; an
 * activation copies that set over the active one, and the getters read the active set alone. Both
 * run as jobs on the task queue and call their completions with no lock held. Each set is mirrored
 * in a JSON file, written under writeMutex_ before the copy in memory changes under mutex_.
 * enable() has to come first: it loads both files, and until then fetches and activations answer
 * with an error and the getters give nothing.
 */
#include "platform/backend/remote_config.hpp"

#include "platform/core/file_sync.hpp"
#include "platform/network/network.hpp"

#include <cctype>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/core/log.hpp"
#include "platform/device/json_text.hpp"
#include "platform/events/events.hpp"

namespace trel::platform {

namespace fs = std::filesystem;

namespace {

// Wall-clock time, since the result is saved in the files and compared with the time of a later
// launch, which a steady clock could not serve.
double unix_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

// Reads no file yet; enable() does that. An empty `clock` is replaced by unix_now, so clock_ can
// be called without a check. The queue is held by reference and must outlive this object, whose
// destructor still uses it.
TemplateRemoteConfig::TemplateRemoteConfig(fs::path folder, fs::path templateFile, FetchMode mode,
                                           DeviceFacts facts, TaskQueue &queue, Clock clock)
    : folder_(std::move(folder)), template_(std::move(templateFile)), mode_(mode),
      facts_(std::move(facts)), queue_(queue), clock_(clock ? std::move(clock) : unix_now) {}

TemplateRemoteConfig::~TemplateRemoteConfig() {
    // The queued jobs hold a bare `this`; without this wait a job could run on members already
    // destroyed.
    queue_.wait_idle();
}

void TemplateRemoteConfig::enable() {
    // Both files are read before the lock is taken, so callers of the getters do not wait for the
    // disk.
    std::optional<Stored> active = load(folder_ / "active.json");
    std::optional<Stored> fetched = load(folder_ / "fetched.json");
    std::lock_guard lock(mutex_);
    enabled_ = true;
    // Without a usable active.json, active_ keeps what it had, at first an empty set with time 0.
    // fetched_ is replaced either way, as it can itself be empty.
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
    // The completion moves into the job and is called from there, so it must not rely on the
    // caller's stack still being there.
    queue_.async([this, completion = std::move(completion)] { runFetch(completion); });
}

namespace {

const char *status_text(RemoteConfigFetchStatus status) {
    switch (status) {
    case RemoteConfigFetchStatus::success:
        return "success";
    case RemoteConfigFetchStatus::failure:
        return "failure";
    case RemoteConfigFetchStatus::throttled:
        return "throttled";
    default:
        return "no-fetch-yet";
    }
}

// The fetch's outcome as a watcher sees it; `served` says where the values came from.
void publish_fetch(RemoteConfigFetchStatus status, const std::string &error, const char *served,
                   std::size_t values) {
    events::publish("backend", "backend", [&] {
        nlohmann::json e = {{"event", "fetch"}, {"status", status_text(status)}};
        if (!error.empty())
            e["error"] = error;
        // Where the values came from and how many there are go out with a success only; the
        // failing caller passes placeholders for both.
        if (status == RemoteConfigFetchStatus::success) {
            e["served"] = served;
            e["values"] = values;
        }
        return e;
    });
}

} // namespace

void TemplateRemoteConfig::runFetch(const FetchCompletion &completion) {
    // Taken once, before the template is read. It becomes the time of the fetched set, which the
    // interval check below and runActivate() both go by.
    double now = clock_();
    // Answers decided under the lock are given after it is released.
    std::optional<std::pair<RemoteConfigFetchStatus, std::string>> early;
    {
        std::lock_guard lock(mutex_);
        // The order decides the answer. The profile's fail and throttle modes win even over a
        // fresh fetch, and the interval is checked before the network, so a recent fetch is served
        // offline too. With an interval of 3600 and a fetch at 1000, a call at 4599 is served from
        // it and one at 4600 reads the template. A clock set back to 900 also leads to a new read,
        // as `now` is then before the fetch.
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
        std::size_t kept = 0;
        if (early->first == RemoteConfigFetchStatus::success) {
            // The lock was released above, so another job may have replaced fetched_ since. The
            // count goes into the event only, not into the answer.
            std::lock_guard lock(mutex_);
            kept = fetched_ ? fetched_->values.size() : 0;
        }
        publish_fetch(early->first, early->second, "the last fetch, within the interval", kept);
        completion(early->first, early->second);
        return;
    }
    std::string why;
    std::optional<std::map<std::string, std::string>> values;
    std::map<std::string, std::string> chosenBy;
    nlohmann::json tmpl;
    std::string unread;
    bool missing = false;
    // Read without a lock, so a slow disk does not hold up the getters.
    if (!read_json_file(template_, tmpl, &unread, false, &missing)) {
        // A syntax error says where: "the template <file>: line L, column C: ...".
        why = missing ? "the template " + template_.string() + " cannot be read"
                      : "the template " + unread;
    } else {
        // Held for unknownLogged_, which template_values() adds to and which fetches running side
        // by side share.
        std::lock_guard lock(mutex_);
        values = template_values(tmpl, facts_, unknownLogged_, why, &chosenBy);
    }
    // A failed fetch leaves fetched_ and its file as they were, so an earlier fetch can still be
    // activated.
    if (!values) {
        std::string error = "The fetch failed: " + why + ".";
        publish_fetch(RemoteConfigFetchStatus::failure, error, "", 0);
        completion(RemoteConfigFetchStatus::failure, error);
        return;
    }
    Stored stored;
    stored.time = now;
    // Copied entry by entry because the two maps have different comparators and so are different
    // types.
    stored.values.insert(values->begin(), values->end());
    stored.conditions = std::move(chosenBy);
    // Counted now, as `stored` is moved away before the event is published.
    std::size_t count = stored.values.size();
    bool kept;
    std::string notKept;
    {
        // When two fetches finish together, the later one through here sets both the file and
        // fetched_, so the two agree. mutex_ is taken only after the write, which keeps the
        // getters running meanwhile.
        std::lock_guard write(writeMutex_);
        kept = save(folder_ / "fetched.json", stored, notKept);
        std::lock_guard lock(mutex_);
        fetched_ = std::move(stored);
    }
    // Not a failure of the fetch: the values are in memory and can be activated in this launch,
    // but the next launch may not find them.
    if (!kept)
        log_plain("Remote config: cannot keep the fetched values in %s: %s", folder_.c_str(),
                  notKept.c_str());
    publish_fetch(RemoteConfigFetchStatus::success, {}, "the template", count);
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
        // `next` is a copy, so fetched_ stays in place to answer fetches within the interval.
        std::lock_guard lock(mutex_);
        // Sets are told apart by fetch time, not by content. After a fetch at 1000 is activated, a
        // fetch served within the interval leaves the time at 1000 and activating again reports no
        // change; a new fetch at 5000 counts as a change even if its values are the same.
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
        // Released before the event and the completion, so a slow completion does not keep other
        // fetches and activations waiting.
        write.unlock();
        events::publish("backend", "backend", [&] {
            nlohmann::json e = {{"event", "activate"}, {"changed", false}};
            if (!early->empty())
                e["error"] = *early;
            return e;
        });
        if (completion)
            completion(false, *early);
        return;
    }
    std::string notKept;
    // Written while active_ still has the old values; the getters go on reading those until the
    // swap below.
    bool kept = save(folder_ / "active.json", next, notKept);
    {
        std::lock_guard lock(mutex_);
        active_ = std::move(next);
    }
    write.unlock();
    // The activation still counts: the new values are in force for this launch even if the file
    // was not replaced.
    if (!kept)
        log_plain("Remote config: cannot keep the activated values in %s: %s", folder_.c_str(),
                  notKept.c_str());
    events::publish("backend", "backend", [&] {
        return nlohmann::json{{"event", "activate"}, {"changed", true}};
    });
    if (completion)
        completion(true, {});
}

std::optional<std::vector<std::string>> TemplateRemoteConfig::allKeys() const {
    std::lock_guard lock(mutex_);
    // Nothing at all means not configured; an empty list means configured with no active values.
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
    // The map's transparent comparator lets a string_view be looked up without making a string.
    auto it = active_.values.find(key);
    // Returns a copy, which stays valid when an activation replaces the map. An unknown key, like
    // a client not yet enabled, gives an empty string.
    return enabled_ && it != active_.values.end() ? it->second : std::string();
}

// Counted when a fetch decides to read, so a read that then fails is included; the reads of
// describe() are not.
int TemplateRemoteConfig::templateReads() const {
    std::lock_guard lock(mutex_);
    return templateReads_;
}

std::optional<TemplateRemoteConfig::Stored> TemplateRemoteConfig::load(const fs::path &file) {
    nlohmann::json j;
    bool missing = false;
    // Only a missing file is passed over silently, as on a first launch. After another read
    // failure the check below decides, and it logs.
    if (!read_json_file(file, j, nullptr, false, &missing) && missing)
        return std::nullopt;
    // The type tests come before the subscripts: on a non-const JSON value, [] inserts a missing
    // key into an object and throws on a string or a number.
    if (!j.is_object() || !j.contains("time") || !j["time"].is_number() || !j.contains("values") ||
        !j["values"].is_object()) {
        log_plain("Remote config: %s is not one of ours; ignored", file.c_str());
        return std::nullopt;
    }
    Stored stored;
    stored.time = j["time"].get<double>();
    // An entry that is not a string is dropped by itself; the rest of the file still counts.
    for (const auto &[key, value] : j["values"].items())
        if (value.is_string())
            stored.values.emplace(key, value.get<std::string>());
    // Optional, because save() leaves the key out when no value was chosen by a condition.
    if (j.contains("conditions") && j["conditions"].is_object())
        for (const auto &[key, name] : j["conditions"].items())
            if (name.is_string())
                stored.conditions.emplace(key, name.get<std::string>());
    return stored;
}

bool TemplateRemoteConfig::save(const fs::path &file, const Stored &stored,
                                std::string &why) const {
    // Writes the shape load() accepts, such as {"time": 1000.0, "values": {"greeting": "hallo"},
    // "conditions": {"greeting": "german"}}. Bytes that are not valid UTF-8 are replaced in the
    // output, where the default handler would throw.
    nlohmann::json j = {{"time", stored.time}, {"values", nlohmann::json::object()}};
    for (const auto &[key, value] : stored.values)
        j["values"][key] = value;
    if (!stored.conditions.empty())
        j["conditions"] = stored.conditions;
    // A power cut leaves the old values or the new ones, and once this returns true, the new
    // ones.
    return write_file_durably(
        file, j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + '\n', &why);
}

nlohmann::json TemplateRemoteConfig::describe() const {
    auto stored = [](const std::optional<Stored> &s) -> nlohmann::json {
        if (!s)
            return nullptr;
        nlohmann::json values = nlohmann::json::object();
        for (const auto &[key, value] : s->values)
            values[key] = value;
        return {{"time", s->time}, {"values", values}, {"conditions", s->conditions}};
    };
    nlohmann::json out;
    {
        std::lock_guard lock(mutex_);
        // active_ is not optional, so "nothing activated" is read from time 0 together with no
        // values. An activated fetch that gave no values still shows, because its time is above 0.
        out = {{"configured", enabled_},
               {"fetch_mode", mode_ == FetchMode::fail       ? "fail"
                              : mode_ == FetchMode::throttle ? "throttle"
                                                             : "normal"},
               {"minimum_fetch_interval", settings_.minimumFetchInterval},
               {"fetched", stored(fetched_)},
               {"active", active_.time > 0 || !active_.values.empty()
                              ? stored(std::optional<Stored>(active_))
                              : nlohmann::json(nullptr)}};
    }
    // The template as it reads now, each condition as it holds for this device.
    nlohmann::json t = {{"file", template_.string()},
                        {"conditions", nlohmann::json::array()},
                        {"parameters", nlohmann::json::array()}};
    nlohmann::json tmpl;
    std::string unread;
    bool missing = false;
    // Reads the file afresh, outside the lock, so the result can differ from the fetched set when
    // the template was edited since.
    if (!read_json_file(template_, tmpl, &unread, false, &missing)) {
        t["error"] = missing ? "the template cannot be read" : unread;
    } else if (!tmpl.is_object()) {
        t["error"] = "the template is not a JSON object";
    } else {
        if (tmpl.contains("conditions") && tmpl["conditions"].is_array())
            for (const nlohmann::json &c : tmpl["conditions"]) {
                if (!c.is_object() || !c.contains("name") || !c["name"].is_string())
                    continue;
                // The type is tested first, because value() with a string default throws when the
                // key holds, say, a number.
                std::string expression = c.value("expression", nlohmann::json("")).is_string()
                                             ? c.value("expression", std::string())
                                             : std::string();
                bool understood = true;
                bool holds = condition_matches(expression, facts_, understood);
                t["conditions"].push_back({{"name", c["name"]},
                                           {"expression", expression},
                                           {"holds", holds && understood},
                                           {"understood", understood}});
            }
        auto shown = [](const nlohmann::json &entry) -> nlohmann::json {
            if (entry.is_object() && entry.contains("value"))
                return entry["value"];
            if (uses_in_app_default(entry))
                return "(in-app default)";
            return entry;
        };
        auto add = [&](const nlohmann::json &parameters, const nlohmann::json &group) {
            if (!parameters.is_object())
                return;
            for (const auto &[key, p] : parameters.items()) {
                if (!p.is_object())
                    continue;
                // Lists the values of all conditions, whether they hold or not; "holds" in the
                // list above tells which can apply.
                nlohmann::json conditional = nlohmann::json::object();
                if (p.contains("conditionalValues") && p["conditionalValues"].is_object())
                    for (const auto &[name, entry] : p["conditionalValues"].items())
                        conditional[name] = shown(entry);
                t["parameters"].push_back(
                    {{"key", key},
                     {"group", group},
                     {"default", p.contains("defaultValue") ? shown(p["defaultValue"]) : nullptr},
                     {"conditional", conditional}});
            }
        };
        // A key that is both here and in a group is listed twice, whereas a fetch keeps one value
        // for it.
        if (tmpl.contains("parameters"))
            add(tmpl["parameters"], nullptr);
        if (tmpl.contains("parameterGroups") && tmpl["parameterGroups"].is_object())
            for (const auto &[group, body] : tmpl["parameterGroups"].items())
                if (body.is_object() && body.contains("parameters"))
                    add(body["parameters"], group);
    }
    out["template"] = std::move(t);
    return out;
}

} // namespace trel::platform
