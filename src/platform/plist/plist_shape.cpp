#include "platform/plist/plist_shape.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/core/nesting.hpp"

namespace trel::platform {

namespace {

// A big-endian unsigned integer of 1 to 8 bytes at `at`; nothing when it does not fit.
std::optional<std::uint64_t> big_endian(std::string_view bytes, std::uint64_t at, unsigned size) {
    if (size == 0 || size > 8 || at > bytes.size() || bytes.size() - at < size)
        return std::nullopt;
    std::uint64_t n = 0;
    for (unsigned i = 0; i < size; ++i)
        n = (n << 8) | static_cast<unsigned char>(bytes[at + i]);
    return n;
}

// A binary list: its objects as a graph from the top object. Each object's height (levels of
// arrays, sets and dictionaries, itself included) and the nodes it stands for once copied are
// found once (an object named twice is measured once), without recursion. What does not follow
// the format (a reference or an offset out of bounds) is left to libplist to refuse.
std::optional<std::string> binary_refusal(std::string_view bytes) {
    constexpr std::uint64_t kHeader = 8, kTrailer = 32;
    if (bytes.size() < kHeader + kTrailer)
        return std::nullopt;
    const std::uint64_t trailer = bytes.size() - kTrailer;
    const unsigned offset_size = static_cast<unsigned char>(bytes[trailer + 6]);
    const unsigned ref_size = static_cast<unsigned char>(bytes[trailer + 7]);
    const auto objects = big_endian(bytes, trailer + 8, 8);
    const auto top = big_endian(bytes, trailer + 16, 8);
    const auto table = big_endian(bytes, trailer + 24, 8);
    if (!objects || !top || !table || offset_size == 0 || offset_size > 8 || ref_size == 0 ||
        ref_size > 8 || *table > trailer || *objects > (trailer - *table) / offset_size ||
        *top >= *objects)
        return std::nullopt;

    // An object's references: where they start and how many (none for a leaf).
    struct Refs {
        std::uint64_t at = 0, count = 0;
        bool container = false;
    };
    auto refs_of = [&](std::uint64_t object) -> std::optional<Refs> {
        const auto at = big_endian(bytes, *table + object * offset_size, offset_size);
        if (!at || *at >= trailer)
            return std::nullopt;
        const unsigned marker = static_cast<unsigned char>(bytes[*at]);
        const unsigned type = marker >> 4;
        if (type != 0xA && type != 0xC && type != 0xD)
            return Refs{};
        std::uint64_t count = marker & 0xF, body = *at + 1;
        if (count == 0xF) {
            if (body >= trailer || (static_cast<unsigned char>(bytes[body]) & 0xF0) != 0x10)
                return std::nullopt;
            const unsigned size = 1u << (static_cast<unsigned char>(bytes[body]) & 0x0F);
            const auto n = big_endian(bytes, body + 1, size);
            if (!n)
                return std::nullopt;
            count = *n;
            body += 1 + size;
        }
        if (type == 0xD) {
            if (count > (trailer - body) / ref_size / 2)
                return std::nullopt;
            count *= 2; // the keys, then the values
        } else if (count > (trailer - body) / ref_size) {
            return std::nullopt;
        }
        return Refs{body, count, true};
    };

    // A list whose top is no container nests nothing: most lists a fuzzer or a damaged file
    // gives end here, before anything is allocated.
    const std::optional<Refs> top_refs = refs_of(*top);
    if (!top_refs || !top_refs->container)
        return std::nullopt;

    enum : std::uint8_t { kUnseen, kOpen, kDone };
    struct Seen {
        std::uint8_t state = kUnseen;
        std::uint32_t height = 0; // levels of containers, itself included
        std::uint64_t nodes = 0;  // values it stands for once copied, itself included
    };
    const std::uint64_t most = plist_node_limit(bytes.size());
    std::vector<Seen> seen(*objects);
    struct Frame {
        std::uint64_t object;
        Refs refs;
        std::uint64_t next;
    };
    std::vector<Frame> path;
    path.reserve(std::min<std::uint64_t>(*objects, kMaxNesting + 1));
    seen[*top].state = kOpen;
    path.push_back({*top, *top_refs, 0});
    // Below the top frame every frame on the path is a container.
    while (!path.empty()) {
        Frame &f = path.back();
        if (f.refs.container && path.size() > kMaxNesting)
            return nesting_refusal();
        if (f.next < f.refs.count) {
            const auto child = big_endian(bytes, f.refs.at + f.next * ref_size, ref_size);
            ++f.next;
            if (!child || *child >= *objects)
                return std::nullopt;
            Seen &c = seen[*child];
            if (c.state == kOpen)
                return nesting_refusal(); // a list that holds itself: endless
            if (c.state == kDone) {
                if (path.size() + c.height > kMaxNesting)
                    return nesting_refusal();
                continue;
            }
            const std::optional<Refs> refs = refs_of(*child);
            if (!refs)
                return std::nullopt;
            if (!refs->container) { // a leaf: measured at once
                c = {kDone, 0, 1};
                continue;
            }
            c.state = kOpen;
            path.push_back({*child, *refs, 0});
            continue;
        }
        // Every child is measured.
        std::uint32_t h = 0;
        std::uint64_t n = 1;
        for (std::uint64_t i = 0; i < f.refs.count; ++i) {
            const Seen &c = seen[*big_endian(bytes, f.refs.at + i * ref_size, ref_size)];
            h = std::max(h, c.height);
            n += c.nodes;
            if (n > most)
                return "stands for more than " + std::to_string(most) + " values";
        }
        seen[f.object] = {kDone, h + 1, n};
        path.pop_back();
    }
    return std::nullopt;
}

// An XML list: how deep its arrays and dictionaries nest, read as libplist reads markup
// (comments, CDATA sections, processing instructions and the DOCTYPE skipped; a tag ends at the
// first '>' outside double quotes). libplist closes an element only with its own closing tag and
// takes no element inside a leaf, so the containers' tags alone give the depth.
std::optional<std::string> xml_refusal(std::string_view text) {
    // Read through pointers and memchr: the scan runs on every list read, and under a fuzzer's
    // instrumentation each bounds check of a string_view's find costs more than the search.
    const char *const begin = text.data();
    const char *const end = begin + text.size();
    // The first `c` at or after `from`; null when none, or when `from` is null (the end of a
    // construct that never closes).
    auto find = [&](const char *from, char c) -> const char * {
        if (from == nullptr || from >= end)
            return nullptr;
        return static_cast<const char *>(
            std::memchr(from, c, static_cast<std::size_t>(end - from)));
    };
    // Whether the name at `name` is "array" or "dict".
    auto is_container = [&](const char *name) {
        const std::size_t left = static_cast<std::size_t>(end - name);
        std::size_t n = 0;
        if (left >= 5 && name[0] == 'a' && name[1] == 'r' && name[2] == 'r' && name[3] == 'a' &&
            name[4] == 'y')
            n = 5;
        else if (left >= 4 && name[0] == 'd' && name[1] == 'i' && name[2] == 'c' && name[3] == 't')
            n = 4;
        else
            return false;
        if (left == n)
            return true;
        const char c = name[n];
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '>' || c == '/' || c == '<';
    };
    // Nesting past the limit needs more opening tags of containers than that, wherever they
    // stand (in a comment too): most texts, a list at the limit among them, are done with at a
    // count.
    std::size_t openers = 0;
    for (const char *at = find(begin, '<'); at && openers <= kMaxNesting; at = find(at + 1, '<'))
        if (at + 1 < end && (at[1] == 'a' || at[1] == 'd'))
            openers += is_container(at + 1);
    if (openers <= kMaxNesting)
        return std::nullopt;
    // Past the first `stop` at or after `from` that is outside double quotes; null when none.
    // (Only the stretch up to the next `stop` is searched for a quote: linear in the text.)
    auto past = [&](const char *from, char stop) -> const char * {
        for (const char *at = from;;) {
            const char *found = find(at, stop);
            if (!found)
                return nullptr;
            const char *quote = static_cast<const char *>(std::memchr(at, '"', found - at));
            if (!quote)
                return found + 1;
            const char *close = find(quote + 1, '"');
            if (!close)
                return nullptr;
            at = close + 1;
        }
    };
    auto past_text = [&](const char *from, std::string_view stop) -> const char * {
        const std::size_t at = text.find(stop, static_cast<std::size_t>(from - begin));
        return at == std::string_view::npos ? nullptr : begin + at + stop.size();
    };
    auto starts = [&](const char *at, std::string_view with) {
        return static_cast<std::size_t>(end - at) >= with.size() &&
               std::memcmp(at, with.data(), with.size()) == 0;
    };
    std::size_t depth = 0;
    for (const char *i = find(begin, '<'); i && i + 1 < end; i = find(i, '<')) {
        const char c = i[1];
        if (c == '!' && starts(i, "<!--")) {
            i = past_text(i + 4, "-->");
        } else if (c == '!' && starts(i, "<![CDATA[")) {
            i = past_text(i + 9, "]]>");
        } else if (c == '?') {
            // To "?>" outside quotes.
            for (const char *at = i + 2;;) {
                at = past(at, '>');
                if (!at || at[-2] == '?') {
                    i = at;
                    break;
                }
            }
        } else if (c == '!') {
            // A DOCTYPE: to its '>', or past its internal subset to "]>". (The subset's '[' is
            // looked for before that '>' only: a text of many "<!" is read once, not once each.)
            const char *close = past(i + 2, '>');
            const char *limit = close ? close : end;
            const char *bracket =
                static_cast<const char *>(std::memchr(i + 2, '[', limit - (i + 2)));
            if (bracket) {
                const char *at = bracket;
                do
                    at = past(at, '>');
                while (at && at[-2] != ']');
                i = at;
            } else {
                i = close;
            }
        } else if (c == '/') {
            if (is_container(i + 2) && depth > 0)
                --depth;
            i = past(i + 2, '>');
        } else {
            const char *close = past(i + 1, '>');
            const bool empty = close && close[-2] == '/';
            if (!empty && is_container(i + 1) && ++depth > kMaxNesting)
                return nesting_refusal();
            i = close;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> plist_shape_refusal(std::string_view bytes) {
    if (bytes.starts_with("bplist00"))
        return binary_refusal(bytes);
    return xml_refusal(bytes);
}

} // namespace trel::platform
