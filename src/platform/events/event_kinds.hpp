// The kinds of event the pieces publish, each with its fields, as the pieces registered them
// (EVENTS in trel_piece; the build writes the table). `watch` and `wait` take only these kinds,
// and `wait` only these fields, so a misspelt name is refused at once instead of never matching.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace trel::platform::events {

struct EventKind {
    const char *kind;   // "store"
    const char *piece;  // the piece that registered it
    const char *fields; // its fields, apart by spaces: "event id product state ..."
};
extern const EventKind kEventKinds[];
extern const std::size_t kEventKindCount;

// The fields every event has.
inline constexpr const char *kCommonFields[] = {"seq", "time", "kind", "piece"};

// The kind of that name, or nullptr.
const EventKind *find_event_kind(std::string_view kind);
// The names of every kind, in name order.
std::vector<std::string> event_kind_names();
// The fields of a kind, the common ones first.
std::vector<std::string> event_fields(const EventKind &kind);
// Whether `field` (the first name of a dotted one) is a field of the kind.
bool has_field(const EventKind &kind, std::string_view field);

} // namespace trel::platform::events
