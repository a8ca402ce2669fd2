#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api/trel_api.h"
#include "host/device_queries.hpp"
#include "platform/application/application.hpp"
#include "platform/device/device.hpp"
#include "platform/device/user_defaults.hpp"
#include "platform/plist/plist_xml.hpp"
#include "support/plist_shapes.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;

namespace trel {
namespace {

// The device folder is chosen once per process, so it is set before any test runs.
class DeviceFolder : public ::testing::Environment {
  public:
    static fs::path dir;
    void SetUp() override {
        folder_ = std::make_unique<test::TempDir>("trel-device");
        dir = folder_->path();
        std::ofstream(dir / "device.json") << R"({"locale": "en_US", "model": "iPad8,1"})";
        setenv("TREL_DEVICE", dir.c_str(), 1);
    }
    void TearDown() override { folder_.reset(); }

  private:
    std::unique_ptr<test::TempDir> folder_;
};
fs::path DeviceFolder::dir;
const auto *const kEnv = ::testing::AddGlobalTestEnvironment(new DeviceFolder);

std::string query(size_t (*fn)(char *, size_t), size_t capacity, size_t *result) {
    std::string buf(capacity + 1, '#');
    *result = fn(buf.data(), capacity);
    EXPECT_EQ(buf[capacity], '#') << "wrote past the capacity";
    buf.resize(capacity);
    return buf;
}

TEST(DeviceQueries, LocaleFillsTheOutBuffer) {
    size_t n;
    EXPECT_EQ(query(trel_get_current_locale, 5, &n), std::string("en_US"));
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(query(trel_get_current_locale, 6, &n), std::string("en_US\0", 6));
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(query(trel_get_current_locale, 0, &n), "");
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(trel_get_current_locale(nullptr, 16), 0u);
}

TEST(DeviceQueries, ModelComesFromTheProfileOrUname) {
    size_t n;
    EXPECT_EQ(query(trel_get_device_model, 10, &n), std::string("iPad8,1\0\0\0", 10));
    EXPECT_EQ(n, 7u);
    EXPECT_EQ(query(trel_get_device_model, 3, &n), "iPa");
    EXPECT_EQ(n, 3u);
}

TEST(DeviceQueries, InitHidesTheStatusBarAndMayBeRepeated) {
    trel_init_ios();
    trel_init_ios();
    EXPECT_TRUE(platform::device_application().isStatusBarHidden());
}

const std::string kEmptyAnswer = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                 "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                                 "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                                 "<plist version=\"1.0\">\n<dict/>\n</plist>\n";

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

TEST(SavedDefaults, OnlyDictionariesUnderTheFiveKeysCount) {
    platform::FileUserDefaults defaults(DeviceFolder::dir / "case.plist");
    EXPECT_EQ(host::saved_defaults_xml(defaults), kEmptyAnswer) << "no file at all";

    platform::Plist slot1(plist_new_dict());
    plist_dict_set_item(slot1.get(), "level", plist_new_uint(12));
    platform::Plist text(plist_new_string("not a dictionary"));
    platform::Plist other(plist_new_dict());
    ASSERT_TRUE(defaults.setObject("slot_1", slot1.get()));
    ASSERT_TRUE(defaults.setObject("slot_0", text.get()));
    ASSERT_TRUE(defaults.setObject("unrelated", other.get()));

    EXPECT_EQ(host::saved_defaults_xml(defaults),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n"
              "<dict>\n"
              "\t<key>slot_1</key>\n"
              "\t<dict>\n"
              "\t\t<key>level</key>\n"
              "\t\t<integer>12</integer>\n"
              "\t</dict>\n"
              "</dict>\n"
              "</plist>\n");
}

TEST(SavedDefaults, ExportedQueryReadsTheDevicesDefaults) {
    size_t n;
    std::string all = query(trel_get_nsuserdefaults_data, 4096, &n);
    EXPECT_EQ(n, kEmptyAnswer.size());
    EXPECT_EQ(all.substr(0, n), kEmptyAnswer);

    platform::Plist global(plist_new_dict());
    plist_dict_set_item(global.get(), "volume", plist_new_real(0.5));
    ASSERT_TRUE(platform::device_user_defaults().setObject("global_data", global.get()));
    all = query(trel_get_nsuserdefaults_data, 4096, &n);
    EXPECT_NE(all.find("<key>global_data</key>"), std::string::npos);
    EXPECT_NE(all.find("<real>0.5</real>"), std::string::npos);

    // A short buffer cuts the text and leaves it unterminated.
    std::string cut = query(trel_get_nsuserdefaults_data, 10, &n);
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(cut, all.substr(0, 10));
    platform::device_user_defaults().setObject("global_data", nullptr);
}

// Saved defaults nested without end (XML or binary) read as none, quickly, and say so once.
TEST(SavedDefaults, DefaultsNestedWithoutEndReadAsNoDefaults) {
    const std::string files[] = {test::deep_xml_plist(60'000, "dict"),
                                 test::deep_binary_plist(60'000)};
    for (const std::string &bytes : files) {
        fs::path file = DeviceFolder::dir / "deep.plist";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        test::LogCapture logs;
        platform::FileUserDefaults defaults(file);
        EXPECT_EQ(host::saved_defaults_xml(defaults), kEmptyAnswer);
        EXPECT_EQ(defaults.objectForKey("slot_0"), nullptr);
        ASSERT_EQ(logs.lines().size(), 1u) << logs.text();
        EXPECT_NE(logs.lines()[0].find("nested deeper than 256 levels"), std::string::npos)
            << logs.lines()[0];
    }
}

TEST(SavedDefaults, UnreadableFileReadsAsNoDefaults) {
    fs::path file = DeviceFolder::dir / "garbage.plist";
    std::ofstream(file) << "this is no property list";
    platform::FileUserDefaults defaults(file);
    EXPECT_EQ(host::saved_defaults_xml(defaults), kEmptyAnswer);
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
