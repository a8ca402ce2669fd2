#include "platform/plist/plist_xml.hpp"

#include "platform/core/nesting.hpp"
#include "platform/core/utf8.hpp"
#include "platform/plist/plist_shape.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <utility>
#include <vector>

#include <locale.h>

namespace trel::platform {

namespace {

constexpr char kHeader[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                           "<plist version=\"1.0\">\n";
constexpr char kFooter[] = "</plist>\n";

// A string that libplist owns through malloc.
struct MallocText {
    char *p = nullptr;
    ~MallocText() { std::free(p); }
};

// libplist's XML parser reads reals with the C library's strtod, which follows the numeric
// locale that a script may switch (os.setlocale) to one with a decimal comma: "1.5" would
// read as 1. The "C" locale, held on the calling thread for the parse, keeps the point. The
// binary parser copies bytes and reads no text.
class CLocaleScope {
  public:
    CLocaleScope() : previous_(uselocale(c_locale())) {}
    ~CLocaleScope() { uselocale(previous_); }
    CLocaleScope(const CLocaleScope &) = delete;
    CLocaleScope &operator=(const CLocaleScope &) = delete;

  private:
    static locale_t c_locale() {
        // Null if it cannot be made; uselocale(null) then changes nothing.
        static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t{});
        return c;
    }
    locale_t previous_;
};

// libplist keeps an integer as 64 bits and, aside, whether bits above the signed range are an
// unsigned value (Apple's formats hold both); version 2.2 has no getter for that, but its own
// writer prints the integer accordingly.
bool is_negative(plist_t node, uint64_t bits) {
    if (bits <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return false;
    char *xml = nullptr;
    uint32_t length = 0;
    ::plist_to_xml(node, &xml, &length);
    bool negative =
        xml && std::string_view(xml, length).find("<integer>-") != std::string_view::npos;
    plist_to_xml_free(xml);
    return negative;
}

class Writer {
  public:
    std::string out;

    // `depth` is the node's level; a value nested deeper than any reader takes is refused, so
    // the writer's own recursion is bounded whoever built the value.
    bool value(plist_t node, int depth) {
        if (depth > static_cast<int>(kMaxNesting))
            return false;
        switch (plist_get_node_type(node)) {
        case PLIST_DICT:
            return dict(node, depth);
        case PLIST_ARRAY:
            return array(node, depth);
        case PLIST_STRING: {
            // XML 1.0 cannot carry a NUL character. (Read in place, as plist_string_text reads
            // it: never past a NUL that a copy made by libplist may end at.)
            uint64_t length = 0;
            const char *chars = plist_get_string_ptr(node, &length);
            const std::string_view text(chars ? chars : "", chars ? length : 0);
            if ((chars && strnlen(chars, length) < length) || !is_valid_utf8(text))
                return false;
            indent(depth);
            out += "<string>";
            escaped(text);
            out += "</string>\n";
            return true;
        }
        case PLIST_KEY:
            // A key outside a dictionary is no property-list value (only a damaged file holds
            // one), and libplist aborts the process reading one whose text holds a NUL byte:
            // refused unread.
            return false;
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            indent(depth);
            out += b ? "<true/>\n" : "<false/>\n";
            return true;
        }
        case PLIST_UINT: {
            uint64_t v = 0;
            plist_get_uint_val(node, &v);
            char buf[24];
            // Negative integers are kept in two's complement.
            char *end = is_negative(node, v)
                            ? std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v)).ptr
                            : std::to_chars(buf, buf + sizeof buf, v).ptr;
            *end = '\0';
            tagged(depth, "integer", buf);
            return true;
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            char buf[40];
            if (std::isnan(d))
                std::snprintf(buf, sizeof buf, "nan");
            else if (std::isinf(d))
                std::snprintf(buf, sizeof buf, "%s", d > 0 ? "+infinity" : "-infinity");
            else
                // %.17g as the "C" locale writes it, whatever locale a script chose.
                *std::to_chars(buf, buf + sizeof buf - 1, d, std::chars_format::general, 17).ptr =
                    '\0';
            tagged(depth, "real", buf);
            return true;
        }
        case PLIST_DATE: {
            int32_t sec = 0, usec = 0;
            plist_get_date_val(node, &sec, &usec);
            // Whole seconds since 2001-01-01, rounded down as the platform writes them.
            std::time_t t = static_cast<std::time_t>(978307200) + sec - (usec < 0 ? 1 : 0);
            std::tm tm{};
            gmtime_r(&t, &tm);
            char buf[64];
            std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
            tagged(depth, "date", buf);
            return true;
        }
        case PLIST_DATA: {
            char *bytes = nullptr;
            uint64_t length = 0;
            plist_get_data_val(node, &bytes, &length);
            MallocText owner{bytes};
            data(std::string_view(bytes ? bytes : "", bytes ? length : 0), depth);
            return true;
        }
        default:
            return false;
        }
    }

