// The log line's own formatting: every conversion as the C library writes it, and every text
// argument taken for outside text, which cannot end its line.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/core/log.hpp"
#include "support/test_support.hpp"

namespace trel {
namespace {

// The C library's text for the same format and arguments.
std::string printed(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string printed(const char *format, ...) {
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    std::string text(n < 0 ? 0 : static_cast<size_t>(n) + 1, '\0');
    if (n >= 0)
        std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    va_end(args);
    if (n < 0)
        return "(vsnprintf failed)";
    text.pop_back();
    return text;
}

// A line through vlog_line, as a service's own variadic helper writes one.
void forwarded(const char *signature, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void forwarded(const char *signature, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vlog_line(signature, "_block_invoke_2", format, args);
    va_end(args);
}

// The message of the last "(<time>) <signature> - <message>" line.
std::string message_of(const std::string &line) {
    const std::size_t at = line.find(" - ");
    return at == std::string::npos ? "(no message in " + line + ")" : line.substr(at + 3);
}

#define EXPECT_AS_PRINTED(...)                                                                     \
    do {                                                                                           \
        log_plain(__VA_ARGS__);                                                                    \
        ASSERT_FALSE(log.lines().empty());                                                         \
        EXPECT_EQ(log.lines().back(), printed(__VA_ARGS__)) << #__VA_ARGS__;                       \
    } while (0)

// Texts without a control character come out as vsnprintf writes them, whatever the conversion
// around them: each argument is read as its conversion says (an int, a double and a size_t taken
// in the wrong place would show here as wrong figures or a crash).
TEST(LogFormat, EveryConversionIsWrittenAsTheCLibraryWritesIt) {
    test::LogCapture log;
    const char *null_text = std::getenv("TREL_LOG_TEST_NO_SUCH_VARIABLE");
    int local = 0;
    EXPECT_AS_PRINTED("plain, no conversion");
    EXPECT_AS_PRINTED("100%% sure");
    EXPECT_AS_PRINTED("%d %i %u %x %X %o", -42, 7, 4000000000u, 255u, 255u, 8u);
    EXPECT_AS_PRINTED("%hhd %hd %ld %lld %lu %llu", static_cast<signed char>(-3),
                      static_cast<short>(-300), -3000000000L, -9000000000000LL, 4000000000UL,
                      18000000000000000000ULL);
    EXPECT_AS_PRINTED("%zu %zd %jd %ju %td", static_cast<size_t>(123456789012),
                      static_cast<ssize_t>(-5), static_cast<intmax_t>(-6),
                      static_cast<uintmax_t>(7), static_cast<ptrdiff_t>(-8));
    EXPECT_AS_PRINTED("%f %.3f %10.2f %-10.1f| %e %E %g %G %a", 3.25, -1.0 / 3, 2.5, 9.75,
                      12345.678, 1e-300, 0.0001, 1e20, 1.5);
    EXPECT_AS_PRINTED("%Lf %.2Lg", 1.25L, 1e100L);
    EXPECT_AS_PRINTED("%+d % d %#x %#o %05d %-5d|", 5, 5, 255u, 8u, 42, 42);
    EXPECT_AS_PRINTED("%*d|%-*d|%*d|%.*f", 6, 1, 6, 2, -6, 3, 2, 3.14159);
    EXPECT_AS_PRINTED("[%s] [%8s] [%-8s] [%.3s] [%.*s] [%*s] [%.0s]", "text", "right", "left",
                      "cut here", 2, "ab|cd", 5, "x", "gone");
    log_plain("[%s] [%10s]", null_text, null_text); // as the C library writes a null text
    EXPECT_EQ(log.lines().back(), "[(null)] [    (null)]");
    EXPECT_AS_PRINTED("%c%c%c %3c", 'a', 'b', 'c', 'd');
    EXPECT_AS_PRINTED("%p %p", static_cast<void *>(&local), static_cast<void *>(nullptr));
    EXPECT_AS_PRINTED("%s and %d and %s and %.1f and %zu", "one", 2, "three", 4.0, size_t{5});
    EXPECT_AS_PRINTED("caf\xc3\xa9 %s \xe2\x82\xac", "Gr\xc3\xbc\xc3\x9f"
                                                     "e");
    // A precision bounds what is read: the text need not end within it.
    const char unterminated[3] = {'a', 'b', 'c'};
    log_plain("%.3s!", unterminated);
    EXPECT_EQ(log.lines().back(), "abc!");
    const std::string long_text(5000, 'x');
    EXPECT_AS_PRINTED("long: %s, %d", long_text.c_str(), 1);
    EXPECT_AS_PRINTED("%s", "100% %n %s, an argument, never a format");
}

// Outside texts with line breaks and escape sequences, through every way a line is logged: each
// stays on its one line, written out, whatever conversion carries it.
TEST(LogFormat, OutsideTextCannotEndItsLineThroughAnyFunction) {
    struct Case {
        std::string text, shown;
    } cases[] = {
        {"https://x.example/a\r\n(1.0) forged - a line of its own",
         "https://x.example/a\\r\\n(1.0) forged - a line of its own"},
        {"one\ntwo\n", "one\\ntwo\\n"},
        {"\n", "\\n"},
        {"cr only\r", "cr only\\r"},
        {"\x1b[2J\x1b]0;title\x07\n", "\\u001b[2J\\u001b]0;title\\u0007\\n"},
        {"tab\tkept", "tab\tkept"},
        {"caf\xc3\xa9\n\xe2\x82\xac", "caf\xc3\xa9\\n\xe2\x82\xac"},
        {"next line \xc2\x85 (C1)", "next line \\u0085 (C1)"},
        {"not UTF-8 \xff\n", "not UTF-8 \\xff\\n"},
    };
    const char *sig = "int qofb_a_log_analytics_event(const char *, const char *)";
    test::LogCapture log;
    for (const Case &c : cases) {
        const char *text = c.text.c_str();
        const std::size_t before = log.lines().size();
        log_line(sig, "key %s with value %s", text, text);
        log_block(sig, "[%20s]", text);
        forwarded(sig, "%.*s|", static_cast<int>(c.text.size()), text);
        log_plain("Analytics: event \"%s\" dropped", text);
        log_multiline(sig, "%s", text); // line feeds kept, the rest written out
        const std::vector<std::string> lines = log.lines();
        ASSERT_EQ(lines.size(), before + 5) << c.shown;
        for (std::size_t i = before; i < before + 4; ++i)
            EXPECT_EQ(lines[i].find_first_of("\r\n\x1b\x07"), std::string::npos) << lines[i];
        EXPECT_EQ(message_of(lines[before]), "key " + c.shown + " with value " + c.shown);
        EXPECT_NE(lines[before + 1].find(sig + std::string("_block_invoke - [")), std::string::npos)
            << lines[before + 1];
        const std::string padded =
            c.shown.size() < 20 ? std::string(20 - c.shown.size(), ' ') + c.shown : c.shown;
        EXPECT_EQ(message_of(lines[before + 1]), "[" + padded + "]");
        EXPECT_NE(lines[before + 2].find("_block_invoke_2 - "), std::string::npos);
        EXPECT_EQ(message_of(lines[before + 2]), c.shown + "|");
        EXPECT_EQ(lines[before + 3], "Analytics: event \"" + c.shown + "\" dropped");
        std::string kept = c.shown;
        for (std::size_t at; (at = kept.find("\\n")) != std::string::npos;)
            kept.replace(at, 2, "\n");
        EXPECT_EQ(message_of(lines[before + 4]), kept);
    }
}

// The format's own line feeds are the line's: they stay, while an argument's are written out.
TEST(LogFormat, TheFormatsOwnLineFeedsStay) {
    test::LogCapture log;
    log_line("-[QoStore productsRequest:didReceiveResponse:]", "cachedProducts:\n%s", "a\nb");
    EXPECT_EQ(message_of(log.lines().back()), "cachedProducts:\na\\nb");
    log_plain("one\nand two; %s", "with\r a\n break");
    EXPECT_EQ(log.lines().back(), "one\nand two; with\\r a\\n break");
    log_multiline("-[QoStore paymentQueue:updatedTransactions:]", "queue\n%s%c", "(\n  x\r\n)",
                  '\n');
    EXPECT_EQ(message_of(log.lines().back()), "queue\n(\n  x\\r\n)\n");
}

} // namespace
} // namespace trel
