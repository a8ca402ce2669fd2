// What a property list's bytes hold before libplist builds a tree of them: libplist's parsers,
// its copy and its free recurse once per level, and a binary list may name one object from many
// places, which libplist copies at each: a few kilobytes can stand for a tree of billions of
// nodes. So the bytes are measured first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trel::platform {

// How many nodes a binary list may stand for once each reference is copied: as many as it has
// bytes, within these bounds. Every value a list holds takes a reference of at least a byte, so
// only a list that names one array or dictionary from several places stands for more, and no
// writer makes one (the platform's and Python's share strings, numbers, dates and data, never a
// container): a few hundred bytes naming each level twice would stand for millions of values.
inline constexpr std::uint64_t kFewPlistNodes = 1u << 12;
inline constexpr std::uint64_t kMaxPlistNodes = 1u << 20;

// The most nodes a binary list of `size` bytes may stand for.
inline std::uint64_t plist_node_limit(std::size_t size) {
    return size < kFewPlistNodes ? kFewPlistNodes : size > kMaxPlistNodes ? kMaxPlistNodes : size;
}

// Why the bytes are refused unread: arrays and dictionaries nested deeper than kMaxNesting, or
// (binary) more nodes than plist_node_limit. Nothing when they may be handed to libplist (which
// may still refuse them as damaged).
std::optional<std::string> plist_shape_refusal(std::string_view bytes);

} // namespace trel::platform
