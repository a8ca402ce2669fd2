// Which functions of the API list have landed in this build: every function of a family whose
// library declares it complete (TREL_LANDED_FAMILIES, from the build), and the status and
// delete functions that every request-making service exports.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace trel::test {

inline bool landed(std::string_view name) {
    static const std::set<std::string> families = {TREL_LANDED_FAMILIES};
    for (const std::string &family : families)
        if (name.starts_with(family))
            return true;
    return name.ends_with("_get_request_status") || name.ends_with("_delete_request");
}

} // namespace trel::test
