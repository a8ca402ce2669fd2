// The store's parts that need no payment queue: the .storekit catalogue, currency formatting
// on ICU, the kept purchase identifiers, the profile's keys and subscription periods.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/clock/device_clock.hpp"
#include "platform/device/device.hpp"
#include "platform/store/icu_currency_formatter.hpp"
#include "platform/store/sandbox_store_kit.hpp"
#include "platform/store/sqlite_purchase_journal.hpp"
#include "platform/store/store_options.hpp"
#include "platform/store/storekit_file.hpp"
#include "support/test_support.hpp"

namespace trel::platform::store {
namespace {

namespace fs = std::filesystem;

// The sample covers the choices the parser has to make. Coins lists fr before de_DE, so taking the
// first localization would show "Pièces" and matching the _locale setting shows "Münzen". Noads
// has only en_GB, which is used for want of a match, and vip has none, which gives an empty title.
// The "unknown" member has to be passed over without complaint.
const char kFile[] = R"({
  "identifier": "1", "nonRenewingSubscriptions": [
    {"productID": "pass", "referenceName": "Pass", "type": "NonRenewingSubscription",
     "displayPrice": "4.99", "localizations": [{"locale": "en_US", "displayName": "Pass",
     "description": "A season"}]}],
  "products": [
    {"productID": "coins", "type": "Consumable", "displayPrice": "0.99", "unknown": 1,
     "localizations": [{"locale": "fr", "displayName": "Pièces", "description": "Cent"},
                       {"locale": "de_DE", "displayName": "Münzen", "description": "Hundert"}]},
    {"productID": "noads", "type": "NonConsumable", "displayPrice": "2.99",
     "localizations": [{"locale": "en_GB", "displayName": "No ads", "description": "Gone"}]}],
  "subscriptionGroups": [{"name": "g", "subscriptions": [
    {"productID": "vip", "displayPrice": "9.99", "localizations": []}]}],
  "settings": {"_storefront": "DEU", "_locale": "de_DE", "_askToBuyEnabled": true,
               "_storeKitErrors": [{"name": "Load Products", "enabled": false},
                                   {"name": "Purchase", "enabled": true}]}
})";

TEST(StoreKitFile, ReadsEveryKindWithItsLocalizationAndPriceLocale) {
    std::string why;
    StoreKitCatalogue c = parse_storekit(kFile, &why);
    EXPECT_TRUE(why.empty());
    ASSERT_EQ(c.products.size(), 4u);
    // Rows are compared by index, so they fix the order of the products as well as their fields:
    // pass stands first in the text but third here. Vip has no "type" of its own; its place in a
    // subscription group makes it AutoRenewable.
    struct Expect {
        const char *id, *title, *price;
        ProductKind kind;
    } expected[] = {
        {"coins", "Münzen", "0.99", ProductKind::Consumable},
        {"noads", "No ads", "2.99", ProductKind::NonConsumable},
        {"pass", "Pass", "4.99", ProductKind::NonRenewingSubscription},
        {"vip", "", "9.99", ProductKind::AutoRenewable},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(c.products[i].productIdentifier, expected[i].id);
        EXPECT_EQ(c.products[i].localizedTitle, expected[i].title);
        EXPECT_EQ(c.products[i].price, expected[i].price);
        EXPECT_EQ(c.products[i].kind, expected[i].kind);
        // The price locale belongs to the catalogue, not the product: _locale de_DE and
        // _storefront DEU together give "de_DE@currency=EUR" for all four.
        EXPECT_EQ(c.products[i].priceLocale, "de_DE@currency=EUR");
    }
    // DisableDialogs and failTransactions are absent from the sample and so read as false. An
    // entry in _storeKitErrors counts only by its "enabled" value: "Load Products" is listed but
    // off, "Purchase" is on.
    EXPECT_TRUE(c.settings.askToBuy);
    EXPECT_FALSE(c.settings.disableDialogs);
    EXPECT_FALSE(c.settings.loadProductsError);
    EXPECT_TRUE(c.settings.purchaseError);
    EXPECT_FALSE(c.settings.failTransactions);
}

