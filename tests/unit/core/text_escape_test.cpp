// Outside text shown on a terminal or in a log line: controls written out, the rest unchanged.
#include <gtest/gtest.h>

#include <string>

#include "platform/core/log.hpp"
#include "platform/core/text_escape.hpp"
#include "support/test_support.hpp"

namespace trel {
namespace {

TEST(TextEscape, ControlsAreWrittenOutAndTextIsKept) {
    struct Case {
        std::string in, out, with_line_feeds;
    } cases[] = {
        {"plain text, tabs\tand all", "plain text, tabs\tand all", "plain text, tabs\tand all"},
        {"a\nb", "a\\nb", "a\nb"},
        {"a\r\nb", "a\\r\\nb", "a\\r\nb"},
        {"\x1b[2J\x1b]0;title\x07", "\\u001b[2J\\u001b]0;title\\u0007",
         "\\u001b[2J\\u001b]0;title\\u0007"},
        {std::string("nul\0here", 8), "nul\\u0000here", "nul\\u0000here"},
        {"del\x7f", "del\\u007f", "del\\u007f"},
        {"csi \xc2\x9b"
         "31m",
         "csi \\u009b31m", "csi \\u009b31m"},                     // C1 in UTF-8
        {"lone \x9b byte", "lone \\x9b byte", "lone \\x9b byte"}, // not UTF-8
        {"cut \xe2\x82", "cut \\xe2\\x82", "cut \\xe2\\x82"},
        {"Gr\xc3\xbc\xc3\x9f"
         "e \xe2\x82\xac \xf0\x9f\x8e\xae",
         "Gr\xc3\xbc\xc3\x9f"
         "e \xe2\x82\xac \xf0\x9f\x8e\xae",
         "Gr\xc3\xbc\xc3\x9f"
         "e \xe2\x82\xac \xf0\x9f\x8e\xae"},
        {"\xc2\xa0nbsp", "\xc2\xa0nbsp", "\xc2\xa0nbsp"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
        EXPECT_EQ(shown_text(c.in), c.out) << c.in;
        EXPECT_EQ(escape_controls(c.in, /*keep_line_feeds=*/true), c.with_line_feeds) << c.in;
    }
}

// A log line keeps its own line feeds (the platform writes some lines over several) and writes
// out every other control, wherever it came from.
TEST(TextEscape, ALogLineCarriesNoControlButItsLineFeeds) {
    test::LogCapture log;
    log_plain("one\nand two; %s", "with\r a bell\x07 and \x1b[31mred");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "one\nand two; with\\r a bell\\u0007 and \\u001b[31mred");
    log_plain("%s", shown_text("a URL\r\nwith a forged line").c_str());
    EXPECT_EQ(log.lines().back(), "a URL\\r\\nwith a forged line");
}

} // namespace
} // namespace trel
