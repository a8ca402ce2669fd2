// The conditions of a remote-configuration template and the values they give a device: the
// template's parameters (groups flattened), each with the value of the first condition (in the
// template's order) that matches and that the parameter has a value for, else its default; a
// value that uses the in-app default is left out. Conditions understood here, joined with &&:
// device.language in [...], device.country in [...], device.os == / != '...',
// app.version.OP(['x.y']) with OP one of == != > >= < <=, true, false. Any other condition never
// matches (logged once). Pure functions of their arguments, apart from that log line.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace trel::platform {

// What conditions are evaluated against.
struct DeviceFacts {
    std::string language; // "en"
    std::string country;  // "US"
    std::string os = "ios";
    std::string appVersion = "1.0";
};

// From a locale identifier such as "de_AT" or "en-US".
DeviceFacts facts_from_locale(std::string_view locale, std::string appVersion);

// Whether `expression` holds for the device; `understood` false (and no match) for an
// expression outside the set above.
bool condition_matches(std::string_view expression, const DeviceFacts &facts, bool &understood);

// Whether a template entry ({"value": "x"} or {"useInAppDefault": true}) leaves the in-app
// default: only a `useInAppDefault` that is the JSON value true does (a template is written by
// hand, so the member may hold anything).
bool uses_in_app_default(const nlohmann::json &entry);

// The values of a template for the device; nothing, with the reason, when the template is not
// a JSON object with the right shape. Conditions not understood are added to `unknown`. With
// `chosenBy`, the name of the condition that chose each value (a default value has none).
std::optional<std::map<std::string, std::string>>
template_values(const nlohmann::json &tmpl, const DeviceFacts &facts,
                std::set<std::string> &unknown, std::string &why,
                std::map<std::string, std::string> *chosenBy = nullptr);

} // namespace trel::platform
