#include "platform/backend/remote_config.hpp"

#include "platform/core/file_sync.hpp"

#include <cctype>
#include <chrono>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/core/log.hpp"

namespace trel::platform {

namespace fs = std::filesystem;

namespace {

double unix_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The quoted texts of "['a', \"b\"]"; nothing when the list is not of that form.
std::optional<std::vector<std::string>> quoted_list(std::string_view s) {
    s = trim(s);
    if (s.size() < 2 || s.front() != '[' || s.back() != ']')
        return std::nullopt;
    s = s.substr(1, s.size() - 2);
    std::vector<std::string> items;
    for (;;) {
        s = trim(s);
        if (s.empty())
            return items;
        char quote = s.front();
        if (quote != '\'' && quote != '"')
            return std::nullopt;
        std::size_t end = s.find(quote, 1);
        if (end == std::string_view::npos)
            return std::nullopt;
        items.emplace_back(s.substr(1, end - 1));
        s = trim(s.substr(end + 1));
        if (s.empty())
            return items;
        if (s.front() != ',')
            return std::nullopt;
        s.remove_prefix(1);
    }
}

std::optional<std::string> quoted(std::string_view s) {
    s = trim(s);
    if (s.size() < 2 || (s.front() != '\'' && s.front() != '"') || s.back() != s.front())
        return std::nullopt;
    return std::string(s.substr(1, s.size() - 2));
}

// -1, 0, 1 for dotted numeric versions ("1.10" > "1.9"; missing parts are 0).
int compare_versions(std::string_view a, std::string_view b) {
    auto next = [](std::string_view &v) {
        long n = 0;
        while (!v.empty() && v.front() != '.') {
            if (std::isdigit(static_cast<unsigned char>(v.front())))
                n = n * 10 + (v.front() - '0');
            v.remove_prefix(1);
            if (n > 1000000000)
                n = 1000000000;
        }
        if (!v.empty())
            v.remove_prefix(1);
        return n;
    };
    while (!a.empty() || !b.empty()) {
        long x = next(a), y = next(b);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

bool term_matches(std::string_view term, const DeviceFacts &facts, bool &understood) {
    term = trim(term);
    if (term == "true")
        return true;
    if (term == "false")
        return false;
    auto in_list = [&](std::string_view field, auto &&match) {
        std::string_view rest = trim(term.substr(field.size()));
        if (!rest.starts_with("in"))
            return understood = false;
        auto items = quoted_list(rest.substr(2));
        if (!items)
            return understood = false;
        for (const std::string &item : *items)
            if (match(lower(item)))
                return true;
        return false;
    };
    if (term.starts_with("device.language")) {
        std::string language = lower(facts.language);
        std::string tag = language + "-" + lower(facts.country);
        return in_list("device.language", [&](const std::string &item) {
            return item == language || item == tag || item == language + "_" + lower(facts.country);
        });
    }
    if (term.starts_with("device.country")) {
        std::string country = lower(facts.country);
        return in_list("device.country", [&](const std::string &item) { return item == country; });
    }
    if (term.starts_with("device.os")) {
        std::string_view rest = trim(term.substr(9));
        bool equal = rest.starts_with("==");
        if (!equal && !rest.starts_with("!=")) {
            understood = false;
            return false;
        }
        auto value = quoted(rest.substr(2));
        if (!value) {
            understood = false;
            return false;
        }
        return (lower(*value) == lower(facts.os)) == equal;
    }
    if (term.starts_with("app.version.")) {
        std::string_view rest = term.substr(12);
        std::size_t open = rest.find('(');
        if (open == std::string_view::npos || rest.back() != ')') {
            understood = false;
            return false;
        }
        std::string_view op = trim(rest.substr(0, open));
        auto items = quoted_list(rest.substr(open + 1, rest.size() - open - 2));
        if (!items || items->size() != 1) {
            understood = false;
            return false;
        }
        int c = compare_versions(facts.appVersion, items->front());
        if (op == "==")
            return c == 0;
        if (op == "!=")
            return c != 0;
        if (op == ">")
            return c > 0;
        if (op == ">=")
            return c >= 0;
        if (op == "<")
            return c < 0;
        if (op == "<=")
            return c <= 0;
    }
    understood = false;
    return false;
}

// The value a template entry ({"value": "x"} or {"useInAppDefault": true}) gives; nothing
// when it leaves the in-app default.
std::optional<std::string> entry_value(const nlohmann::json &entry) {
    if (!entry.is_object() || entry.value("useInAppDefault", false))
        return std::nullopt;
    auto it = entry.find("value");
    if (it == entry.end())
        return std::nullopt;
    return it->is_string() ? it->get<std::string>() : it->dump();
}

} // namespace

DeviceFacts facts_from_locale(std::string_view locale, std::string appVersion) {
    DeviceFacts facts;
    std::size_t sep = locale.find_first_of("_-");
    facts.language = std::string(locale.substr(0, sep));
    if (sep != std::string_view::npos) {
        std::string_view rest = locale.substr(sep + 1);
        // A script part ("zh_Hans_CN") comes before the country.
        std::size_t next = rest.find_first_of("_-@.");
        std::string_view first = rest.substr(0, next);
        if (first.size() == 4 && next != std::string_view::npos)
            first = rest.substr(next + 1, rest.find_first_of("_-@.", next + 1) - next - 1);
        facts.country = std::string(first);
    }
    facts.appVersion = std::move(appVersion);
    return facts;
}

bool condition_matches(std::string_view expression, const DeviceFacts &facts, bool &understood) {
    understood = true;
    bool all = true;
    std::size_t at = 0;
    for (;;) {
        std::size_t amp = expression.find("&&", at);
        std::string_view term =
            expression.substr(at, amp == std::string_view::npos ? amp : amp - at);
        if (!term_matches(term, facts, understood))
            all = false;
        if (!understood)
            return false;
        if (amp == std::string_view::npos)
            return all;
        at = amp + 2;
    }
}

std::optional<std::map<std::string, std::string>> template_values(const nlohmann::json &tmpl,
                                                                  const DeviceFacts &facts,
                                                                  std::set<std::string> &unknown,
                                                                  std::string &why) {
    if (!tmpl.is_object()) {
        why = "the template is not a JSON object";
        return std::nullopt;
    }
    // Which conditions hold, in the template's order.
    std::vector<std::pair<std::string, bool>> conditions;
    if (auto it = tmpl.find("conditions"); it != tmpl.end()) {
        if (!it->is_array()) {
            why = "the template's conditions are not a list";
            return std::nullopt;
        }
        for (const nlohmann::json &c : *it) {
            if (!c.is_object() || !c.contains("name") || !c["name"].is_string())
                continue;
            std::string name = c["name"].get<std::string>();
            std::string expression = c.contains("expression") && c["expression"].is_string()
                                         ? c["expression"].get<std::string>()
                                         : "";
            bool understood = true;
            bool holds = condition_matches(expression, facts, understood);
            if (!understood && unknown.insert(name).second)
                log_plain("Remote config: condition \"%s\" (%s) is not one the sandbox "
                          "evaluates; it never matches",
                          name.c_str(), expression.c_str());
            conditions.emplace_back(std::move(name), holds && understood);
        }
    }
    std::map<std::string, std::string> values;
    auto take = [&](const nlohmann::json &parameters) -> bool {
        if (!parameters.is_object())
            return false;
        for (const auto &[key, p] : parameters.items()) {
            if (!p.is_object())
                continue;
            const nlohmann::json *chosen = nullptr;
            auto conditional = p.find("conditionalValues");
            if (conditional != p.end() && conditional->is_object())
                for (const auto &[name, holds] : conditions)
                    if (holds && conditional->contains(name)) {
                        chosen = &(*conditional)[name];
                        break;
                    }
            if (!chosen) {
                auto d = p.find("defaultValue");
                if (d == p.end())
                    continue;
                chosen = &*d;
            }
            if (auto value = entry_value(*chosen))
                values[key] = std::move(*value);
        }
        return true;
    };
    if (auto it = tmpl.find("parameters"); it != tmpl.end() && !take(*it)) {
        why = "the template's parameters are not an object";
        return std::nullopt;
    }
    if (auto it = tmpl.find("parameterGroups"); it != tmpl.end()) {
        if (!it->is_object()) {
            why = "the template's parameter groups are not an object";
            return std::nullopt;
        }
        for (const auto &[group, body] : it->items())
            if (body.is_object() && body.contains("parameters"))
                take(body["parameters"]);
    }
    return values;
}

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
        else
            ++templateReads_;
    }
    if (early) {
        completion(early->first, early->second);
        return;
    }
    std::string why;
    std::optional<std::map<std::string, std::string>> values;
    std::ifstream in(template_, std::ios::binary);
    if (!in) {
        why = "the template " + template_.string() + " cannot be read";
    } else {
        nlohmann::json tmpl = nlohmann::json::parse(in, nullptr, false);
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
