// The remote-configuration template (the console's export, read at each fetch) and its
// condition evaluator. An input is the template's text; a first byte of 'C' makes it a
// condition instead, evaluated against the facts of the locale after the first NUL.
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/backend/remote_config.hpp"
#include "reader_fuzz.hpp"

using namespace trel;
using namespace trel::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    (void)fuzz::scratch();
    std::string_view input = fuzz::as_text(data, size);
    if (!input.empty() && input.front() == 'C') {
        auto [expression, rest] = fuzz::split_at_nul(input.substr(1));
        auto [locale, version] = fuzz::split_at_nul(rest);
        DeviceFacts facts = facts_from_locale(locale, std::string(version));
        bool understood = true;
        bool holds = condition_matches(expression, facts, understood);
        if (holds && !understood)
            fuzz::broken("a condition not understood that matches");
        return 0;
    }
    nlohmann::json tmpl = nlohmann::json::parse(input, nullptr, false);
    std::set<std::string> unknown;
    std::string why;
    for (const char *locale : {"de_DE", "en_US", ""}) {
        auto values = template_values(tmpl, facts_from_locale(locale, "1.0"), unknown, why);
        if (!values && why.empty())
            fuzz::broken("a refused template without a reason");
    }
    return 0;
}