TEST(StoreKitFile, BrokenFilesGiveAnEmptyCatalogueAndAReason) {
    // Pointer and length keep just the first half of the bytes, so the JSON breaks off in the
    // middle.
    std::string truncated(kFile, sizeof kFile / 2);
    // After the two syntax errors come texts that are valid JSON of the wrong shape: a root that
    // is an array, "products" as an object, list members of the wrong type, and a numeric
    // storefront. Such a fault costs the whole catalogue, unlike a price or type text that cannot
    // be used, which costs only its own product.
    for (const std::string &text :
         {truncated, std::string("not json"), std::string("[1,2]"),
          std::string(R"({"products": {"productID": "x"}})"),
          std::string(R"({"products": [{"productID": 7, "displayPrice": []}, 3]})"),
          std::string(R"({"settings": {"_storefront": 5}, "products": []})")}) {
        std::string why;
        StoreKitCatalogue c = parse_storekit(text, &why);
        EXPECT_TRUE(c.products.empty()) << text;
        EXPECT_FALSE(why.empty()) << text;
    }
}

// A configuration that names no regular file (store.configuration: /dev/zero read gigabytes
// before) is refused at once with one line, unread.
TEST(StoreKitFile, AConfigurationThatIsNoRegularFileIsRefusedUnread) {
    test::TempDir dir;
    // Opening a FIFO for reading blocks until a writer comes, and none does here. A loader that
    // opened the path before looking at its kind would hang on this one, as it would read without
    // end on /dev/zero.
    ASSERT_EQ(::mkfifo((dir.path() / "fifo.storekit").c_str(), 0600), 0);
    for (const fs::path &file : {fs::path("/dev/zero"), dir.path() / "fifo.storekit"}) {
        // A capture for each path, so that the count of one line holds for that path alone.
        test::LogCapture log;
        StoreKitCatalogue c = load_storekit_file(file);
        EXPECT_TRUE(c.products.empty());
        ASSERT_EQ(log.lines().size(), 1u) << log.text();
        EXPECT_EQ(log.lines()[0],
                  "store: " + file.string() + ": not a regular file; the catalogue is empty");
    }
}

// A product whose price is not a decimal or whose type is unknown is left out with one line,
// never shown with a made-up price; a syntax error says where.
TEST(StoreKitFile, ProductsThatCannotBeShownAreLeftOutWithALine) {
    std::string why;
    // Gold has no "type" and is kept, while typo has a wrong one and is dropped: a missing type is
    // accepted, an unknown one is not. "1." fails because a decimal point needs digits after it.
    StoreKitCatalogue c = parse_storekit(R"({"products": [
        {"productID": "free", "type": "Consumable", "displayPrice": "free"},
        {"productID": "typo", "type": "Consumables", "displayPrice": "1"},
        {"productID": "minus", "type": "NonConsumable", "displayPrice": "-1"},
        {"productID": "point", "type": "NonConsumable", "displayPrice": "1."},
        {"productID": "coins", "type": "Consumable", "displayPrice": "0.99"},
        {"productID": "gold", "displayPrice": "10"}]})",
                                         &why);
    // Dropping products is not a failure of the file, so the reason stays empty and the lines go
    // to leftOut, in the order of the text.
    EXPECT_EQ(why, "");
    ASSERT_EQ(c.products.size(), 2u);
    EXPECT_EQ(c.products[0].productIdentifier, "coins");
    EXPECT_EQ(c.products[1].productIdentifier, "gold");
    EXPECT_EQ(c.leftOut, (std::vector<std::string>{
                             "free: displayPrice \"free\" is not a decimal such as \"0.99\"",
                             "typo: type \"Consumables\" is neither Consumable nor NonConsumable",
                             "minus: displayPrice \"-1\" is not a decimal such as \"0.99\"",
                             "point: displayPrice \"1.\" is not a decimal such as \"0.99\""}));

    // The comma after "x" promises another member, so the parser stops at the closing brace. On
    // the third line four spaces, the brace, the key, the colon, a space, "x" and the comma fill
    // columns 1 to 22, which puts the error at 23.
    StoreKitCatalogue broken =
        parse_storekit("{\n  \"products\": [\n    {\"productID\": \"x\",}\n  ]\n}", &why);
    EXPECT_TRUE(broken.products.empty());
    // A search from the end limited to position 0 asks whether the text starts this way; the
    // wording after the prefix is left open.
    EXPECT_EQ(why.rfind("line 3, column 23: syntax error", 0), 0u) << why;
}

