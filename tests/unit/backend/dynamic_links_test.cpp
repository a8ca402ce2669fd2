// The local dynamic-link resolver: long links, custom-scheme links, short links, bad URLs.
#include <gtest/gtest.h>

#include "platform/backend/dynamic_links.hpp"
#include "platform/network/network.hpp"
#include "support/test_support.hpp"

namespace trel::platform {
namespace {

TEST(LocalLinkResolver, UrlForms) {
    LocalLinkResolver resolver(std::map<std::string, std::string>{
        {"https://game.page.link/abc", "https://example.com/short?x=1"}});
    resolver.enable();
    struct Case {
        const char *url;
        bool link;          // a dynamic link is carried
        const char *target; // null: none
    } cases[] = {
        {"https://game.page.link/?link=https%3A%2F%2Fexample.com%2Flevel%3Fid%3D7&apn=x", true,
         "https://example.com/level?id=7"},
        {"http://game.page.link/?ibi=x&link=http://example.com/a", true, "http://example.com/a"},
        {"com.example.game://google/link/?deep_link_id=https%3A%2F%2Fexample.com%2Fgift&x=1", true,
         "https://example.com/gift"},
        {"https://game.page.link/abc", true, "https://example.com/short?x=1"},
        // A field's name is decoded too: the first whose name decodes to "link" counts.
        {"https://game.page.link/?x=1&%6Cink=https://example.com/b&link=https://example.com/c",
         true, "https://example.com/b"},
        {"game://x?deep%5Flink%5Fid=https://example.com/d", true, "https://example.com/d"},
        {"game://x?deep_link_i%FF=https://example.com/d", false, nullptr},
        {"https://game.page.link/?link=ftp%3A%2F%2Fexample.com%2Ff", true, nullptr},
        {"https://game.page.link/?link=not%20a%20url", true, nullptr},
        {"https://game.page.link/?link=", true, nullptr},
        {"game://open?deep_link_id=javascript:alert(1)", true, nullptr},
        // A value whose percent-escapes decode to bytes that are not UTF-8 is no text: no
        // link is carried.
        {"game://x?deep_link_id=https%3A%2F%2Fexample.com%2F%FF%FE", false, nullptr},
        {"game://x?deep_link_id=https%3A%2F%2F%ED%A0%80.example.com%2F", false, nullptr},
        {"https://game.page.link/?link=https%3A%2F%2Fexample.com%2F%C0%AF", false, nullptr},
        // A host whose escape decodes to a control character is no host: the link is carried,
        // its target is none, and such a URL carries no link of its own.
        {"https://game.page.link/?link=https%3A%2F%2Fa%257Fb.example%2Fx", true, nullptr},
        {"https://game%7Fhost.page.link/?link=https://example.com/", false, nullptr},
        {"https://game.page.link/other", false, nullptr},
        {"game://open?link=https://example.com/", false, nullptr},
        {"https://example.com/?links=https://example.com/", false, nullptr},
        {"not a url", false, nullptr},
        {"", false, nullptr},
        {"://", false, nullptr},
    };
    for (const Case &c : cases) {
        std::optional<DynamicLink> link = resolver.dynamicLinkFromCustomSchemeURL(c.url);
        ASSERT_EQ(link.has_value(), c.link) << c.url;
        if (c.link) {
            ASSERT_EQ(link->url.has_value(), c.target != nullptr) << c.url;
            if (c.target) {
                EXPECT_EQ(*link->url, c.target) << c.url;
            }
        }
    }
}

TEST(LocalLinkResolver, ANotConfiguredResolverResolvesNothing) {
    LocalLinkResolver resolver;
    EXPECT_FALSE(resolver.dynamicLinkFromCustomSchemeURL("game://x?deep_link_id=https://a.b/"));
    resolver.enable();
    // The same text that gave nothing before enable() resolves after it, so the first result was
    // due to the resolver's state.
    EXPECT_TRUE(resolver.dynamicLinkFromCustomSchemeURL("game://x?deep_link_id=https://a.b/"));
}

// A short link is looked up on the backend: offline it resolves to nothing, with a line.
// Links that carry their target resolve offline too.
TEST(LocalLinkResolver, ShortLinksNeedTheNetwork) {
    LocalLinkResolver resolver(std::map<std::string, std::string>{
        {"https://game.page.link/abc", "https://example.com/short"}});
    resolver.enable();
    test::LogCapture log;
    // The destructor puts the network back even when an ASSERT leaves the test early; otherwise
    // later tests in this process would run offline.
    struct BackOnline {
        ~BackOnline() { set_device_network_online(true); }
    } backOnline;
    set_device_network_online(false);
    EXPECT_FALSE(resolver.dynamicLinkFromCustomSchemeURL("https://game.page.link/abc"));
    EXPECT_TRUE(log.contains("Dynamic links: cannot resolve the short link "
                             "https://game.page.link/abc: The Internet connection appears to "
                             "be offline."));
    for (const char *carried : {"https://game.page.link/?link=https://example.com/long",
                                "game://x?deep_link_id=https://example.com/long"}) {
        std::optional<DynamicLink> link = resolver.dynamicLinkFromCustomSchemeURL(carried);
        ASSERT_TRUE(link && link->url) << carried;
        EXPECT_EQ(*link->url, "https://example.com/long");
    }
    // The same resolver is asked again once online: the failed lookup must not have been
    // remembered as an answer.
    set_device_network_online(true);
    std::optional<DynamicLink> link =
        resolver.dynamicLinkFromCustomSchemeURL("https://game.page.link/abc");
    ASSERT_TRUE(link && link->url);
    EXPECT_EQ(*link->url, "https://example.com/short");
}

TEST(LocalLinkResolver, HugeAndOddTexts) {
    LocalLinkResolver resolver;
    resolver.enable();
    std::string huge =
        "https://game.page.link/?link=https://example.com/" + std::string(1 << 20, 'a');
    std::optional<DynamicLink> link = resolver.dynamicLinkFromCustomSchemeURL(huge);
    ASSERT_TRUE(link && link->url);
    // The 29 bytes are the part up to and including "link=". What remains is the target, 20 bytes
    // of prefix and 1048576 letters, and it must come back uncut.
    EXPECT_EQ(link->url->size(), huge.size() - 29);
    // The explicit length of 12 keeps the zero byte and the b after it; built from the bare
    // literal, the string would end at the a.
    EXPECT_FALSE(resolver.dynamicLinkFromCustomSchemeURL(std::string("game://x?a\0b", 12)));
}

} // namespace
} // namespace trel::platform
