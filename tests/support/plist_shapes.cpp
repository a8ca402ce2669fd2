/*
 * Builds property lists with extreme shapes, very deep or heavily shared, for exercising code that
 * reads them. The binary builders choose only which object refers to which, and binary() turns
 * that list into a file. Two of them then patch the result, relying on the table offset being its
 * last 8 bytes. The XML builder writes its text directly.
 */
#include "support/plist_shapes.hpp"

#include <cstdint>
#include <vector>

namespace trel::test {

namespace {

// Appends the low `size` bytes of n, highest first: 0x1234 in four bytes becomes 00 00 12 34.
void big_endian(std::string &out, std::uint64_t n, unsigned size) {
    for (unsigned i = size; i-- > 0;)
        out += static_cast<char>((n >> (8 * i)) & 0xFF);
}

// Objects given as (marker, references); four-byte references and offsets.
struct Object {
    // For an array the low four bits stay zero here; binary() fills in the count.
    unsigned char marker;
    std::vector<std::uint64_t> refs;
};

std::string binary(const std::vector<Object> &objects, std::uint64_t top = 0) {
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const Object &o : objects) {
        offsets.push_back(out.size());
        const bool container = (o.marker >> 4) == 0xA;
        // A count below 15 fits in the marker, so three references give A3. The value 15 means
        // that the count follows: twenty references give AF 13 and eight bytes ending in 14.
        if (container && o.refs.size() >= 15) {
            out += static_cast<char>(0xAF);
            out += static_cast<char>(0x13); // an 8-byte integer count follows
            big_endian(out, o.refs.size(), 8);
        } else {
            out += static_cast<char>(container ? 0xA0 | o.refs.size() : o.marker);
        }
        for (std::uint64_t r : o.refs)
            big_endian(out, r, 4);
    }
    const std::uint64_t table = out.size();
    for (std::uint64_t at : offsets)
        big_endian(out, at, 4);
    // The trailer is 32 bytes: six of padding, two sizes and three 8-byte numbers.
    out.append(6, '\0');
    out += static_cast<char>(4); // offset size
    out += static_cast<char>(4); // reference size
    big_endian(out, objects.size(), 8);
    big_endian(out, top, 8);
    big_endian(out, table, 8);
    return out;
}

} // namespace

// Array i holds array i + 1 and the last is empty. The depth must be at least 1, as the top
// reference names object 0.
std::string deep_binary_plist(std::size_t depth) {
    std::vector<Object> objects;
    for (std::size_t i = 0; i < depth; ++i)
        objects.push_back({0xA0, i + 1 < depth ? std::vector<std::uint64_t>{i + 1}
                                               : std::vector<std::uint64_t>{}});
    return binary(objects);
}

std::string deep_xml_plist(std::size_t depth, const char *tag) {
    const std::string name = tag;
    const bool dict = name == "dict";
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
    for (std::size_t i = 0; i < depth; ++i) {
        out += "<" + name + ">";
        // A dict needs a key before its value, and the innermost has no value. Depth 2 gives a
        // dict with key k holding an empty dict.
        if (dict && i + 1 < depth)
            out += "<key>k</key>";
    }
    for (std::size_t i = 0; i < depth; ++i)
        out += "</" + name + ">";
    out += "\n</plist>\n";
    return out;
}

// Each array names the next one twice, so the file grows by one object per level while the
// expanded tree doubles: 3 levels are 4 objects but 8 leaves.
std::string shared_binary_plist(std::size_t levels, std::size_t padding) {
    std::vector<Object> objects;
    for (std::size_t i = 0; i < levels; ++i)
        objects.push_back({0xA0, {i + 1, i + 1}});
    objects.push_back({0x09, {}}); // true
    std::string list = binary(objects);
    if (padding == 0)
        return list;
    // Bytes of nothing before the offset table, which the trailer names where it now is.
    const std::size_t trailer = list.size() - 32;
    std::uint64_t table = 0;
    for (int i = 0; i < 8; ++i)
        table = (table << 8) | static_cast<unsigned char>(list[trailer + 24 + i]);
    // The objects lie before the table, so their offsets stay right and just the trailer needs
    // changing.
    list.insert(table, padding, '\xEE');
    std::string moved;
    big_endian(moved, table + padding, 8);
    list.replace(list.size() - 8, 8, moved);
    return list;
}

std::string shared_leaf_plist(std::size_t count) {
    std::vector<Object> objects{{0xA0, std::vector<std::uint64_t>(count, 1)}, {0x51, {}}};
    std::string list = binary(objects);
    // The second object is the one-character string "x": its text after its marker.
    const std::size_t trailer = list.size() - 32;
    std::uint64_t table = 0;
    for (int i = 0; i < 8; ++i)
        table = (table << 8) | static_cast<unsigned char>(list[trailer + 24 + i]);
    // binary() wrote the string's marker without its text. As the last object it ends where the
    // table begins, so the text belongs exactly there.
    list.insert(table, "x");
    std::string moved;
    big_endian(moved, table + 1, 8);
    list.replace(list.size() - 8, 8, moved);
    return list;
}

// For depth 5 the references are 0: [2, 1], 1: [2], 2: [3], 3: [4], 4: []. The chain is met first
// directly, then one level deeper through the wrapper, and that longer path has exactly 5 arrays.
// The depth must be at least 3, or object 2 would not exist.
std::string shared_chain_plist(std::size_t depth) {
    // 0: [chain, wrapper]; 1: wrapper [chain]; 2...: the chain.
    const std::size_t chain = depth - 2;
    std::vector<Object> objects{{0xA0, {2, 1}}, {0xA0, {2}}};
    for (std::size_t i = 0; i < chain; ++i)
        objects.push_back({0xA0, i + 1 < chain ? std::vector<std::uint64_t>{3 + i}
                                               : std::vector<std::uint64_t>{}});
    return binary(objects);
}

} // namespace trel::test
