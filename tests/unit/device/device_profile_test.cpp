// The device profile (device.json): the defaults every piece declares, and what the reader
// says of a profile that does not parse or names keys no piece knows.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/device/device.hpp"
#include "support/test_support.hpp"

namespace trel {
namespace {

// A new device folder's profile is put together from what each platform piece declares.
TEST(DeviceProfile, DefaultHoldsEveryPiecesKeys) {
    auto profile = nlohmann::json::parse(platform::default_profile_text());
    ASSERT_TRUE(profile.is_object());
    EXPECT_TRUE(profile.contains("locale") && profile["locale"].is_null());
    EXPECT_TRUE(profile.contains("model"));
    EXPECT_TRUE(profile["https"].contains("ca_file"));
    EXPECT_EQ(profile["cloud"]["account"], "player");
    EXPECT_EQ(profile["cloud"]["default_store"], true);
    EXPECT_GE(platform::kProfileDefaultsCount, 3u);
}

// A profile that does not parse says where, by line and column; one that is not an object says
// so; either is read as empty, and nothing is logged by the reading itself.
TEST(DeviceProfile, AProfileThatDoesNotParseSaysWhereAndIsReadAsEmpty) {
    struct Case {
        const char *text, *error;
    } cases[] = {
        {"[1, 2]", ": not a JSON object"},
        {"\"en_US\"", ": not a JSON object"},
        {"{\"locale\": ", ": line 1, column 12: syntax error while parsing value"},
        {"{\n  \"locale\": \"en_US\",\n  \"model\" \"iPad8,1\"\n}",
         ": line 3, column 19: syntax error while parsing object separator"},
        {"{\"screens\": {}, // a comment\n \"model\": \"x\",}",
         ": line 2, column 15: syntax error while parsing object key"},
        // A number no double holds: refused, not thrown out of the reader (the fuzzer's find).
        {"{\"store\": {\"renewal_every_s\": 1e999}}", ": number overflow parsing '1e999'"},
    };
    for (const Case &c : cases) {
        test::TempDir folder("trel-profile");
        folder.write("device.json", c.text);
        test::LogCapture logs;
        platform::DeviceProfile profile(folder.path());
        EXPECT_TRUE(profile.json().empty()) << c.text;
        EXPECT_EQ(profile.error().rfind((folder.path() / "device.json").string() + c.error, 0), 0u)
            << c.text << " gave " << profile.error();
        EXPECT_TRUE(logs.lines().empty()) << logs.text();
    }
    test::TempDir none("trel-profile");
    EXPECT_EQ(platform::DeviceProfile(none.path()).error(), "") << "no file: the defaults";
}

// A section nested without end is refused as a text that does not parse is: one line, with
// where the first level too many opens.
TEST(DeviceProfile, ASectionNestedWithoutEndIsRefusedWithOneLine) {
    for (std::size_t depth : {std::size_t{300}, std::size_t{50'000}}) {
        test::TempDir folder("trel-profile");
        folder.write("device.json", "{\"screens\": {\"x\": " + std::string(depth, '[') +
                                        std::string(depth, ']') + "}}");
        test::LogCapture logs;
        platform::DeviceProfile profile(folder.path());
        EXPECT_TRUE(profile.json().empty());
        // Two objects, then the 255th "[" (column 18 + 255) is the 257th level.
        EXPECT_EQ(profile.error(), (folder.path() / "device.json").string() +
                                       ": line 1, column 273: nested deeper than 256 levels");
        EXPECT_TRUE(logs.lines().empty()) << logs.text();
    }
}

// Each key no piece knows is one line with its place and the nearest known key; names of the
// developer's own (screens, short links) are never checked.
TEST(DeviceProfile, UnknownKeysAreNamedWithTheNearestKnownKey) {
    test::TempDir folder("trel-profile");
    folder.write("device.json", R"({"screen": {}, "consent": {"geograpy": "eea"},
        "geography": "eea", "screens": {"my-kind": {"button": "ok"}},
        "dynamic_links": {"short_links": {"https://x.page.link/a": "https://x"}},
        "gamecenter": {"player": {"alias": "A", "id": "G:1"}, "fail": {"lod": true}}})");
    platform::DeviceProfile profile(folder.path());
    EXPECT_EQ(profile.error(), "");
    const std::string file = (folder.path() / "device.json").string() + ": ";
    EXPECT_EQ(profile.warnings(),
              (std::vector<std::string>{
                  file + "unknown key \"geograpy\" in \"consent\" (nearest known key: "
                         "\"consent.geography\")",
                  file + "unknown key \"lod\" in \"gamecenter.fail\" (nearest known key: "
                         "\"gamecenter.fail.load\")",
                  file + "unknown key \"geography\" at the top level (nearest known key: "
                         "\"consent.geography\")",
                  file + "unknown key \"screen\" at the top level (nearest known key: "
                         "\"screens\")"}));
    EXPECT_EQ(profile.json()["consent"]["geograpy"], "eea") << "read as it is";
}

// A key longer than any known one, and a profile of thousands of unknown keys, are measured
// against every known key like a short one: each named once, with its nearest.
TEST(DeviceProfile, LongAndManyUnknownKeysAreEachNamed) {
    test::TempDir folder("trel-profile");
    const std::string longKey = "geography" + std::string(100'000, 'y');
    std::string text = "{\"consent\": {\"" + longKey + "\": 1}";
    for (int i = 0; i < 2000; ++i)
        text += ", \"localee" + std::to_string(i) + "\": 1";
    folder.write("device.json", text + "}");
    platform::DeviceProfile profile(folder.path());
    EXPECT_EQ(profile.error(), "");
    const std::string file = (folder.path() / "device.json").string() + ": ";
    ASSERT_EQ(profile.warnings().size(), 2001u);
    EXPECT_EQ(profile.warnings()[0], file + "unknown key \"" + longKey +
                                         "\" in \"consent\" (nearest known key: "
                                         "\"consent.geography\")");
    EXPECT_EQ(profile.warnings()[1], file + "unknown key \"localee0\" at the top level "
                                            "(nearest known key: \"locale\")");
    EXPECT_EQ(profile.warnings()[2000], file + "unknown key \"localee999\" at the top level "
                                               "(nearest known key: \"locale\")");
}

} // namespace
} // namespace trel