TEST(Currency, FormatsInTheLocalesCurrencyStyle) {
    IcuCurrencyFormatter formatter;
    // Amounts go in as text and the locale decides the rest: 1234.5 becomes "1.234,50" for de_DE,
    // and yen show no decimals. Without a currency keyword the region supplies one, and a locale
    // nobody knows gives the generic sign ¤. Text after a leading number is ignored, so "12abc" is
    // 12, and text with no leading number gives "NaN".
    struct Case {
        const char *amount, *locale, *expected;
    } cases[] = {
        {"0.99", "en_US@currency=USD", "$0.99"},
        {"1234.5", "de_DE@currency=EUR", "1.234,50\u00a0€"},
        {"1234", "ja_JP@currency=JPY", "￥1,234"},
        {"1234.5", "fr_CH@currency=CHF", "1\u202f234.50\u00a0CHF"},
        {"3", "en_US", "$3.00"},
        {"3", "zz_nonsense!!", "¤\u00a03.00"},
        {"-2.5e1", "en_US@currency=USD", "-$25.00"},
        {"12abc", "en_US@currency=USD", "$12.00"},
        {"abc", "en_US@currency=USD", "NaN"},
        {"", "en_US@currency=USD", "NaN"},
        // The platform's decimals have no negative zero.
        {"-0", "en_US@currency=USD", "$0.00"},
        {"-0.000", "en_US@currency=USD", "$0.00"},
        {"-0e5", "en_US@currency=USD", "$0.00"},
        {"-00.00e-3", "de_DE@currency=EUR", "0,00\u00a0€"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(formatter.format(c.amount, c.locale), c.expected) << c.amount << " " << c.locale;
}

TEST(Currency, ReadsDecimalsLikeThePlatformsParser) {
    // The result is the text of the number as written, less leading blanks, so the last zero of
    // "0.990" survives. Reading stops at the first character that cannot continue the number,
    // which makes "1,5" a 1.
    EXPECT_EQ(read_decimal(" 0.990"), "0.990");
    EXPECT_EQ(read_decimal("1,5"), "1");
    // Too large an exponent, about a million digits and a lone point give no value at all, rather
    // than a shortened one.
    EXPECT_EQ(read_decimal("1e400"), std::nullopt);
    EXPECT_EQ(read_decimal(std::string(1 << 20, '9')), std::nullopt);
    EXPECT_EQ(read_decimal("."), std::nullopt);
    // The minus sign goes only when the value is zero; -0.01 keeps it.
    EXPECT_EQ(read_decimal("-0.00"), "0.00");
    EXPECT_EQ(read_decimal("-0.01"), "-0.01");
    IcuCurrencyFormatter formatter;
    EXPECT_EQ(formatter.format(std::string(1 << 20, '1'), "en_US"), "NaN");
}

TEST(Currency, KeepsABoundedNumberOfFormatters) {
    IcuCurrencyFormatter formatter;
    // X0 to X99 make a hundred different locale texts for one formatter. A real locale asked for
    // afterwards must still come out right.
    for (int i = 0; i < 100; ++i)
        formatter.format("1", "en_US@currency=X" + std::to_string(i));
    EXPECT_EQ(formatter.format("1", "en_US@currency=USD"), "$1.00");
}

TEST(PurchaseJournal, KeepsWaitingIdentifiersAcrossOpensAndKnowsTakenTransactions) {
    test::TempDir dir;
    {
        // The inner scope closes this journal before the folder is opened again, so what the
        // second one reports must come from disk.
        auto journal = SqlitePurchaseJournal::open(dir.path(), nullptr);
        ASSERT_TRUE(journal);
        EXPECT_EQ(journal->add("t1", SkuList::Purchased, "p1"), PurchaseJournal::Added::New);
        EXPECT_EQ(journal->add("t2", SkuList::Restored, "r1"), PurchaseJournal::Added::New);
        // The transaction identifier decides what is known. A second add of t1 says so and leaves
        // no second entry, hence the two waiting below.
        EXPECT_EQ(journal->add("t1", SkuList::Purchased, "p1"), PurchaseJournal::Added::Known);
    }
    auto journal = SqlitePurchaseJournal::open(dir.path(), nullptr);
    ASSERT_TRUE(journal);
    auto waiting = journal->waiting();
    ASSERT_EQ(waiting.size(), 2u);
    EXPECT_EQ(waiting[0].sku, "p1");
    EXPECT_EQ(waiting[1].list, SkuList::Restored);
    // Taking empties the waiting list but keeps the transaction identifiers, so t2 delivered once
    // more is still Known and its sku is not handed out twice. Only clear() forgets them, after
    // which t2 is New.
    EXPECT_TRUE(journal->takeAll());
    EXPECT_TRUE(journal->waiting().empty());
    EXPECT_EQ(journal->add("t2", SkuList::Restored, "r1"), PurchaseJournal::Added::Known);
    EXPECT_TRUE(journal->clear());
    EXPECT_EQ(journal->add("t2", SkuList::Restored, "r1"), PurchaseJournal::Added::New);
}

TEST(PurchaseJournal, AFolderThatCannotBeMadeIsAReason) {
    test::TempDir dir;
    // A regular file stands where a parent folder is needed, so making the folder fails whatever
    // rights the test runs with.
    dir.write("file", "x");
    std::string why;
    EXPECT_FALSE(SqlitePurchaseJournal::open(dir.path() / "file" / "store", &why));
    EXPECT_FALSE(why.empty());
}

TEST(SandboxOptions, ProfileKeysWithDefaultsAndWrongTypes) {
    test::TempDir dir;
    // A text stands where a boolean belongs. It is reported by its full key and the value ends up
    // true, while the good key beside it still counts, its relative path resolved against the
    // device folder.
    dir.write("device.json",
              R"({"store": {"can_make_payments": "yes", "configuration": "my.storekit"}})");
    DeviceProfile profile(dir.path());
    std::string problem;
    SandboxStoreOptions options = sandbox_store_options(profile, "/bundle", &problem);
    EXPECT_TRUE(options.canMakePayments);
    EXPECT_EQ(options.configuration, dir.path() / "my.storekit");
    EXPECT_NE(problem.find("store.can_make_payments"), std::string::npos);
    // This folder does not exist, so each key takes its default, and the catalogue is then looked
    // for in the bundle instead of the device folder.
    DeviceProfile empty(dir.path() / "none");
    EXPECT_EQ(sandbox_store_options(empty, "/bundle", nullptr).configuration,
              std::filesystem::path("/bundle/Products.storekit"));
}

TEST(SubscriptionPeriods, EndOnTheSameDayOfTheMonthOrItsLastDay) {
    // A month or year keeps the day where it can: January 31 plus P1M is February 28 in 2027, and
    // November 30 plus P3M is February 29 because 2028 is a leap year. Weeks and days are plain
    // counts. A missing P, a zero or missing count, an unknown unit and an empty text are refused.
    struct Case {
        const char *start;
        const char *period;
        const char *end; // nullptr: the period does not parse
    } cases[] = {{"2027-01-15T10:00:00Z", "P1M", "2027-02-15T10:00:00Z"},
                 {"2027-01-31T10:00:00Z", "P1M", "2027-02-28T10:00:00Z"},
                 {"2028-02-29T00:00:00Z", "P1Y", "2029-02-28T00:00:00Z"},
                 {"2027-11-30T00:00:00Z", "P3M", "2028-02-29T00:00:00Z"},
                 {"2027-01-01T00:00:00Z", "P1W", "2027-01-08T00:00:00Z"},
                 {"2027-01-01T00:00:00Z", "P3D", "2027-01-04T00:00:00Z"},
                 {"2027-01-01T00:00:00Z", "1M", nullptr},
                 {"2027-01-01T00:00:00Z", "P0M", nullptr},
                 {"2027-01-01T00:00:00Z", "PM", nullptr},
                 {"2027-01-01T00:00:00Z", "P1X", nullptr},
                 {"2027-01-01T00:00:00Z", "", nullptr}};
    for (const Case &c : cases) {
        // The start is dereferenced unchecked, so every row needs a valid one, the rows with a
        // refused period included.
        std::optional<double> end = period_end(*parse_iso8601(c.start), c.period);
        if (!c.end)
            EXPECT_FALSE(end) << c.period;
        else
            EXPECT_EQ(end, parse_iso8601(c.end)) << c.start << " " << c.period;
    }
}

} // namespace
} // namespace trel::platform::store
