/*
 * Looks up the build's table of event kinds by linear scan and splits a kind's space-separated
 * field text into names. has_field relies on event_fields, so the common fields count for every
 * kind.
 */
#include "platform/events/event_kinds.hpp"

#include <algorithm>

namespace trel::platform::events {

const EventKind *find_event_kind(std::string_view kind) {
    for (std::size_t i = 0; i < kEventKindCount; ++i)
        if (kind == kEventKinds[i].kind)
            return &kEventKinds[i];
    return nullptr;
}

std::vector<std::string> event_kind_names() {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < kEventKindCount; ++i)
        out.emplace_back(kEventKinds[i].kind);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> event_fields(const EventKind &kind) {
    std::vector<std::string> out(std::begin(kCommonFields), std::end(kCommonFields));
    std::string_view rest = kind.fields;
    while (!rest.empty()) {
        // With no space left, find gives npos and the minimum takes the whole rest; an end of 0,
        // from a doubled space, adds no name.
        const std::size_t end = std::min(rest.find(' '), rest.size());
        if (end > 0)
            out.emplace_back(rest.substr(0, end));
        // The clamp matters at the last name: for "id", end + 1 is 3 but only 2 characters remain.
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return out;
}

bool has_field(const EventKind &kind, std::string_view field) {
    field = field.substr(0, field.find('.'));
    const std::vector<std::string> fields = event_fields(kind);
    return std::find(fields.begin(), fields.end(), field) != fields.end();
}

} // namespace trel::platform::events
