// Numbers that a script's os.setlocale cannot change: the log line's time, and the integers
// and reals of property lists, read and written while the C library's numeric locale writes
// a decimal comma.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <regex>
#include <string>

#include "platform/core/log.hpp"
#include "platform/plist/plist_xml.hpp"
#include "support/test_support.hpp"

namespace trel {
namespace {

// Switches the process's numeric locale to one with a decimal comma for the test's length.
class CommaLocale {
  public:
    CommaLocale() : previous_(std::setlocale(LC_NUMERIC, nullptr)) {
        for (const char *name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"})
            if (std::setlocale(LC_NUMERIC, name))
                break;
    }
    ~CommaLocale() { std::setlocale(LC_NUMERIC, previous_.c_str()); }
    // Whether the C library now writes 0.5 as "0,5".
    static bool active() {
        char text[16];
        std::snprintf(text, sizeof text, "%.1f", 0.5);
        return std::string(text) == "0,5";
    }

  private:
    std::string previous_;
};

constexpr const char *kNoLocale = "no locale with a decimal comma here; scripts/setup.sh "
                                  "generates de_DE.UTF-8";

std::string plist_of(const std::string &body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n" +
           body + "\n</plist>\n";
}

// The XML of `node` after it went through the binary form, as the cloud store keeps values.
std::optional<std::string> through_binary(plist_t node) {
    char *bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(node, &bytes, &length);
    platform::Plist back = platform::parse_plist(std::string_view(bytes ? bytes : "", length));
    plist_to_bin_free(bytes);
    return back ? platform::plist_to_xml(back.get()) : std::nullopt;
}

// Each real in both directions: the text parses to the value, the value writes as the text.
TEST(LocaleNumbers, RealsReadAndWriteWithAPoint) {
    CommaLocale comma;
    ASSERT_TRUE(CommaLocale::active()) << kNoLocale;
    const struct {
        const char *text;
        double value;
    } cases[] = {
        {"1.5", 1.5},
        {"0.10000000000000001", 0.1},
        {"-2.5e-300", -2.5e-300},
        {"6.0221407599999999e+23", 6.02214076e23},
        {"1.0000000000000001e+300", 1e300},
        {"3", 3.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const std::string xml = plist_of(std::string("<real>") + c.text + "</real>");
        platform::Plist parsed = platform::parse_plist(xml);
        ASSERT_TRUE(parsed);
        double value = 0;
        plist_get_real_val(parsed.get(), &value);
        EXPECT_EQ(value, c.value);
        platform::Plist made(plist_new_real(c.value));
        EXPECT_EQ(platform::plist_to_xml(made.get()), xml);
    }
}

// Property lists hold unsigned 64-bit integers besides the signed ones; each keeps its sign
// through the XML parser and through the binary form.
TEST(LocaleNumbers, IntegersKeepTheirSign) {
    const char *const cases[] = {
        "18446744073709551615", // the largest
        "9223372036854775808",  // 2^63, the first above the signed range
        "9223372036854775807",  // the largest signed
        "-1",                   // the same 64 bits as the largest
        "-9223372036854775808", // the same 64 bits as 2^63
    };
    for (const char *text : cases) {
        const std::string value = std::string("<integer>") + text + "</integer>";
        // At the top, and inside an array.
        for (const std::string &body : {value, "<array>\n\t" + value + "\n</array>"}) {
            SCOPED_TRACE(body);
            const std::string xml = plist_of(body);
            platform::Plist node = platform::parse_plist(xml);
            ASSERT_TRUE(node);
            EXPECT_EQ(platform::plist_to_xml(node.get()), xml);
            EXPECT_EQ(through_binary(node.get()), xml);
        }
    }
}

TEST(LocaleNumbers, LogLineTimeHasAPoint) {
    CommaLocale comma;
    ASSERT_TRUE(CommaLocale::active()) << kNoLocale;
    test::LogCapture capture;
    log_line("void qocloud_shutdown(void)", "%s", "time");
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_TRUE(std::regex_match(
        capture.lines()[0], std::regex(R"(\(\d+\.\d{6}\) void qocloud_shutdown\(void\) - time)")))
        << capture.lines()[0];
}

} // namespace
} // namespace trel
