/*
 * Unit tests for the small pieces the C interface rests on: copying text into caller buffers,
 * checking UTF-8, storing parameters, handing back text, formatting log lines and listing the
 * exported functions. Most tests walk a local table of inputs with expected results, while the
 * UTF-8 sweep compares the checker with a slow decoder written here. The request tests go through
 * plain function pointers into one shared registry that outlives each test, so they delete what
 * they create.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "api/trel_api.h"
#include "api/trel_api_list.hpp"
#include "platform/core/log.hpp"
#include "services/common/params.hpp"
#include "services/common/text.hpp"
#include "services/qorequest/QoRequestManager.hpp"
#include "support/test_support.hpp"

namespace trel {
namespace {

// Captures log lines for one test.
TEST(OutBuffer, CopiesLikeABoundedStringCopy) {
    // The result counts copied text bytes only, and a terminator is written only when room is
    // left. "en_US" into 5 bytes fills them with no NUL, into 6 it gains one, and both return 5.
    struct Case {
        const char *text;
        size_t capacity;
        std::string expect; // every byte written, NULs included
        size_t result;
    } cases[] = {
        {"en_US", 5, std::string("en_US", 5), 5},
        {"en_US", 6, std::string("en_US\0", 6), 5},
        {"en_US_POSIX", 8, std::string("en_US_PO", 8), 8},
        {"en_US_POSIX", 16, std::string("en_US_POSIX\0\0\0\0\0", 16), 11},
        {"", 4, std::string(4, '\0'), 0},
        {"abc", 1, "a", 1},
    };
    for (const Case &c : cases) {
        // Must stay larger than the biggest capacity in the table (16), because the byte at index
        // capacity is read below.
        char buf[32];
        // The '#' fill exposes both faults: padding that was not written as NUL, and a write past
        // the capacity.
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(copy_out(c.text, buf, c.capacity), c.result) << c.text << " / " << c.capacity;
        EXPECT_EQ(std::string(buf, c.capacity), c.expect) << c.text << " / " << c.capacity;
        EXPECT_EQ(buf[c.capacity], '#') << "wrote past the capacity";
    }
    char untouched = '#';
    EXPECT_EQ(copy_out("en_US", &untouched, 0), 0u);
    EXPECT_EQ(untouched, '#');
    EXPECT_EQ(copy_out("en_US", nullptr, 8), 0u);
}

TEST(Utf8, RejectsWhatThePlatformsStringConversionRejects) {
    // Among the bad rows, C0 AF is an overlong form, ED A0 80 encodes the surrogate U+D800, F4 90
    // 80 80 encodes U+110000, and C3 or E2 82 stop before their last continuation byte.
    struct Case {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"plain", true},     {"caf\xC3\xA9", true},   {"\xF0\x9F\x8E\xAE", true},  {"\xC3", false},
        {"\xC0\xAF", false}, {"\xED\xA0\x80", false}, {"\xF4\x90\x80\x80", false}, {"\xFF", false},
        {"a\x80", false},    {"\xE2\x82", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
        EXPECT_EQ(utf8_arg(c.bytes.c_str()).has_value(), c.valid) << c.bytes;
    }
    EXPECT_FALSE(utf8_arg(nullptr));
    // bytes_arg accepts bytes that are not UTF-8 and refuses only null, unlike utf8_arg.
    EXPECT_EQ(bytes_arg("\xFF")->size(), 1u);
    EXPECT_FALSE(bytes_arg(nullptr));
}

// The definition, one code point at a time: a lead byte's form, its continuation bytes, and
// the value neither overlong, a surrogate nor past U+10FFFF.
bool utf8_by_definition(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        // The count of continuation bytes; 4 marks a byte that cannot lead, namely 80 to BF and F8
        // to FF.
        std::size_t extra = c < 0x80             ? 0
                            : (c & 0xE0) == 0xC0 ? 1
                            : (c & 0xF0) == 0xE0 ? 2
                            : (c & 0xF8) == 0xF0 ? 3
                                                 : 4;
        // This bound must come before the loop below, which reads up to text[i + extra].
        if (extra == 4 || i + extra >= text.size())
            return false;
        // Keeps the lead byte's payload bits: the mask is 1F, 0F or 07 for one, two or three
        // continuation bytes. For C3 A9 that leaves 3, and the loop makes 3 << 6 | 29 = E9.
        unsigned cp = extra == 0 ? c : c & (0x3F >> extra);
        for (std::size_t k = 1; k <= extra; ++k) {
            auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80)
                return false;
            cp = cp << 6 | (b & 0x3F);
        }
        // Smallest value that needs each length, indexed by extra. C0 AF decodes to 2F, below 80,
        // so it is refused as overlong.
        const unsigned least[] = {0, 0x80, 0x800, 0x10000};
        if (cp < least[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

TEST(Utf8, AgreesWithTheDefinitionForEverySequenceAtEveryPlaceInAWord) {
    // Every sequence of one to three bytes, and four-byte ones over the bytes at the edges of
    // each range, alone and with ASCII around them so that they start at each place of an
    // eight-byte word and end at the text's end or before more ASCII.
    std::vector<std::string> sequences;
    for (int a = 0; a < 256; ++a) {
        sequences.push_back(std::string(1, static_cast<char>(a)));
        for (int b = 0; b < 256; ++b) {
            sequences.push_back({static_cast<char>(a), static_cast<char>(b)});
            // Third bytes come from the edge values only, and only after leads E0 to EF, which
            // keeps the sweep small enough to run. The brace form keeps zero bytes that a C string
            // would cut off.
            if (a >= 0xE0 && a <= 0xEF)
                for (int c : {0x00, 0x7F, 0x80, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF})
                    sequences.push_back(
                        {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        }
    }
    for (int a = 0xF0; a <= 0xF7; ++a)
        for (int b = 0; b < 256; ++b)
            for (int c : {0x7F, 0x80, 0xBF, 0xC0})
                for (int d : {0x7F, 0x80, 0xBF, 0xC0})
                    sequences.push_back({static_cast<char>(a), static_cast<char>(b),
                                         static_cast<char>(c), static_cast<char>(d)});
    for (const std::string &s : sequences) {
        bool expected = utf8_by_definition(s);
        ASSERT_EQ(is_valid_utf8(s), expected) << testing::PrintToString(s);
        // Offsets 3, 7, 8 and 13 start the sequence at positions 3, 7, 0 and 5 of a word; from 7,
        // a longer sequence crosses into the next. ASCII neither continues a sequence nor leads
        // one, so padding cannot change the expected verdict.
        for (std::size_t before : {3u, 7u, 8u, 13u})
            for (std::size_t after : {0u, 1u, 9u}) {
                std::string padded = std::string(before, 'a') + s + std::string(after, 'z');
                ASSERT_EQ(is_valid_utf8(padded), expected)
                    << testing::PrintToString(s) << " after " << before << ", before " << after;
            }
    }
    // A long ASCII run with one bad byte at each place of its last words.
    std::string run(64, 'x');
    EXPECT_TRUE(is_valid_utf8(run));
    for (std::size_t at = 40; at < run.size(); ++at) {
        std::string bad = run;
        bad[at] = '\x80';
        EXPECT_FALSE(is_valid_utf8(bad)) << at;
    }
}

TEST(ServiceParamsTest, LaterValueReplacesAndInvalidValueRemoves) {
    ServiceParams p;
    EXPECT_TRUE(p.set("app_id", "first"));
    EXPECT_TRUE(p.set("app_id", "second"));
    EXPECT_EQ(p.get("app_id"), "second");
    // C3 needs a continuation byte and '(' is not one. The call still returns true, since the key
    // was usable, but the earlier value is gone; a null value acts the same way.
    EXPECT_TRUE(p.set("app_id", "\xC3("));
    EXPECT_FALSE(p.get("app_id"));
    p.set("a", "1");
    EXPECT_TRUE(p.set("a", nullptr));
    EXPECT_FALSE(p.get("a"));
    // Unusable keys change nothing.
    p.set("kept", "v");
    EXPECT_FALSE(p.set(nullptr, "x"));
    EXPECT_FALSE(p.set("\xFF", "x"));
    // Comparing the whole map also shows that the removed keys left no empty entries.
    EXPECT_EQ(p.snapshot(), (std::map<std::string, std::string>{{"kept", "v"}}));
}

TEST(ReturnedTextTest, StaysValidUntilTheNextSet) {
    ReturnedText t;
    // The pointer is read before the next set, because it is only promised to hold until then.
    const char *first = t.set("first");
    EXPECT_STREQ(first, "first");
    EXPECT_STREQ(t.set("second"), "second");
    EXPECT_STREQ(t.empty(), "");
}

TEST(LogLine, HasTheLayoutTimeSignatureMessage) {
    test::LogCapture capture;
    double before = absolute_time_now();
    log_line(api::sig::qoadmob_create_request_show_video_ad.c_str(), "%s %d", "shown", 3);
    log_block(api::sig::qocloud_create_request_push_slot.c_str(), "%s",
              "could not get default store");
    log_line("-[QoAdMob adDidDismissFullScreenContent:]", "%s", "100% %n %s");
    log_plain("found game.love in main bundle %s", "/b/g.love");
    double after = absolute_time_now();
    const std::vector<std::string> lines = capture.lines();
    // Fatal, because the checks below index all four lines.
    ASSERT_EQ(lines.size(), 4u);

    // Holds iterators into the matched string, so lines must outlive it.
    std::smatch m;
    std::regex layout(R"(^\((\d+\.\d{6})\) (.*) - (.*)$)");
    ASSERT_TRUE(std::regex_match(lines[0], m, layout)) << lines[0];
    double t = std::stod(m[1]);
    // The printed time is rounded to six decimals and may fall slightly outside the bracket.
    EXPECT_GE(t, before - 1e-6);
    EXPECT_LE(t, after + 1e-6);
    // The window spans roughly 2023 to 2039 counted from 2001. A count from 1970 would exceed the
    // upper bound, and a count since boot would miss the lower one.
    EXPECT_GT(t, 7.0e8) << "seconds since 2001, not since 1970 or since boot";
    EXPECT_LT(t, 1.2e9);
    EXPECT_EQ(m[2], "int qoadmob_create_request_show_video_ad(const char *)");
    EXPECT_EQ(m[3], "shown 3");

    ASSERT_TRUE(std::regex_match(lines[1], m, layout));
    EXPECT_EQ(m[2], "int qocloud_create_request_push_slot(const char *, int, const char *, "
                    "_Bool)_block_invoke");
    ASSERT_TRUE(std::regex_match(lines[2], m, layout));
    EXPECT_EQ(m[3], "100% %n %s") << "outside text is an argument, never a format";
    EXPECT_EQ(lines[3], "found game.love in main bundle /b/g.love");
}

TEST(ApiList, HoldsEachFunctionOnceWithItsCSignature) {
    std::set<std::string_view> names;
    for (const api::Entry &e : api::entries)
        EXPECT_TRUE(names.insert(e.name).second) << e.name << " is in the list twice";
    struct Case {
        std::string_view got, want;
    } cases[] = {
        {api::sig::qodeeplink_initialize.view(), "_Bool qodeeplink_initialize(void)"},
        {api::sig::gkw_ach_get_cached.view(), "const char *gkw_ach_get_cached(void)"},
        {api::sig::qohttps_get_https_response_data.view(),
         "const void *qohttps_get_https_response_data(int, size_t *)"},
        {api::sig::trel_get_current_locale.view(),
         "size_t trel_get_current_locale(char *, size_t)"},
        {api::sig::qofb_cr_set_collection.view(), "void qofb_cr_set_collection(_Bool)"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.got, c.want);
    // The declarations text spells the type bool where the signatures say _Bool, and holds one
    // newline per entry.
    std::string cdef = api::cdef_text();
    EXPECT_NE(
        cdef.find("int qocloud_create_request_push_slot(const char *, int, const char *, bool);\n"),
        std::string::npos);
    EXPECT_EQ(std::count(cdef.begin(), cdef.end(), '\n'), std::ssize(api::entries));
}

// Every family's status and delete functions reach the one shared registry.
struct Family {
    const char *prefix;
    int (*status)(int);
    void (*remove)(int);
};
const Family kFamilies[] = {
    {"gkw", gkw_get_request_status, gkw_delete_request},
    {"qofb", qofb_get_request_status, qofb_delete_request},
    {"qoadmob", qoadmob_get_request_status, qoadmob_delete_request},
    {"qohttps", qohttps_get_request_status, qohttps_delete_request},
    {"qogump", qogump_get_request_status, qogump_delete_request},
    {"skw", skw_get_request_status, skw_delete_request},
    {"qocloud", qocloud_get_request_status, qocloud_delete_request},
};

TEST(RequestFunctions, EveryFamilyReadsAndDeletesAnyServicesRequest) {
    auto &shared = QoRequestManager::shared();
    for (const Family &reader : kFamilies) {
        // Made afresh for each family, since the remove call below consumes it. Its id is read
        // again after removal, so the handle must outlast the registry's entry.
        auto pending = shared.createRequestWithType(101);
        auto failed = shared.createRequestWithType(601);
        failed->setErrorCode(9601, nullptr);
        EXPECT_EQ(reader.status(pending->mId()), 1) << reader.prefix;
        EXPECT_EQ(reader.status(failed->mId()), 9601) << reader.prefix;
        reader.remove(pending->mId());
        EXPECT_EQ(reader.status(pending->mId()), -1) << reader.prefix;
        EXPECT_EQ(shared.getRequestStatus(failed->mId()), 9601) << "only the named id goes";
        shared.deleteRequest(failed->mId());
    }
}

TEST(RequestFunctions, BadIdsChangeNothing) {
    auto &shared = QoRequestManager::shared();
    auto live = shared.createRequestWithType(302);
    size_t before = shared.size();
    for (const Family &f : kFamilies) {
        // The smallest int is written as a subtraction because 2147483648 does not fit an int
        // literal.
        for (int id : {0, -1, -2147483647 - 1, live->mId() + 1000, 2147483647}) {
            EXPECT_EQ(f.status(id), -1) << f.prefix << " " << id;
            f.remove(id);
        }
    }
    // An unchanged size alone could hide a swap, so the live request's status is checked too.
    EXPECT_EQ(shared.size(), before);
    EXPECT_EQ(shared.getRequestStatus(live->mId()), 1);
    shared.deleteRequest(live->mId());
}

} // namespace
} // namespace trel
