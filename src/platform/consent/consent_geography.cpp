/*
 * Sorts a locale's region into inside the EEA, outside it or unknown, and converts these values
 * and the debug setting to and from the profile's spellings.
 */
#include "platform/consent/consent_geography.hpp"

#include <cctype>
#include <set>

namespace trel::platform {

namespace {

// The member states of the European Economic Area: the European Union, Iceland,
// Liechtenstein and Norway.
const std::set<std::string> kEEA = {"AT", "BE", "BG", "HR", "CY", "CZ", "DK", "EE", "FI", "FR",
                                    "DE", "GR", "HU", "IE", "IT", "LV", "LT", "LU", "MT", "NL",
                                    "PL", "PT", "RO", "SK", "SI", "ES", "SE", "IS", "LI", "NO"};

} // namespace

ConsentGeography geography_of_locale(const std::string &locale) {
    // language[_Script]_REGION[@keywords]: the region is the last part of two letters.
    std::string id = locale.substr(0, locale.find('@'));
    std::size_t at = 0;
    // An id ending in a separator leaves at equal to size(), where substr still gives an empty
    // part instead of throwing.
    while (at <= id.size()) {
        std::size_t end = id.find_first_of("_-", at);
        std::string part = id.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // The first part is the language, so a bare "DE" gives Other. In "zh_Hant_TW", "Hant"
        // fails the length test and "TW" gives NotEEA; a numeric region such as "es_419" gives
        // Other.
        if (at > 0 && part.size() == 2 && std::isupper(static_cast<unsigned char>(part[0])) &&
            std::isupper(static_cast<unsigned char>(part[1])))
            return kEEA.count(part) ? ConsentGeography::EEA : ConsentGeography::NotEEA;
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return ConsentGeography::Other;
}

const char *geography_name(ConsentGeography geography) {
    switch (geography) {
    case ConsentGeography::EEA:
        return "eea";
    case ConsentGeography::NotEEA:
        return "not_eea";
    case ConsentGeography::Other:
        break;
    }
    return "other";
}

std::optional<ConsentGeography> geography_named(std::string_view name) {
    // Comparing against geography_name keeps both directions in step. Matching is exact, so "EEA"
    // gives nullopt, which consent_options.cpp reports before using the locale, whereas "other" is
    // a valid pinned value.
    for (ConsentGeography g :
         {ConsentGeography::EEA, ConsentGeography::NotEEA, ConsentGeography::Other})
        if (name == geography_name(g))
            return g;
    return std::nullopt;
}

const char *debug_geography_name(DebugGeography geography) {
    switch (geography) {
    case DebugGeography::EEA:
        return "eea";
    case DebugGeography::NotEEA:
        return "not_eea";
    case DebugGeography::Disabled:
        break;
    }
    return "disabled";
}

} // namespace trel::platform
