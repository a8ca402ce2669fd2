// The words trel_fuzz picks a text from, per kind of parameter (fuzz_run.hpp).
#include <array>
#include <cstddef>
#include <utility>

#include "fuzz_run.hpp"

namespace trel::fuzz {

// Keeps one list of sample texts per kind of parameter and maps the API's parameter types to those
// kinds. A caller with an api::Param gets its Kind from kind_of, then passes it to words, which
// uses it as an index into a table shared by later calls. The lists mix well-formed values with
// near misses, such as wrong case, empty fields, doubled separators and bytes that are not UTF-8.
// A new kind therefore needs both a list in the table and a case in the switch.
const Words &words(Kind kind) {
    // Built on the first call and kept until the process ends, so the references handed out stay
    // good between calls. The array has Kind::Count elements, so a kind must have a value below
    // Count to own a place in it.
    static const std::array<Words, static_cast<std::size_t>(Kind::Count)> table = [] {
        // A kind that gets no set call below keeps a default-constructed Words.
        std::array<Words, static_cast<std::size_t>(Kind::Count)> t;
        // Assigns the whole list, so a second call for the same kind would replace the first list,
        // not add to it.
        auto set = [&](Kind k, Words w) { t[static_cast<std::size_t>(k)] = std::move(w); };
        set(Kind::Any, {"text", "trel", "0", "-1", "true", "slot_0", "\xc3\xa9t\xc3\xa9"});
        // Absolute URLs; the local server's paths come first (see url_word).
        set(Kind::Url, {"ftp://127.0.0.1/", "https://", "no scheme at all", "//127.0.0.1/",
                        "https://example.invalid/", "https://127.1:1/", "http://localhost/",
                        "https://[::1]/", "file:///etc/hostname", "HTTPS://EXAMPLE.COM",
                        "https://a b/", "https://x/\x01", "https://\xc3\xbc.example/"});
        set(Kind::HeaderBlock,
            {"Accept: text/plain\n", "X-A:  b \r\n", "\xc2\xa0X-Space\xe2\x80\x80:\xe3\x80\x80v\n",
             "NoColon\n", ":empty name\n", "Cookie: a=b\n", "Host: example.com\n",
             "Content-Length: 0\n", "Transfer-Encoding: chunked\n", "Accept-Encoding: gzip\n",
             "x-a: 1\nX-A: 2\n", "X-Bin: \xff\xfe\n", "\n\n\n", "X-Fold: a\n b\n"});
        set(Kind::ServiceKey,
            {"admob_unitid", "underage", "firebase_rc_debug_on", "key", "", "ADMOB_UNITID"});
        set(Kind::ServiceValue,
            {"ca-app-pub-3940256099942544/1712485313", "ca-app-pub-3940256099942544/4411468910",
             "true", "false", "ca-app-pub-1/2", "ca-app-pub-x/y", "1"});
        set(Kind::Slot,
            {"slot_0", "slot_1", "slot_2", "legacy_0", "global_data", "privacy_policy_token", "a,b",
             "0123456789012345678901234567890123456789"
             "012345678901234567890123"});
        set(Kind::SlotList, {"slot_0,slot_1,slot_2", "legacy_0", ",,", "slot_0,,slot_1", "slot_2"});
        set(Kind::SlotText,
            {"save", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>", "{}", "\t"});
        set(Kind::Product, {"com.trel.demo.coins100", "com.trel.demo.noads",
                            "com.trel.demo.club.monthly", "com.trel.unknown"});
        set(Kind::ProductList,
            {"com.trel.demo.coins100;com.trel.demo.noads;com.trel.demo.club.monthly",
             "com.trel.demo.noads", ";;", "com.trel.unknown;com.trel.demo.coins100"});
        set(Kind::Amount, {"0.99", "1,99", "-1", "1e308", "NaN", "abc", "999999999999999999999",
                           "0", "-0.0", "1e-320", "inf"});
        set(Kind::Locale,
            {"en_US@currency=USD", "de_DE@currency=EUR", "ja_JP@currency=JPY", "xx",
             "en_US@currency=", "@currency=XYZ", "ar_EG@currency=EGP", "en_US@currency=US"});
        set(Kind::Achievement, {"first_win", "ten_wins", "all_levels", "unknown_achievement"});
        set(Kind::Leaderboard, {"high", "low", "unknown_board"});
        set(Kind::AdType, {"rewarded", "interstitial", "banner", "Interstitial"});
        set(Kind::Geography, {"eea", "not_eea", "disabled", "other", "EEA"});
        set(Kind::TestDevice, {"TEST-DEVICE-HASHED-ID", "00000000-0000-0000-0000-000000000000"});
        set(Kind::EventName, {"level_up", "select_content", "firebase_x", "ga_x", "1abc",
                              "a_name_of_exactly_forty_characters_12345", "session_start"});
        set(Kind::EventKey, {"level", "google_x", "value", "item_id"});
        set(Kind::EventValue, {"3", "text",
                               "a value of more than one hundred characters, which "
                               "the real client drops with a warning in the log: "
                               "xxxxxxxx"});
        set(Kind::ConfigKey, {"welcome_text", "daily_bonus", "use_app_value", "unknown_key"});
        set(Kind::DynamicLink,
            {"game://x?deep_link_id=https://example.com/", "https://game.page.link/abc",
             "https://game.page.link/bad", "https://x.page.link/?link=https://example.com/a",
             "game://x?deep_link_id=ftp://example.com/", "game://x?deep_link_id=%zz"});
        set(Kind::UrlFilter, {"trel", "example", "", "level"});
        set(Kind::DeepLink, {"https://example.com/level/7", "file:///tmp/a%20b", "game://open",
                             "trel://level", "https://example.com/trel?x=%00"});
        return t;
    }();
    // std::array's operator[] checks no bounds: Kind::Count itself would read one past the last
    // element.
    return table[static_cast<std::size_t>(kind)];
}

// The dictionary of a text parameter, by its kind in the API list (api::Param).
Kind kind_of(api::Param param) {
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // out a new api::Param that has no case here.
    switch (param) {
    case api::Param::url:
        return Kind::Url;
    case api::Param::header_block:
        return Kind::HeaderBlock;
    case api::Param::service_key:
        return Kind::ServiceKey;
    case api::Param::service_value:
        return Kind::ServiceValue;
    // A slot, a list of slots and a slot's text draw on separate lists: "slot_0",
    // "slot_0,slot_1,slot_2" and "{}" are examples of each.
    case api::Param::slot:
        return Kind::Slot;
    case api::Param::slot_list:
        return Kind::SlotList;
    case api::Param::slot_text:
        return Kind::SlotText;
    case api::Param::product:
        return Kind::Product;
    // Product lists are joined with ';', where the slot lists use ','.
    case api::Param::product_list:
        return Kind::ProductList;
    case api::Param::amount:
        return Kind::Amount;
    case api::Param::locale:
        return Kind::Locale;
    case api::Param::achievement:
        return Kind::Achievement;
    case api::Param::leaderboard:
        return Kind::Leaderboard;
    case api::Param::ad_type:
        return Kind::AdType;
    case api::Param::geography:
        return Kind::Geography;
    case api::Param::test_device:
        return Kind::TestDevice;
    // Names and values have their own lists because each holds texts chosen for length: one name
    // of exactly 40 characters, and one value of 108.
    case api::Param::event_name:
        return Kind::EventName;
    case api::Param::event_key:
        return Kind::EventKey;
    case api::Param::event_value:
        return Kind::EventValue;
    case api::Param::config_key:
        return Kind::ConfigKey;
    case api::Param::dynamic_link:
        return Kind::DynamicLink;
    case api::Param::url_filter:
        return Kind::UrlFilter;
    // These parameters have no list of their own. They are spelled out so that the switch names
    // them, and they leave it for the return below.
    case api::Param::text:
    case api::Param::id:
    case api::Param::number:
    case api::Param::flag:
    case api::Param::buffer:
    case api::Param::capacity:
    case api::Param::length:
        break;
    }
    // A value that matches no case also ends here, so the result is a kind that words has a list
    // for.
    return Kind::Any;
}

} // namespace trel::fuzz