  private:
    void indent(int depth) { out.append(static_cast<size_t>(depth), '\t'); }

    void escaped(std::string_view s) {
        for (std::size_t at = 0;;) {
            const std::size_t special = s.find_first_of("&<>", at);
            out.append(s, at, special == std::string_view::npos ? s.size() - at : special - at);
            if (special == std::string_view::npos)
                return;
            out += s[special] == '&' ? "&amp;" : s[special] == '<' ? "&lt;" : "&gt;";
            at = special + 1;
        }
    }

    void tagged(int depth, const char *tag, const char *text) {
        indent(depth);
        out += '<';
        out += tag;
        out += '>';
        out += text;
        out += "</";
        out += tag;
        out += ">\n";
    }

    // A dictionary's keys as libplist hands them out (malloc'd), freed with the list.
    struct Keys {
        std::vector<std::pair<char *, plist_t>> items;
        ~Keys() {
            for (auto &[key, item] : items)
                std::free(key);
        }
    };

    bool dict(plist_t node, int depth) {
        Keys keys;
        auto &items = keys.items;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char *key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, it, &key, &item);
            if (!item) {
                std::free(key);
                break;
            }
            if (!key || !is_valid_utf8(key)) {
                std::free(key);
                std::free(it);
                return false;
            }
            items.emplace_back(key, item);
        }
        std::free(it);
        indent(depth);
        if (items.empty()) {
            out += "<dict/>\n";
            return true;
        }
        // Byte order of UTF-8 is code-point order, the order the platform sorts keys in
        // (strcmp compares bytes as unsigned).
        std::sort(items.begin(), items.end(),
                  [](const auto &a, const auto &b) { return std::strcmp(a.first, b.first) < 0; });
        out += "<dict>\n";
        for (const auto &[key, item] : items) {
            indent(depth + 1);
            out += "<key>";
            escaped(key);
            out += "</key>\n";
            if (!value(item, depth + 1))
                return false;
        }
        indent(depth);
        out += "</dict>\n";
        return true;
    }

    bool array(plist_t node, int depth) {
        uint32_t n = plist_array_get_size(node);
        indent(depth);
        if (n == 0) {
            out += "<array/>\n";
            return true;
        }
        out += "<array>\n";
        for (uint32_t i = 0; i < n; ++i)
            if (!value(plist_array_get_item(node, i), depth + 1))
                return false;
        indent(depth);
        out += "</array>\n";
        return true;
    }

    void data(std::string_view bytes, int depth) {
        static constexpr char kAlphabet[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string b64;
        b64.reserve((bytes.size() + 2) / 3 * 4);
        for (size_t i = 0; i < bytes.size(); i += 3) {
            uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
            if (i + 1 < bytes.size())
                n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
            if (i + 2 < bytes.size())
                n |= static_cast<unsigned char>(bytes[i + 2]);
            b64 += kAlphabet[(n >> 18) & 63];
            b64 += kAlphabet[(n >> 12) & 63];
            b64 += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
            b64 += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
        }
        // Lines narrow by one tab stop per level, never below one base64 quantum.
        size_t line = static_cast<size_t>(std::max(4, 76 - 8 * depth));
        indent(depth);
        out += "<data>\n";
        for (size_t at = 0; at < b64.size(); at += line) {
            indent(depth);
            out.append(b64, at, line);
            out += '\n';
        }
        indent(depth);
        out += "</data>\n";
    }
};

// A big-endian unsigned integer of 1 to 8 bytes at `at`; nothing when it does not fit.
std::optional<uint64_t> read_be(std::string_view bytes, uint64_t at, unsigned size) {
    if (size == 0 || size > 8 || at > bytes.size() || bytes.size() - at < size)
        return std::nullopt;
    uint64_t n = 0;
    for (unsigned i = 0; i < size; ++i)
        n = (n << 8) | static_cast<unsigned char>(bytes[at + i]);
    return n;
}

