// One nesting limit for every reader of outside input: JSON texts and property lists (binary and
// XML) are taken up to kMaxNesting levels and refused past it with one reason, however deep,
// and nothing that writes a tree recurses past it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/nesting.hpp"
#include "platform/device/device_folder.hpp"
#include "platform/device/json_text.hpp"
#include "platform/plist/plist_shape.hpp"
#include "platform/plist/plist_xml.hpp"
#include "support/plist_shapes.hpp"

namespace {

using namespace trel::platform;
using trel::test::deep_binary_plist;
using trel::test::deep_xml_plist;
using trel::test::shared_binary_plist;
using trel::test::shared_chain_plist;
using trel::test::shared_leaf_plist;

const std::size_t kDepths[] = {1, kMaxNesting - 1, kMaxNesting, kMaxNesting + 1, 60'000};

TEST(Nesting, BinaryPropertyListsUpToTheLimit) {
    for (std::size_t depth : kDepths) {
        std::string why;
        Plist p = parse_plist(deep_binary_plist(depth), &why);
        if (depth <= kMaxNesting) {
            ASSERT_TRUE(p) << depth << ": " << why;
            std::optional<std::string> xml = plist_to_xml(p.get());
            ASSERT_TRUE(xml) << depth;
            // What the writer gives reads back at the same depth.
            EXPECT_TRUE(parse_plist(*xml)) << depth;
        } else {
            EXPECT_FALSE(p) << depth;
            EXPECT_EQ(why, "nested deeper than 256 levels") << depth;
        }
    }
}

TEST(Nesting, XmlPropertyListsUpToTheLimit) {
    for (std::size_t depth : kDepths) {
        for (const char *tag : {"array", "dict"}) {
            std::string why;
            Plist p = parse_plist(deep_xml_plist(depth, tag), &why);
            if (depth <= kMaxNesting) {
                EXPECT_TRUE(p) << depth << " " << tag << ": " << why;
            } else {
                EXPECT_FALSE(p) << depth << " " << tag;
                EXPECT_EQ(why, "nested deeper than 256 levels") << depth << " " << tag;
            }
        }
    }
}

TEST(Nesting, XmlMarkupThatIsNoElementHidesNoDepth) {
    const std::string open(kMaxNesting + 1, 'x');
    auto wrapped = [](const std::string &inner) {
        return "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">" + inner + "</plist>\n";
    };
    std::string deep, closers;
    for (std::size_t i = 0; i <= kMaxNesting; ++i) {
        deep += "<array>";
        closers += "</array>";
    }
    // Closing tags where libplist sees none (a comment, a CDATA section, a quoted attribute
    // value) must not let the real nesting through.
    const std::string cases[] = {
        deep + "<!-- " + closers + closers + " -->" + closers,
        deep + "<string><![CDATA[" + closers + closers + "]]></string>" + closers,
        "<array a=\"" + closers + closers + "\">" + deep.substr(7) + closers,
    };
    for (const std::string &text : cases) {
        std::string why;
        EXPECT_FALSE(parse_plist(wrapped(text), &why)) << text.substr(0, 80);
        EXPECT_EQ(why, "nested deeper than 256 levels");
    }
    // Openers in those places count for nothing libplist builds, but never for less.
    std::string why;
    EXPECT_TRUE(parse_plist(wrapped("<array><!-- <array> --></array>"), &why)) << why;
}

TEST(Nesting, XmlMarkupThatNeverClosesEndsTheScan) {
    std::string deep;
    for (std::size_t i = 0; i <= kMaxNesting; ++i)
        deep += "<array>";
    // Openers enough to make the scan walk the text, after markup that runs to the end of it:
    // the walk ends there (no read past the text), and libplist refuses what is left.
    const std::string openings[] = {
        "<!-- ", "<![CDATA[ ", "<?pi ", "<!DOCTYPE plist [ ", "<array a=\"", "</array a=\"",
    };
    for (const std::string &opening : openings) {
        std::string why;
        EXPECT_FALSE(
            parse_plist("<?xml version=\"1.0\"?>\n<plist version=\"1.0\">" + opening + deep, &why))
            << opening;
        EXPECT_NE(why, "nested deeper than 256 levels") << opening;
    }
}

TEST(Nesting, ABinaryListThatNamesOneObjectManyTimesIsMeasuredCopied) {
    // Each level holds the next one twice: 2^(levels+1) - 1 values once copied, in a file of a
    // hundred or two bytes, which may stand for kFewPlistNodes values.
    std::string why;
    EXPECT_TRUE(parse_plist(shared_binary_plist(10), &why)) << why;
    EXPECT_TRUE(parse_plist(shared_binary_plist(11), &why)) << why; // 4,095
    for (std::size_t levels : {12, 20, 40}) {
        EXPECT_FALSE(parse_plist(shared_binary_plist(levels), &why)) << levels;
        EXPECT_EQ(why, "stands for more than 4096 values");
    }
    // Shared objects still count their depth from every place that names them.
    EXPECT_EQ(plist_shape_refusal(shared_chain_plist(kMaxNesting)), std::nullopt);
    EXPECT_EQ(plist_shape_refusal(shared_chain_plist(kMaxNesting + 1)),
              "nested deeper than 256 levels");
    EXPECT_TRUE(parse_plist(shared_chain_plist(kMaxNesting)));
}

// A list may stand for as many values as it has bytes: every value of a list takes a reference of
// a byte or more unless an array or dictionary is named from two places, which no writer does.
// Strings named many times, as writers share them, stay within it.
TEST(Nesting, ABinaryListMayStandForAsManyValuesAsItHasBytes) {
    std::string why;
    const std::string leaves = shared_leaf_plist(200000);
    Plist many = parse_plist(leaves, &why);
    ASSERT_TRUE(many) << why;
    EXPECT_EQ(plist_array_get_size(many.get()), 200000u);
    // 32,767 values: refused in its own few bytes, taken in 40,000.
    EXPECT_FALSE(parse_plist(shared_binary_plist(14), &why));
    EXPECT_EQ(why, "stands for more than 4096 values");
    const std::string padded = shared_binary_plist(14, 40000);
    EXPECT_TRUE(parse_plist(padded, &why)) << why;
    const std::string short_of = shared_binary_plist(15, 40000); // 65,535 values
    EXPECT_FALSE(parse_plist(short_of, &why));
    EXPECT_EQ(why, "stands for more than " + std::to_string(short_of.size()) + " values");
    // Never more than kMaxPlistNodes, however long the list.
    EXPECT_EQ(plist_node_limit(std::size_t{1} << 30), kMaxPlistNodes);
    EXPECT_EQ(plist_node_limit(0), kFewPlistNodes);
    EXPECT_EQ(plist_shape_refusal(shared_binary_plist(20, 3u << 20)),
              "stands for more than 1048576 values");
}

TEST(Nesting, ABinaryListThatHoldsItselfIsRefused) {
    // One array whose only item is itself.
    std::string bytes = "bplist00";
    bytes += static_cast<char>(0xA1);
    bytes += '\0';
    const std::size_t table = bytes.size();
    bytes += static_cast<char>(8);
    std::string trailer(32, '\0');
    trailer[6] = 1;  // offset size
    trailer[7] = 1;  // reference size
    trailer[15] = 1; // one object
    trailer[31] = static_cast<char>(table);
    bytes += trailer;
    std::string why;
    EXPECT_FALSE(parse_plist(bytes, &why));
    EXPECT_EQ(why, "nested deeper than 256 levels");
}

TEST(Nesting, TheWritersRefuseAValueDeeperThanTheLimitWhoeverBuiltIt) {
    plist_t root = plist_new_array();
    plist_t at = root;
    for (std::size_t i = 0; i < kMaxNesting + 5; ++i) {
        plist_t next = plist_new_array();
        plist_array_append_item(at, next);
        at = next;
    }
    EXPECT_EQ(plist_to_xml(root), std::nullopt);
    nlohmann::json j = plist_to_json(root); // bounded: no crash, the deep part left out
    std::size_t depth = 0;
    for (const nlohmann::json *v = &j; v->is_array() && !v->empty(); v = &(*v)[0])
        ++depth;
    EXPECT_LE(depth, kMaxNesting + 1);
    plist_free(root);
}

std::string deep_json(std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
}

TEST(Nesting, JsonTextsUpToTheLimit) {
    for (std::size_t depth : kDepths) {
        for (auto [open, close] : {std::pair{'[', ']'}, std::pair{'{', '}'}}) {
            std::string text;
            if (open == '[') {
                text = deep_json(depth, '[', ']');
            } else {
                for (std::size_t i = 0; i < depth; ++i)
                    text += "{\"a\":";
                text += "1" + std::string(depth, '}');
            }
            nlohmann::json out;
            std::string error;
            const bool ok = parse_json_text(text, out, &error);
            if (depth <= kMaxNesting) {
                EXPECT_TRUE(ok) << depth << open << ": " << error;
                EXPECT_FALSE(out.dump().empty());
            } else {
                EXPECT_FALSE(ok) << depth << open;
                // Where the first level too deep opens: "[" is one byte, "{\"a\":" five.
                const std::size_t column = open == '[' ? kMaxNesting + 1 : 5 * kMaxNesting + 1;
                EXPECT_EQ(error, "line 1, column " + std::to_string(column) +
                                     ": nested deeper than 256 levels")
                    << depth << open;
            }
        }
    }
}

TEST(Nesting, JsonPlacesTheRefusalPastStringsCommentsAndLines) {
    std::string text = "{\"s\": \"[[[[{{{{\", // [[[[\n  \"v\": ";
    text += deep_json(kMaxNesting + 3, '[', ']') + "}";
    nlohmann::json out;
    std::string error;
    EXPECT_FALSE(parse_json_text(text, out, &error, /*comments=*/true));
    // The object is the first level: the 256th "[" is one too many.
    EXPECT_EQ(error, "line 2, column " + std::to_string(7 + kMaxNesting) +
                         ": nested deeper than 256 levels");
}

} // namespace
