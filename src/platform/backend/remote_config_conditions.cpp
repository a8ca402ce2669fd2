/*
 * Works out which template values apply to a device. template_values() first evaluates the
 * conditions in order: condition_matches() splits an expression at "&&" and term_matches()
 * compares each term with the device facts. Then, for each parameter, the first condition that
 * holds and has a value there wins, and otherwise the default is taken. A condition with a term
 * that is not recognised counts as not holding. Nothing is kept between calls here: the set of
 * conditions already logged belongs to the caller, who must guard it when calls overlap.
 */
#include "platform/backend/remote_config_conditions.hpp"

#include <cctype>
#include <utility>
#include <vector>

#include "platform/core/log.hpp"

namespace trel::platform {

namespace {

// Returns a view into the caller's text, valid only as long as that text. The casts matter:
// isspace() is undefined for a negative char, which a UTF-8 byte can be.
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
    // Each round takes one quoted text and the comma after it. "[]" gives an empty list and
    // "['a',]" gives one item, while "['a' 'b']" is refused for want of a comma.
    for (;;) {
        s = trim(s);
        if (s.empty())
            return items;
        char quote = s.front();
        if (quote != '\'' && quote != '"')
            return std::nullopt;
        // The text runs to the next quote of the same kind, with no escapes: \"it's\" and 'a,b'
        // are each one item.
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
    // The size test comes first: front() and back() need a character, and a lone quote would match
    // itself and make size() - 2 wrap round.
    if (s.size() < 2 || (s.front() != '\'' && s.front() != '"') || s.back() != s.front())
        return std::nullopt;
    return std::string(s.substr(1, s.size() - 2));
}

// -1, 0, 1 for dotted numeric versions ("1.10" > "1.9"; missing parts are 0).
int compare_versions(std::string_view a, std::string_view b) {
    // Takes one part and its dot off the front of `v`, which is changed in place. Characters other
    // than digits are skipped, so "10-beta" counts as 10.
    auto next = [](std::string_view &v) {
        long n = 0;
        while (!v.empty() && v.front() != '.') {
            if (std::isdigit(static_cast<unsigned char>(v.front())))
                n = n * 10 + (v.front() - '0');
            v.remove_prefix(1);
            // Caps large parts, so 2000000000 and 2000000001 compare as equal.
            if (n > 1000000000)
                n = 1000000000;
        }
        if (!v.empty())
            v.remove_prefix(1);
        return n;
    };
    // Runs until both are used up; the shorter one goes on giving 0. "1.2" and "1.2.0" are equal,
    // and "1.10" against "1.9" is decided by 10 and 9 in the second round.
    while (!a.empty() || !b.empty()) {
        long x = next(a), y = next(b);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

// False alone does not tell "does not hold" from "not recognised"; `understood` does. It is only
// ever cleared here, so the caller must set it to true first.
bool term_matches(std::string_view term, const DeviceFacts &facts, bool &understood) {
    term = trim(term);
    if (term == "true")
        return true;
    if (term == "false")
        return false;
    // Handles "<field> in [...]". Items reach `match` in lower case, so what it compares them with
    // must be lower case too. An empty list is understood and matches nothing.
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
        // For language "de" and country "DE", the items 'de', 'de-DE' and 'de_DE' match, in either
        // case of letters, and 'de-AT' does not.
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
        // Comparing with `equal` covers both operators: for "!=" it is false, so differing names
        // give false == false, which holds.
        return (lower(*value) == lower(facts.os)) == equal;
    }
    if (term.starts_with("app.version.")) {
        std::string_view rest = term.substr(12);
        std::size_t open = rest.find('(');
        if (open == std::string_view::npos || rest.back() != ')') {
            understood = false;
            return false;
        }
        // The operator stands between the prefix and the bracket. "app.version.>=(['1.9'])" gives
        // ">=" and the single item 1.9; version 1.10 compares as 1, so the term holds.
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
    // Also reached from the version branch above when its operator is none of the six.
    understood = false;
    return false;
}

// The value a template entry gives; nothing when it leaves the in-app default.
std::optional<std::string> entry_value(const nlohmann::json &entry) {
    if (!entry.is_object() || uses_in_app_default(entry))
        return std::nullopt;
    auto it = entry.find("value");
    if (it == entry.end())
        return std::nullopt;
    // Values are handed on as text, so the number 5 becomes "5" and true becomes "true".
    return it->is_string() ? it->get<std::string>() : it->dump();
}

} // namespace

bool uses_in_app_default(const nlohmann::json &entry) {
    if (!entry.is_object())
        return false;
    auto it = entry.find("useInAppDefault");
    // Only the boolean true counts; the string "true" does not.
    return it != entry.end() && it->is_boolean() && it->get<bool>();
}

DeviceFacts facts_from_locale(std::string_view locale, std::string appVersion) {
    DeviceFacts facts;
    std::size_t sep = locale.find_first_of("_-");
    // Without a separator `sep` is npos, so substr() takes the whole text: "de" gives language
    // "de" and leaves the country unset.
    facts.language = std::string(locale.substr(0, sep));
    if (sep != std::string_view::npos) {
        std::string_view rest = locale.substr(sep + 1);
        // A script part ("zh_Hans_CN") comes before the country.
        std::size_t next = rest.find_first_of("_-@.");
        // For "en_US.UTF-8" this is "US". For "zh_Hans_CN" it is "Hans", four characters with more
        // behind it, so the next part, "CN", is taken instead.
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
        // A false term does not end the loop, so a later term that is not recognised is still
        // found and can be logged.
        if (!term_matches(term, facts, understood))
            all = false;
        if (!understood)
            return false;
        if (amp == std::string_view::npos)
            return all;
        at = amp + 2;
    }
}

std::optional<std::map<std::string, std::string>>
template_values(const nlohmann::json &tmpl, const DeviceFacts &facts,
                std::set<std::string> &unknown, std::string &why,
                std::map<std::string, std::string> *chosenBy) {
    if (!tmpl.is_object()) {
        // The caller puts `why` inside a sentence and adds the full stop, so the texts here have
        // none.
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
            // A condition without a name cannot be referred to by a parameter, so it is skipped
            // without failing the fetch.
            if (!c.is_object() || !c.contains("name") || !c["name"].is_string())
                continue;
            std::string name = c["name"].get<std::string>();
            std::string expression = c.contains("expression") && c["expression"].is_string()
                                         ? c["expression"].get<std::string>()
                                         : "";
            bool understood = true;
            bool holds = condition_matches(expression, facts, understood);
            // insert() reports whether the name is new, so with the same set passed again a
            // condition is logged once, not on each fetch.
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
            const std::string *by = nullptr;
            auto conditional = p.find("conditionalValues");
            // The order of the template's condition list decides, not the order inside the
            // parameter. If "german" is listed before "beta" and both hold, a parameter with
            // values for both gets the one for "german".
            if (conditional != p.end() && conditional->is_object())
                for (const auto &[name, holds] : conditions)
                    if (holds && conditional->contains(name)) {
                        // Both pointers stay good: they point into `tmpl` and `conditions`, and
                        // neither changes during the loop.
                        chosen = &(*conditional)[name];
                        by = &name;
                        break;
                    }
            // With neither a matching condition nor a default, the key is left out of the result.
            if (!chosen) {
                auto d = p.find("defaultValue");
                if (d == p.end())
                    continue;
                chosen = &*d;
            }
            // A chosen entry that asks for the in-app default gives no value, and defaultValue is
            // not tried in its place.
            if (auto value = entry_value(*chosen)) {
                values[key] = std::move(*value);
                // A key can come up again in a group. If its first value was chosen by a condition
                // and the later one is a default, the old condition's name has to go, or it would
                // be credited with the new value.
                if (chosenBy && by)
                    (*chosenBy)[key] = *by;
                else if (chosenBy)
                    chosenBy->erase(key);
            }
        }
        return true;
    };
    if (auto it = tmpl.find("parameters"); it != tmpl.end() && !take(*it)) {
        why = "the template's parameters are not an object";
        return std::nullopt;
    }
    // Groups come after the plain parameters, so for a key in both the group's value replaces the
    // earlier one.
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

} // namespace trel::platform
