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
    std::vector<Seen> seen(*objects);
    struct Frame {
        std::uint64_t object;
        Refs refs;
        std::uint64_t next;
    };
    std::vector<Frame> path;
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
            if (n > kMaxPlistNodes)
                return "stands for more than " + std::to_string(kMaxPlistNodes) + " values";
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
    constexpr std::size_t npos = std::string_view::npos;
    // Nesting past the limit needs more tags than that: most texts are done with at a count.
    std::size_t tags = 0;
    for (std::size_t at = text.find('<'); at != npos && tags <= kMaxNesting;
         at = text.find('<', at + 1))
        ++tags;
    if (tags <= kMaxNesting)
        return std::nullopt;
    // Past the first `end` at or after `from` that is outside double quotes; npos when none.
    // (Only the stretch up to the next `end` is searched for a quote: linear in the text.)
    auto past = [&](std::size_t from, char end) -> std::size_t {
        for (std::size_t at = from;;) {
            const std::size_t stop = text.find(end, at);
            if (stop == npos)
                return npos;
            const void *quote = std::memchr(text.data() + at, '"', stop - at);
            if (!quote)
                return stop + 1;
            const std::size_t close =
                text.find('"', static_cast<const char *>(quote) - text.data() + 1);
            if (close == npos)
                return npos;
            at = close + 1;
        }
    };
    auto past_text = [&](std::size_t from, std::string_view end) -> std::size_t {
        const std::size_t at = text.find(end, from);
        return at == npos ? npos : at + end.size();
    };
    auto is_container = [&](std::size_t name) {
        for (std::string_view tag : {std::string_view("array"), std::string_view("dict")}) {
            if (text.compare(name, tag.size(), tag) != 0)
                continue;
            const std::size_t after = name + tag.size();
            if (after >= text.size())
                return true;
            const char c = text[after];
            return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '>' || c == '/' ||
                   c == '<';
        }
        return false;
    };
    std::size_t depth = 0;
    for (std::size_t i = text.find('<'); i != npos && i + 1 < text.size(); i = text.find('<', i)) {
        const char c = text[i + 1];
        if (c == '!' && text.compare(i, 4, "<!--") == 0) {
            i = past_text(i + 4, "-->");
        } else if (c == '!' && text.compare(i, 9, "<![CDATA[") == 0) {
            i = past_text(i + 9, "]]>");
        } else if (c == '?') {
            // To "?>" outside quotes.
            for (std::size_t at = i + 2;;) {
                at = past(at, '>');
                if (at == npos || text[at - 2] == '?') {
                    i = at;
                    break;
                }
            }
        } else if (c == '!') {
            // A DOCTYPE: to its '>', or past its internal subset to "]>".
            const std::size_t end = past(i + 2, '>');
            const std::size_t bracket = text.find('[', i + 2);
            if (bracket != npos && (end == npos || bracket < end)) {
                std::size_t at = bracket;
                do
                    at = past(at, '>');
                while (at != npos && text[at - 2] != ']');
                i = at;
            } else {
                i = end;
            }
        } else if (c == '/') {
            if (is_container(i + 2) && depth > 0)
                --depth;
            i = past(i + 2, '>');
        } else {
            const std::size_t end = past(i + 1, '>');
            const bool empty = end != npos && text[end - 2] == '/';
            if (!empty && is_container(i + 1) && ++depth > kMaxNesting)
                return nesting_refusal();
            i = end;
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
