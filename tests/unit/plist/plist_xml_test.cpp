#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/plist/plist_xml.hpp"
#include "support/test_support.hpp"

namespace trel::platform {
namespace {

const std::string kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                          "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                          "<plist version=\"1.0\">\n";

// A dictionary of every value kind, nested, with keys inserted out of order.
Plist sample() {
    plist_t root = plist_new_dict();
    plist_dict_set_item(root, "zeta", plist_new_string("a < b & c > d"));
    plist_dict_set_item(root, "alpha", plist_new_uint(static_cast<uint64_t>(-42)));
    plist_dict_set_item(root, "real", plist_new_real(0.1));
    plist_dict_set_item(root, "whole", plist_new_real(3.0));
    plist_dict_set_item(root, "yes", plist_new_bool(1));
    plist_dict_set_item(root, "no", plist_new_bool(0));
    // 2020-02-29T12:34:56Z is 604672496 s after 2001-01-01.
    plist_dict_set_item(root, "when", plist_new_date(604672496, 0));
    std::string bytes;
    for (int i = 0; i < 100; ++i)
        bytes += static_cast<char>(i * 7);
    plist_t nested = plist_new_dict();
    plist_dict_set_item(nested, "blob", plist_new_data(bytes.data(), bytes.size()));
    plist_dict_set_item(nested, "empty", plist_new_dict());
    plist_dict_set_item(nested, "list", plist_new_array());
    plist_array_append_item(plist_dict_get_item(nested, "list"), plist_new_string("x"));
    plist_array_append_item(plist_dict_get_item(nested, "list"), plist_new_array());
    plist_dict_set_item(root, "nested", nested);
    return Plist(root);
}

TEST(PlistXml, WritesThePlatformsBytes) {
    std::optional<std::string> xml = plist_to_xml(sample().get());
    ASSERT_TRUE(xml);
    const std::string want = kHead +
                             "<dict>\n"
                             "\t<key>alpha</key>\n"
                             "\t<integer>-42</integer>\n"
                             "\t<key>nested</key>\n"
                             "\t<dict>\n"
                             "\t\t<key>blob</key>\n"
                             "\t\t<data>\n"
                             "\t\tAAcOFRwjKjE4P0ZNVFtiaXB3foWMk5qhqK+2vcTL0tng5+71/AMKERgfJi00\n"
                             "\t\tO0JJUFdeZWxzeoGIj5adpKuyucDHztXc4+rx+P8GDRQbIikwNz5FTFNaYWhv\n"
                             "\t\tdn2Ei5KZoKeutQ==\n"
                             "\t\t</data>\n"
                             "\t\t<key>empty</key>\n"
                             "\t\t<dict/>\n"
                             "\t\t<key>list</key>\n"
                             "\t\t<array>\n"
                             "\t\t\t<string>x</string>\n"
                             "\t\t\t<array/>\n"
                             "\t\t</array>\n"
                             "\t</dict>\n"
                             "\t<key>no</key>\n"
                             "\t<false/>\n"
                             "\t<key>real</key>\n"
                             "\t<real>0.10000000000000001</real>\n"
                             "\t<key>when</key>\n"
                             "\t<date>2020-02-29T12:34:56Z</date>\n"
                             "\t<key>whole</key>\n"
                             "\t<real>3</real>\n"
                             "\t<key>yes</key>\n"
                             "\t<true/>\n"
                             "\t<key>zeta</key>\n"
                             "\t<string>a &lt; b &amp; c &gt; d</string>\n"
                             "</dict>\n"
                             "</plist>\n";
    EXPECT_EQ(*xml, want);
}

TEST(PlistXml, EmptyDictionaryAndTopLevelScalars) {
    Plist empty(plist_new_dict());
    EXPECT_EQ(plist_to_xml(empty.get()), kHead + "<dict/>\n</plist>\n");
    Plist s(plist_new_string("save"));
    EXPECT_EQ(plist_to_xml(s.get()), kHead + "<string>save</string>\n</plist>\n");
    Plist d(plist_new_data("\x01\x02", 2));
    EXPECT_EQ(plist_to_xml(d.get()), kHead + "<data>\nAQI=\n</data>\n</plist>\n");
    EXPECT_FALSE(plist_to_xml(nullptr));
    Plist bad(plist_new_string("\xFF\xFE"));
    EXPECT_FALSE(plist_to_xml(bad.get())) << "a string that is not UTF-8 has no XML form";
}

// Counts the strings of a tree that hold a NUL byte, reading each whole.
int strings_with_nul(plist_t node) {
    if (std::optional<std::string> text = plist_string_text(node))
        return text->find('\0') != std::string::npos ? 1 : 0;
    int found = 0;
    if (plist_get_node_type(node) == PLIST_ARRAY)
        for (uint32_t i = 0; i < plist_array_get_size(node); ++i)
            found += strings_with_nul(plist_array_get_item(node, i));
    if (plist_get_node_type(node) == PLIST_DICT) {
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char *key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            if (!key)
                break;
            std::free(key);
            found += strings_with_nul(value);
        }
        std::free(it);
    }
    return found;
}

TEST(PlistXml, AStringWithANulByteIsReadWholeAndHasNoXmlForm) {
    // A list the fuzzer made: one of its strings holds a NUL byte, on which libplist's own
    // string copy aborts the process.
    std::ifstream in(TREL_NUL_PLIST, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Plist list = parse_plist(bytes);
    ASSERT_TRUE(list);
    EXPECT_GE(strings_with_nul(list.get()), 1);
    EXPECT_FALSE(plist_to_xml(list.get())) << "XML cannot carry a NUL character";
    Plist number(plist_new_uint(3));
    EXPECT_FALSE(plist_string_text(number.get()));
}

// Every string of a tree, read as plist_string_text reads it, in the tree's order.
void string_texts(plist_t node, std::vector<std::string> &out) {
    if (std::optional<std::string> text = plist_string_text(node))
        return out.push_back(*text);
    if (plist_get_node_type(node) == PLIST_ARRAY)
        for (uint32_t i = 0; i < plist_array_get_size(node); ++i)
            string_texts(plist_array_get_item(node, i), out);
    if (plist_get_node_type(node) == PLIST_DICT)
        for (const char *key : {"name", "nested", "a", "b", "list"})
            if (plist_t item = plist_dict_get_item(node, key))
                string_texts(item, out);
}

TEST(PlistXml, ACopiedStringWithANulByteIsReadUpToItsNul) {
    // A binary list the fuzzer made: a UTF-16 string that ends in NUL characters. libplist's
    // copy of the node (as the user defaults hand out a value) keeps the string's length but
    // holds only the bytes before the first NUL; reading the copy by its length read past it.
    std::ifstream in(TREL_NUL_UTF16_PLIST, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Plist list = parse_plist(bytes);
    ASSERT_TRUE(list);
    Plist copy(plist_copy(list.get()));
    std::vector<std::string> read, copied;
    string_texts(list.get(), read);
    string_texts(copy.get(), copied);
    ASSERT_GE(read.size(), 2u);
    EXPECT_EQ(read, copied) << "a copy reads as the list it was copied from";
    EXPECT_EQ(strings_with_nul(copy.get()), 1);
    EXPECT_EQ(read.front().find('\0'), read.front().size() - 1)
        << "the string is read up to its first NUL, which it keeps";
    EXPECT_FALSE(plist_to_xml(copy.get())) << "XML cannot carry a NUL character";
}

TEST(PlistXml, AKeyNodeIsNoValueAndIsRefusedUnread) {
    // The fuzzer reached the writer with a key node whose text held a NUL byte, and libplist
    // aborts the process when such a key's text is read. A key is only ever a dictionary's:
    // handed to the writer on its own, it is refused without being read.
    Plist dict = parse_plist("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">"
                             "<dict><key>a</key><string>b</string></dict></plist>\n");
    ASSERT_TRUE(dict);
    plist_t key = plist_dict_item_get_key(plist_dict_get_item(dict.get(), "a"));
    ASSERT_TRUE(key);
    ASSERT_EQ(plist_get_node_type(key), PLIST_KEY);
    EXPECT_FALSE(plist_to_xml(key));
    EXPECT_TRUE(plist_to_xml(dict.get())) << "the dictionary that holds it is written";
}

// A binary list of one dictionary holding one entry, its key and value given as whole
// objects (marker byte and body).
std::string binary_one_entry(const std::string &key, const std::string &value) {
    std::string out = "bplist00";
    out += std::string("\xd1\x01\x02", 3);
    const size_t keyAt = out.size();
    out += key;
    const size_t valueAt = out.size();
    out += value;
    const size_t table = out.size();
    out += {char(8), char(keyAt), char(valueAt)};
    std::string trailer(32, '\0');
    trailer[6] = 1;  // offset size
    trailer[7] = 1;  // reference size
    trailer[15] = 3; // objects
    trailer[31] = char(table);
    return out + trailer;
}

TEST(PlistXml, ABinaryListWithANulInAKeyIsRefused) {
    // The fuzzer found it: libplist keeps such a key but aborts the process on every later
    // walk of its dictionary (the XML writer, a defaults lookup).
    using namespace std::string_literals;
    struct Case {
        const char *what;
        std::string key, value;
        bool read;
    };
    const Case cases[] = {
        {"ASCII key a\\0b",
         "\x53"
         "a\0b"s,
         "\x51x", false},
        {"UTF-16 key e-acute, NUL", "\x62\x00\xe9\x00\x00"s, "\x51x", false},
        {"UTF-16 key e-acute, b", "\x62\x00\xe9\x00\x62"s, "\x51x", true},
        {"plain key, NUL in the value",
         "\x52"
         "ab",
         "\x53x\0y"s, true},
    };
    for (const Case &c : cases) {
        Plist list = parse_plist(binary_one_entry(c.key, c.value));
        EXPECT_EQ(bool(list), c.read) << c.what;
        if (list) {
            EXPECT_EQ(plist_dict_get_size(list.get()), 1u) << c.what;
        }
    }
}

// A binary list of an array of `count` dictionaries that all name one key object (`key`, a
// whole object) for one value ("x"); two-byte offsets and references.
std::string binary_shared_key(std::size_t count, const std::string &key) {
    auto put16 = [](std::string &out, std::size_t v) {
        out += char((v >> 8) & 0xff);
        out += char(v & 0xff);
    };
    const std::size_t keyRef = count + 1, valueRef = count + 2, objects = count + 3;
    std::string out = "bplist00";
    std::vector<std::size_t> offsets;
    offsets.push_back(out.size()); // the array
    out += "\xaf\x11";
    put16(out, count);
    for (std::size_t i = 0; i < count; ++i)
        put16(out, 1 + i);
    for (std::size_t i = 0; i < count; ++i) { // the dictionaries
        offsets.push_back(out.size());
        out += "\xd1";
        put16(out, keyRef);
        put16(out, valueRef);
    }
    offsets.push_back(out.size());
    out += key;
    offsets.push_back(out.size());
    out += "\x51x";
    const std::size_t table = out.size();
    for (std::size_t at : offsets)
        put16(out, at);
    std::string trailer(32, '\0');
    trailer[6] = 2; // offset size
    trailer[7] = 2; // reference size
    trailer[14] = char((objects >> 8) & 0xff);
    trailer[15] = char(objects & 0xff);
    trailer[30] = char((table >> 8) & 0xff);
    trailer[31] = char(table & 0xff);
    return out + trailer;
}

// Thousands of dictionaries naming one long key: read when the key holds no NUL, refused when
// it does, whichever dictionary is looked at first.
TEST(PlistXml, DictionariesThatShareAKeyAreReadOrRefusedTogether) {
    using namespace std::string_literals;
    const std::string text(1000, 'k');
    // An ASCII string of 1,000 bytes: marker 0x5F, then its count as an integer object.
    const std::string key = "\x5f\x11\x03\xe8"s + text;
    const std::string nulKey = "\x5f\x11\x03\xe8"s + text.substr(0, 999) + '\0';
    Plist list = parse_plist(binary_shared_key(3000, key));
    ASSERT_TRUE(list);
    ASSERT_EQ(plist_get_node_type(list.get()), PLIST_ARRAY);
    ASSERT_EQ(plist_array_get_size(list.get()), 3000u);
    plist_t last = plist_array_get_item(list.get(), 2999);
    EXPECT_TRUE(plist_dict_get_item(last, text.c_str()));
    EXPECT_FALSE(parse_plist(binary_shared_key(3000, nulKey)));
}

TEST(PlistXml, ParsesBackAsPythonsPlistlibReadsIt) {
    std::optional<std::string> xml = plist_to_xml(sample().get());
    ASSERT_TRUE(xml);
    test::TempDir tmp("trel-plist");
    const std::filesystem::path &dir = tmp.path();
    std::ofstream(dir / "in.plist") << *xml;
    std::string cmd =
        "python3 -c \"import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); "
        "print(sorted(d)); print(d['alpha'], d['real'], d['whole'], d['yes'], "
        "d['no'], d['when'].isoformat(), d['zeta']); n=d['nested']; "
        "print(n['blob']==bytes((i*7)%256 for i in range(100)), n['empty'], n['list'])\" " +
        (dir / "in.plist").string();
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    std::string out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p))
        out.append(buf, n);
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(out, "['alpha', 'nested', 'no', 'real', 'when', 'whole', 'yes', 'zeta']\n"
                   "-42 0.1 3.0 True False 2020-02-29T12:34:56 a < b & c > d\n"
                   "True {} ['x', []]\n");
}

TEST(PlistXml, RoundTripsThroughTheParser) {
    std::optional<std::string> xml = plist_to_xml(sample().get());
    ASSERT_TRUE(xml);
    Plist back = parse_plist(*xml);
    ASSERT_TRUE(back);
    EXPECT_EQ(plist_to_xml(back.get()), xml);
    EXPECT_FALSE(parse_plist("not a plist"));
    EXPECT_FALSE(parse_plist(""));
}

} // namespace
} // namespace trel::platform
