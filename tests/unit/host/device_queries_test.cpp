// The host's device queries as a script calls them (the out-buffers, the status bar) and
// the saved defaults they answer with, over a device folder of the test's own.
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
#include "platform/core/file_bytes.hpp"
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
    // Static so that the tests, which never hold the environment object, can build paths from it;
    // it is empty until SetUp runs.
    static fs::path dir;
    // The profile is on disk before the variable names its folder: the ofstream is a temporary, so
    // it is flushed and closed at the end of its own statement.
    void SetUp() override {
        folder_ = std::make_unique<test::TempDir>("trel-device");
        dir = folder_->path();
        std::ofstream(dir / "device.json") << R"({"locale": "en_US", "model": "iPad8,1"})";
        // The final 1 replaces a value the environment already has, so a device folder set in the
        // shell does not leak into the tests.
        setenv("TREL_DEVICE", dir.c_str(), 1);
    }
    void TearDown() override { folder_.reset(); }

  private:
    std::unique_ptr<test::TempDir> folder_;
};
fs::path DeviceFolder::dir;
// The initialiser runs during static initialisation, which registers the environment before the
// tests start. GoogleTest takes ownership of the object, so nothing here deletes it.
const auto *const kEnv = ::testing::AddGlobalTestEnvironment(new DeviceFolder);

// Calls an out-buffer query with one guard byte past the stated capacity and checks that the guard
// survives. It returns all `capacity` bytes rather than the `*result` bytes reported, so callers
// also see the terminator, the padding and any byte left as '#'.
std::string query(size_t (*fn)(char *, size_t), size_t capacity, size_t *result) {
    std::string buf(capacity + 1, '#');
    *result = fn(buf.data(), capacity);
    EXPECT_EQ(buf[capacity], '#') << "wrote past the capacity";
    buf.resize(capacity);
    return buf;
}

TEST(DeviceQueries, LocaleFillsTheOutBuffer) {
    size_t n;
    // Five bytes hold exactly the five letters, so no terminator is written; with six, the last
    // byte is a zero. The expected value there needs its explicit length, since a std::string
    // built from the literal alone would stop before that zero.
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
    // The seven letters are followed by zeros up to the capacity of 10; a byte the query left
    // alone would show as '#'.
    EXPECT_EQ(query(trel_get_device_model, 10, &n), std::string("iPad8,1\0\0\0", 10));
    EXPECT_EQ(n, 7u);
    // The result counts the bytes written, 3, not the 7 of the full model name.
    EXPECT_EQ(query(trel_get_device_model, 3, &n), "iPa");
    EXPECT_EQ(n, 3u);
}

TEST(DeviceQueries, InitHidesTheStatusBarAndMayBeRepeated) {
    trel_init_ios();
    trel_init_ios();
    EXPECT_TRUE(platform::device_application().isStatusBarHidden());
}

// Compared byte for byte, so the line breaks and the final newline are part of what is expected.
const std::string kEmptyAnswer = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                 "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                                 "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                                 "<plist version=\"1.0\">\n<dict/>\n</plist>\n";

