// The application's name from its bundle's Info.plist, as the system's prompts say it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/application/app_name.hpp"
#include "support/test_support.hpp"

namespace trel::platform {
namespace {

// Each case writes an Info.plist, or none, into a temporary folder of its own and compares what
// bundle_display_name reads from that path with the expected name. plist_of wraps the given
// entries in the XML around one dictionary, so a case spells out just the keys that matter to it.
std::string plist_of(const std::string &entries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + entries +
           "</dict></plist>\n";
}

TEST(AppName, TheDisplayNameElseTheBundleName) {
    struct Case {
        const char *what;
        std::optional<std::string> file; // Info.plist's text; nothing: no file
        std::optional<std::string> name;
    };
    // "both" puts CFBundleName first, so taking whichever key comes first would give "skyhop" and
    // fail. An empty display name counts as none and falls back to the bundle name.
    const Case cases[] = {
        {"both",
         plist_of("<key>CFBundleName</key><string>skyhop</string>"
                  "<key>CFBundleDisplayName</key><string>Sky Hop</string>"),
         "Sky Hop"},
        {"the bundle name only", plist_of("<key>CFBundleName</key><string>skyhop</string>"),
         "skyhop"},
        {"an empty display name",
         plist_of("<key>CFBundleDisplayName</key><string></string>"
                  "<key>CFBundleName</key><string>skyhop</string>"),
         "skyhop"},
        {"a display name that is no text",
         plist_of("<key>CFBundleDisplayName</key><integer>7</integer>"), std::nullopt},
        {"neither", plist_of("<key>CFBundleIdentifier</key><string>com.x</string>"), std::nullopt},
        {"no dictionary", std::string("<plist version=\"1.0\"><string>x</string></plist>"),
         std::nullopt},
        {"not a property list", std::string("SkyHop"), std::nullopt},
        {"no file", std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        test::TempDir bundle;
        // Without text the folder stays empty, and the path handed over names a file that doesn't
        // exist.
        if (c.file)
            bundle.write("Info.plist", *c.file);
        EXPECT_EQ(bundle_display_name(bundle.path() / "Info.plist"), c.name) << c.what;
    }
}

} // namespace
} // namespace trel::platform