// A binary list names each dictionary key as a string object, and libplist 2.2 keeps such a
// key's text with its length but reads it back (every dictionary walk) with an assertion
// that the text holds no NUL byte: a key "a\0b" from outside aborts the process. A binary
// list with such a key is refused before libplist reads it. Whatever this walk cannot follow
// (a table or reference out of bounds) libplist refuses on its own; a key it cannot read is
// refused here.
// Dictionaries that share a key name one key object (as every writer of binary lists does), so
// each key object is looked at once: a list of many dictionaries with a long key is walked in
// time of its size, not of the dictionaries times the key.
bool binary_keys_hold_no_nul(std::string_view bytes) {
    constexpr size_t kHeader = 8, kTrailer = 32;
    if (bytes.size() < kHeader + kTrailer)
        return true;
    const uint64_t trailer = bytes.size() - kTrailer;
    const unsigned offsetSize = static_cast<unsigned char>(bytes[trailer + 6]);
    const unsigned refSize = static_cast<unsigned char>(bytes[trailer + 7]);
    const auto objects = read_be(bytes, trailer + 8, 8);
    const auto table = read_be(bytes, trailer + 24, 8);
    if (!objects || !table || offsetSize == 0 || offsetSize > 8 || refSize == 0 || refSize > 8 ||
        *table > trailer || *objects > (trailer - *table) / offsetSize)
        return true;
    auto offset_of = [&](uint64_t ref) {
        return read_be(bytes, *table + ref * offsetSize, offsetSize);
    };
    // An object's marker and count: the low nibble, or an integer object after it when 0xF.
    auto count_at = [&](uint64_t at, uint64_t &count, uint64_t &body) {
        if (at >= trailer)
            return false;
        const unsigned marker = static_cast<unsigned char>(bytes[at]);
        count = marker & 0xF;
        body = at + 1;
        if (count != 0xF)
            return true;
        if (body >= trailer || (static_cast<unsigned char>(bytes[body]) & 0xF0) != 0x10)
            return false;
        const unsigned size = 1u << (static_cast<unsigned char>(bytes[body]) & 0x0F);
        const auto n = read_be(bytes, body + 1, size);
        if (!n)
            return false;
        count = *n;
        body += 1 + size;
        return true;
    };
    auto look_at_key = [&](uint64_t ref) {
        const auto at = ref < *objects ? offset_of(ref) : std::nullopt;
        uint64_t count = 0, body = 0;
        if (!at || !count_at(*at, count, body))
            return false;
        const unsigned type = static_cast<unsigned char>(bytes[*at]) >> 4;
        if (type != 0x5 && type != 0x6 && type != 0x7)
            return true; // not a string: libplist refuses it as a key
        const uint64_t unit = type == 0x6 ? 2 : 1;
        if (count > (trailer - body) / unit)
            return false;
        const std::string_view text = bytes.substr(body, count * unit);
        if (unit == 1)
            return text.find('\0') == std::string_view::npos;
        for (uint64_t i = 0; i < text.size(); i += 2)
            if (text[i] == '\0' && text[i + 1] == '\0')
                return false;
        return true;
    };
    enum : uint8_t { kUnseen, kHoldsNoNul, kRefused };
    // By object, made at the first dictionary (a list of none needs none); a reference past the
    // objects is refused.
    std::vector<uint8_t> keys;
    auto key_holds_no_nul = [&](uint64_t ref) {
        if (ref >= *objects)
            return false;
        if (keys.empty())
            keys.assign(*objects, kUnseen);
        if (keys[ref] == kUnseen)
            keys[ref] = look_at_key(ref) ? kHoldsNoNul : kRefused;
        return keys[ref] == kHoldsNoNul;
    };
    for (uint64_t i = 0; i < *objects; ++i) {
        const auto at = offset_of(i);
        uint64_t count = 0, body = 0;
        if (!at || *at >= trailer || (static_cast<unsigned char>(bytes[*at]) >> 4) != 0xD ||
            !count_at(*at, count, body))
            continue;
        if (count > (trailer - body) / refSize)
            continue;
        for (uint64_t k = 0; k < count; ++k) {
            const auto ref = read_be(bytes, body + k * refSize, refSize);
            if (!ref || !key_holds_no_nul(*ref))
                return false;
        }
    }
    return true;
}

} // namespace

Plist parse_plist(std::string_view bytes, std::string *why) {
    if (bytes.empty() || bytes.size() > UINT32_MAX)
        return nullptr;
    if (std::optional<std::string> refused = plist_shape_refusal(bytes)) {
        if (why)
            *why = std::move(*refused);
        return nullptr;
    }
    if (bytes.starts_with("bplist00") && !binary_keys_hold_no_nul(bytes))
        return nullptr;
    plist_t root = nullptr;
    CLocaleScope c_numbers;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    return Plist(root);
}

std::optional<std::string> plist_to_xml(plist_t value) {
    if (!value)
        return std::nullopt;
    Writer w;
    w.out.reserve(1024); // most lists the device keeps fit: no growing on the way
    w.out = kHeader;
    if (!w.value(value, 0))
        return std::nullopt;
    w.out += kFooter;
    return std::move(w.out);
}

std::optional<std::string> plist_string_text(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_STRING)
        return std::nullopt;
    uint64_t length = 0;
    const char *text = plist_get_string_ptr(node, &length);
    if (!text)
        return std::string();
    // libplist copies a string node (plist_copy) with strdup but keeps its length: the copy of
    // a string that holds a NUL byte ends at that byte while its length says more. So a string
    // is read up to its first NUL, which it keeps (the XML writer refuses it by that NUL), and
    // never past it.
    const std::size_t upto = strnlen(text, length);
    return upto < length ? std::string(text, upto) + '\0' : std::string(text, length);
}

} // namespace trel::platform