TEST(SavedDefaults, OnlyDictionariesUnderTheFiveKeysCount) {
    // A file apart from the device's own defaults, so what is stored here does not show up in the
    // exported query's test.
    platform::FileUserDefaults defaults(DeviceFolder::dir / "case.plist");
    EXPECT_EQ(host::saved_defaults_xml(defaults), kEmptyAnswer) << "no file at all";

    platform::Plist slot1(plist_new_dict());
    // libplist hands the new integer to the dictionary, which frees it, so only the dictionary
    // itself needs an owner.
    plist_dict_set_item(slot1.get(), "level", plist_new_uint(12));
    platform::Plist text(plist_new_string("not a dictionary"));
    platform::Plist other(plist_new_dict());
    // Each entry tests one condition: slot_1 is a dictionary under an accepted key, slot_0 an
    // accepted key holding a string, and unrelated a dictionary under another key. Only slot_1 may
    // appear in the answer.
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
    // Has to come before global_data is stored, as it expects the device's defaults to be empty.
    // The buffer is larger than the answer, so the comparison takes only the first n bytes.
    std::string all = query(trel_get_nsuserdefaults_data, 4096, &n);
    EXPECT_EQ(n, kEmptyAnswer.size());
    EXPECT_EQ(all.substr(0, n), kEmptyAnswer);

    platform::Plist global(plist_new_dict());
    // 0.5 is exact in binary, so its printed form has no rounding digits to allow for.
    plist_dict_set_item(global.get(), "volume", plist_new_real(0.5));
    ASSERT_TRUE(platform::device_user_defaults().setObject("global_data", global.get()));
    all = query(trel_get_nsuserdefaults_data, 4096, &n);
    EXPECT_NE(all.find("<key>global_data</key>"), std::string::npos);
    EXPECT_NE(all.find("<real>0.5</real>"), std::string::npos);

    // A short buffer cuts the text and leaves it unterminated.
    std::string cut = query(trel_get_nsuserdefaults_data, 10, &n);
    EXPECT_EQ(n, 10u);
    // The ten bytes are the start of the full answer, "<?xml vers"; since the helper returns the
    // whole buffer, a terminator put in the last byte would fail here.
    EXPECT_EQ(cut, all.substr(0, 10));
    // A null value removes the key, leaving the device's defaults as empty as this test found
    // them.
    platform::device_user_defaults().setObject("global_data", nullptr);
}

// Saved defaults nested without end (XML or binary) read as none, quickly, and say so once.
TEST(SavedDefaults, DefaultsNestedWithoutEndReadAsNoDefaults) {
    const std::string files[] = {test::deep_xml_plist(60'000, "dict"),
                                 test::deep_binary_plist(60'000)};
    for (const std::string &bytes : files) {
        fs::path file = DeviceFolder::dir / "deep.plist";
        // Binary mode keeps the bytes of the second file untranslated, and truncation replaces the
        // first round's file. The temporary stream closes here, before the file is read.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        // Starts before the defaults object exists, so a message logged at construction is counted
        // as well as one logged at a read.
        test::LogCapture logs;
        platform::FileUserDefaults defaults(file);
        EXPECT_EQ(host::saved_defaults_xml(defaults), kEmptyAnswer);
        // A second read of the same object: it must find nothing and add no second message, which
        // is why exactly one line is expected below.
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

// Several values stored at once are one write: each read back, a null value's key removed; a
// write that cannot be kept keeps none of them and leaves the file as it was.
TEST(SavedDefaults, SeveralValuesAreKeptTogetherOrNotAtAll) {
    test::TempDir dir;
    // The Preferences folder does not exist yet, so the first store has to create it.
    platform::FileUserDefaults defaults(dir.path() / "Preferences" / "trel.plist");
    platform::Plist one(plist_new_uint(1)), two(plist_new_string("two"));
    // Stored first so that the null in the next call has a key to remove.
    ASSERT_TRUE(defaults.setObject("gone", one.get()));
    ASSERT_TRUE(defaults.setObjects({{"a", one.get()}, {"b", two.get()}, {"gone", nullptr}}));
    EXPECT_TRUE(defaults.objectForKey("a"));
    // The returned owner is a temporary that lives to the end of the full expression, so the raw
    // pointer stays valid during the call.
    EXPECT_EQ(platform::plist_string_text(defaults.objectForKey("b").get()), "two");
    EXPECT_FALSE(defaults.objectForKey("gone"));
    const std::string before = platform::read_file_bytes(defaults.file()).value_or("");

    // A folder where the temporary file must go: the write cannot be made.
    fs::create_directories(defaults.file().string() + ".tmp/inside");
    // Mixes a removal with an addition, so a half-applied write would show either way: `a` would
    // be missing or `c` present. The checks after it cover both the file's bytes and what the
    // object itself answers.
    EXPECT_FALSE(defaults.setObjects({{"a", nullptr}, {"c", two.get()}}));
    EXPECT_EQ(platform::read_file_bytes(defaults.file()).value_or(""), before);
    EXPECT_TRUE(defaults.objectForKey("a"));
    EXPECT_FALSE(defaults.objectForKey("c"));
}

} // namespace
} // namespace trel
