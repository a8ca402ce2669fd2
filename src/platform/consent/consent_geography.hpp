// Where a device is, for consent: in the European Economic Area, outside it, or unknown.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/consent/consent.hpp"

namespace trel::platform {

enum class ConsentGeography { EEA, NotEEA, Other };

// The geography of a locale identifier's region ("de_DE" is in the EEA); Other when the
// identifier names no region.
ConsentGeography geography_of_locale(const std::string &locale);

// As the profile writes a geography: "eea", "not_eea", "other".
const char *geography_name(ConsentGeography geography);
std::optional<ConsentGeography> geography_named(std::string_view name);
// A debug setting's geography: "eea", "not_eea", "disabled".
const char *debug_geography_name(DebugGeography geography);

} // namespace trel::platform
