// QoStore over the fake store: the catalogue text, purchases and their requests, transaction
// processing, restore, the pop text, the kept identifiers, and bad input.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api/trel_api_list.hpp"
#include "platform/store/fake_store_kit.hpp"
#include "platform/store/memory_purchase_journal.hpp"
#include "services/qostore/QoStore.hpp"
#include "support/test_support.hpp"

namespace trel {
namespace {

using platform::store::FakeStoreKit;
using platform::store::MemoryPurchaseJournal;
using platform::store::Product;
using platform::store::ProductKind;
using platform::store::ProductsResponse;
using platform::store::StoreError;
using platform::store::TransactionState;

const char *const kSigPurchase = api::sig::skw_create_request_purchase_product.c_str();
const char *const kProcess = "-[QoStore processTransactions:]";
const char *const kResponse = "-[QoStore productsRequest:didReceiveResponse:]";

// Title and text are built from the id, so an expected catalogue line can be worked out from the
// id and price: p2 at 12 reads p2;p2 title;p2 text;$12.00;12000000;en_US@currency=USD.
Product product(const std::string &id, const std::string &price = "0.99") {
    return Product{
        id, id + " title", id + " text", price, "en_US@currency=USD", ProductKind::Consumable, ""};
}

// Each test gets a new set of these. store is declared last as it is built on the other three:
// members are made in this order and destroyed in reverse, so the kit, journal and registry
// outlive it.
struct StoreTest : ::testing::Test {
    FakeStoreKit kit;
    MemoryPurchaseJournal journal;
    QoRequestManager registry;
    QoStore store{kit, journal, registry};

    // A synced catalogue of these products.
    void sync(const std::vector<Product> &products) {
        // The list asked for does not matter: the catalogue is what the response holds, so a test
        // may pass products that were not asked for, or none.
        int id = store.createRequestSyncProducts("p1;p2");
        kit.respond(kit.productsRequests().size() - 1, ProductsResponse{products, {}});
        ASSERT_EQ(registry.getRequestStatus(id), 0);
    }
};

TEST_F(StoreTest, SyncAsksOnceForEachIdentifierAndKeepsEmptyPieces) {
    struct Case {
        const char *list;
        std::set<std::string> asked;
    } cases[] = {
        {"p1;p2;p1", {"p1", "p2"}},
        {"p1;", {"p1", ""}},
        {"", {""}},
        {" p1", {" p1"}},
    };
    // The list is cut at each semicolon, with nothing trimmed or dropped, and the pieces go into a
    // set. So "p1;" gives p1 and an empty piece, and a repeated p1 is asked for once.
    for (const Case &c : cases) {
        int id = store.createRequestSyncProducts(c.list);
        EXPECT_EQ(registry.find(id)->mType(), 601);
        EXPECT_EQ(kit.productsRequests().back().identifiers, c.asked) << c.list;
    }
}

TEST_F(StoreTest, CatalogueTextHasSixFieldsPerProductInTheResponsesOrder) {
    test::LogCapture logs;
    int id = store.createRequestSyncProducts("p2;p1;nope");
    EXPECT_STREQ(store.getCachedProducts(), "");
    // Before a response has come the reason is an empty cache; after a response without the
    // product it is a sku not found, as a later test shows.
    EXPECT_EQ(store.createRequestPurchaseProduct("p1"), -1);
    EXPECT_EQ(logs.count(kSigPurchase, "purchase product p1 failed, cachedProducts is empty."), 1);
    // p2 comes first in the response although p1 sorts before it, so the text has to follow the
    // response and not the set of identifiers.
    kit.respond(0, ProductsResponse{{product("p2", "12"), product("p1", "0.99")}, {"nope"}});
    EXPECT_EQ(registry.getRequestStatus(id), 0);
    EXPECT_STREQ(store.getCachedProducts(),
                 "p2;p2 title;p2 text;$12.00;12000000;en_US@currency=USD\n"
                 "p1;p1 title;p1 text;$0.99;990000;en_US@currency=USD\n");
    EXPECT_EQ(logs.count(kResponse, "invalid product sku: nope"), 1) << logs.text();
    EXPECT_EQ(
        logs.count("-[QoStore requestDidFinish:]", "requestDidFinish: <SKProductsRequest: 0>"), 1);
}

// The millionths field is the price times a million rounded to the nearest whole number (ties
// to even, as "%.f" prints it), never cut: 2.01 times a million is 2009999.9999999998 in binary.
// The catalogue's log line spans one line per product, as the platform writes it; a line break
// inside a field is written out there, so that no product's text makes a line of its own. The
// catalogue text the game reads keeps its fields as they are.
TEST_F(StoreTest, TheCatalogueIsLoggedOneProductALineWithItsFieldsOnTheirLine) {
    // Written as they stand, these fields would put a line into the log that looks like an entry
    // of its own, and \x1b would reach a terminal as an escape.
    Product forged = product("p1");
    forged.localizedTitle = "Gold\n(1.0) forged - a line of its own";
    forged.localizedDescription = "two\r\nlines \x1b[2J";
    test::LogCapture logs;
    sync({forged, product("p2", "12")});
    // One log entry for the whole catalogue: the real line breaks are the ones that end the
    // heading and each product, while those inside fields are spelt out with backslashes.
    EXPECT_EQ(logs.count(kResponse,
                         "productsRequest:didReceiveResponse - cachedProducts:\n"
                         "p1;Gold\\n(1.0) forged - a line of its own;two\\r\\nlines \\u001b[2J;"
                         "$0.99;990000;en_US@currency=USD\n"
                         "p2;p2 title;p2 text;$12.00;12000000;en_US@currency=USD\n"),
              1)
        << logs.text();
    EXPECT_STREQ(store.getCachedProducts(),
                 "p1;Gold\n(1.0) forged - a line of its own;two\r\nlines \x1b[2J;$0.99;990000;"
                 "en_US@currency=USD\n"
                 "p2;p2 title;p2 text;$12.00;12000000;en_US@currency=USD\n");
    for (const std::string &line : logs.lines())
        EXPECT_EQ(line.find("\n(1.0) forged"), std::string::npos) << line;
}

// The transactions' list is written one transaction a line; an identifier's line break stays
// inside its transaction's line, as in every other line that names it.
TEST_F(StoreTest, TheTransactionsListKeepsEachTransactionOnItsLine) {
    // The break is in the identifier itself. The purchase finds the product by its unchanged
    // bytes; only the log spells the break out.
    sync({product("p1\n(1.0) forged")});
    // initialize puts the store on the queue as its observer; without it the update below would
    // not reach it.
    store.initialize();
    test::LogCapture logs;
    EXPECT_GT(store.createRequestPurchaseProduct("p1\n(1.0) forged"), 0);
    auto bought = kit.update("p1\n(1.0) forged", TransactionState::Purchased);
    const std::string shown = "<SKPaymentTransaction: " + bought.transactionIdentifier +
                              " p1\\n(1.0) forged state=" +
                              std::to_string(static_cast<int>(TransactionState::Purchased)) + ">";
    EXPECT_EQ(logs.count("-[QoStore paymentQueue:updatedTransactions:]",
                         "paymentQueue:<SKPaymentQueue: fake> updatedTransactions:(\n    " + shown +
                             "\n)"),
              1)
        << logs.text();
    EXPECT_EQ(logs.count(kProcess, "purchased: p1\\n(1.0) forged"), 1) << logs.text();
    for (const std::string &line : logs.lines())
        EXPECT_EQ(line.find("\n(1.0) forged"), std::string::npos) << line;
}

TEST_F(StoreTest, MillionthsAreRoundedNotCut) {
    // 0.0000015 is 1.5 millionths and 0.0000025 is 2.5: both go to the even 2, where rounding
    // halves up would give 2 and 3. 0.0000004 is 0.4 and goes to 0.
    struct Case {
        const char *price;
        const char *millionths;
    } cases[] = {
        {"2.01", "2010000"}, {"8.2", "8200000"}, {"1.005", "1005000"}, {"0.0000015", "2"},
        {"0.0000025", "2"},  {"0.29", "290000"}, {"0.0000004", "0"},
    };
    for (const Case &c : cases) {
        std::string text = store.catalogueText({product("p1", c.price)});
        // id;title;description;formatted;millionths;locale
        std::vector<std::string> fields;
        std::size_t start = 0;
        // Keeps only what a semicolon ends. A product has six fields and five semicolons, so the
        // locale and the line break after it are left over and five fields are collected, the
        // millionths at index 4.
        for (std::size_t at; (at = text.find(';', start)) != std::string::npos; start = at + 1)
            fields.push_back(text.substr(start, at - start));
        ASSERT_EQ(fields.size(), 5u) << text;
        EXPECT_EQ(fields[4], c.millionths) << c.price;
    }
}

TEST_F(StoreTest, AnEmptyResponseGivesTheEmptyTextAndPurchasesFindNothing) {
    test::LogCapture logs;
    sync({});
    EXPECT_STREQ(store.getCachedProducts(), "");
    EXPECT_EQ(store.createRequestPurchaseProduct("p1"), -1);
    EXPECT_EQ(logs.count(kSigPurchase, "purchase product could not find sku p1 in cachedProducts"),
              1);
    EXPECT_EQ(registry.size(), 1u); // the sync only
}

TEST_F(StoreTest, AFailedProductsRequestFailsEverySyncAndLeavesNoCatalogue) {
    // Gives a catalogue first, so that the failure has something to clear, and takes request 0 of
    // the kit; the two below are 1 and 2.
    sync({product("p1")});
    int first = store.createRequestSyncProducts("p1");
    int second = store.createRequestSyncProducts("p2");
    // Only request 1 fails, yet both waiting syncs end with 9601 and the same message, which names
    // request 1.
    kit.fail(1, StoreError{"SKErrorDomain", 0, "down"});
    std::string message = "request:<SKProductsRequest: 1> didFailWithError:Error "
                          "Domain=SKErrorDomain Code=0 \"down\"";
    for (int id : {first, second}) {
        EXPECT_EQ(registry.getRequestStatus(id), 9601);
        EXPECT_EQ(*registry.find(id)->mErrorMsg(), message);
    }
    EXPECT_STREQ(store.getCachedProducts(), "");
    EXPECT_EQ(store.createRequestPurchaseProduct("p1"), -1);
}

TEST_F(StoreTest, APurchasedTransactionMarksEveryRequestOfItsProductAndIsPoppedOnce) {
    sync({product("p1"), product("p2")});
    test::LogCapture logs;
    // Two requests for one product, and one for another: a single transaction of p1 has to settle
    // a and b and leave other pending.
    int a = store.createRequestPurchaseProduct("p1");
    int b = store.createRequestPurchaseProduct("p1");
    int other = store.createRequestPurchaseProduct("p2");
    EXPECT_EQ(*registry.find(a)->mExtraMsg(), "p1");
    EXPECT_EQ(logs.count(kSigPurchase, "purchasing producut p1 ..."), 2); // misspelt as always
    ASSERT_EQ(kit.payments().size(), 3u);
    store.initialize();
    auto purchasing = kit.update("p1", TransactionState::Purchasing);
    auto deferred = kit.update("p1", TransactionState::Deferred);
    // Purchasing and Deferred are only logged; the request stays at 1, pending.
    EXPECT_EQ(registry.getRequestStatus(a), 1);
    auto bought = kit.update("p1", TransactionState::Purchased);
    EXPECT_EQ(registry.getRequestStatus(a), 0);
    EXPECT_EQ(registry.getRequestStatus(b), 0);
    EXPECT_EQ(registry.getRequestStatus(other), 1);
    EXPECT_EQ(kit.finished(), std::vector<std::string>{bought.transactionIdentifier});
    EXPECT_EQ(logs.count(kProcess, "purchased: p1"), 1);
    EXPECT_EQ(logs.count(kProcess, "purchasing: " + purchasing.describe()), 1);
    EXPECT_EQ(logs.count(kProcess, "deferred: " + deferred.describe()), 1);
    EXPECT_STREQ(store.popPurchasedSkus(), "p1:purchased;");
    EXPECT_STREQ(store.popPurchasedSkus(), "");
}

TEST_F(StoreTest, AFailedTransactionFailsItsRequestsAndEntersNoList) {
    sync({product("p1")});
    int id = store.createRequestPurchaseProduct("p1");
    store.initialize();
    test::LogCapture logs;
    auto failed =
        kit.update("p1", TransactionState::Failed, StoreError{"SKErrorDomain", 2, "cancelled"});
    std::string message =
        "purchase failed for:p1 - Error Domain=SKErrorDomain Code=2 \"cancelled\"";
    // The code is the request's type 602 with 9000 added; a failed sync gives 9601 and a failed
    // restore 9608 in the same way.
    EXPECT_EQ(registry.getRequestStatus(id), 9602);
    EXPECT_EQ(*registry.find(id)->mErrorMsg(), message);
    EXPECT_EQ(logs.count(kProcess, message), 1);
    // A failed transaction is finished too; an unfinished one would stay in the queue and be
    // processed again at the next initialize.
    EXPECT_EQ(kit.finished(), std::vector<std::string>{failed.transactionIdentifier});
    EXPECT_STREQ(store.popPurchasedSkus(), "");
}

TEST_F(StoreTest, PopTextListsPurchasesThenRestoresInOrder) {
    store.initialize();
    int restore = store.createRequestRestorePurchases();
    EXPECT_EQ(kit.restores(), 1);
    // Arrival order is p1, r1, r2, p1. The pop text puts both purchases before the restores, keeps
    // the order inside each group and keeps the repeat.
    kit.update("p1", TransactionState::Purchased);
    kit.update("r1", TransactionState::Restored);
    kit.update("r2", TransactionState::Restored);
    kit.update("p1", TransactionState::Purchased);
    // A restored transaction does not end the request; the queue's own word that the restore is
    // over does.
    EXPECT_EQ(registry.getRequestStatus(restore), 1);
    kit.restoreFinished();
    EXPECT_EQ(registry.getRequestStatus(restore), 0);
    EXPECT_STREQ(store.popPurchasedSkus(), "p1:purchased;p1:purchased;r1:restored;r2:restored;");
    EXPECT_STREQ(store.popPurchasedSkus(), "");
}

TEST_F(StoreTest, RestoreEndsDoneWithNothingOrFailedKeepingWhatArrived) {
    store.initialize();
    int empty = store.createRequestRestorePurchases();
    kit.restoreFinished();
    EXPECT_EQ(registry.getRequestStatus(empty), 0);
    EXPECT_STREQ(store.popPurchasedSkus(), "");

    int failing = store.createRequestRestorePurchases();
    kit.update("r1", TransactionState::Restored);
    kit.restoreFailed(StoreError{"SKErrorDomain", 0, "offline"});
    EXPECT_EQ(registry.getRequestStatus(failing), 9608);
    EXPECT_EQ(*registry.find(failing)->mErrorMsg(),
              "paymentQueue:<SKPaymentQueue: fake> restoreCompletedTransactionsFailedWithError:"
              "Error Domain=SKErrorDomain Code=0 \"offline\"");
    // What arrived before the failure is still handed out; the failure belongs to the request, not
    // to r1.
    EXPECT_STREQ(store.popPurchasedSkus(), "r1:restored;");
}

TEST_F(StoreTest, InitializeProcessesWhatTheQueueHeldAndRepeatsItsSteps) {
    sync({product("p1")});
    int id = store.createRequestPurchaseProduct("p1");
    // Held transactions are in the queue before the store observes it, so only initialize can pick
    // them up.
    kit.hold("p1", TransactionState::Purchased);
    kit.hold("p2", TransactionState::Deferred);
    EXPECT_FALSE(store.getStatus());
    test::LogCapture logs;
    EXPECT_TRUE(store.initialize());
    EXPECT_EQ(registry.getRequestStatus(id), 0) << "a held purchase marks the requests of its sku";
    EXPECT_EQ(kit.transactions().size(), 1u); // the deferred one stays
    // A second initialize goes through the queue again, hence two lines for the deferred
    // transaction, but the observer is not added twice. p1 is not repeated, as finishing it took
    // it off the queue.
    EXPECT_TRUE(store.initialize());
    EXPECT_EQ(logs.count(api::sig::skw_initialize.c_str(), "skw_initialize"), 2);
    EXPECT_EQ(logs.count(kProcess, "deferred: " + kit.transactions()[0].describe()), 2);
    EXPECT_EQ(kit.observerCount(), 1u);
    EXPECT_TRUE(store.getStatus());
    EXPECT_STREQ(store.popPurchasedSkus(), "p1:purchased;");
    store.shutdown();
    EXPECT_FALSE(store.getStatus());
    EXPECT_EQ(kit.observerCount(), 0u);
    EXPECT_TRUE(store.canMakePayments());
}

TEST_F(StoreTest, PaymentsNotAllowedStopAPurchaseAndTheStatus) {
    sync({product("p1")});
    store.initialize();
    kit.setCanMakePayments(false);
    test::LogCapture logs;
    EXPECT_EQ(store.createRequestPurchaseProduct("p1"), -1);
    EXPECT_EQ(logs.count(kSigPurchase, "purchase product p1 failed. cannot make payments"), 1);
    // The store is initialized, so this false comes from the payments alone: the status needs
    // both.
    EXPECT_FALSE(store.getStatus());
    EXPECT_FALSE(store.canMakePayments());
    EXPECT_TRUE(kit.payments().empty());
}

TEST_F(StoreTest, PurchasesFromTheAppStoreGoAheadAndArriveInThePopList) {
    store.initialize();
    // One answer for the one observer; true lets the payment go ahead. p9 is in no catalogue, as
    // there has been no sync.
    EXPECT_EQ(kit.storePayment(product("p9")), std::vector<bool>{true});
    kit.update("p9", TransactionState::Purchased);
    EXPECT_STREQ(store.popPurchasedSkus(), "p9:purchased;");
}

// The fault mend: identifiers outlive the service until popped, and a transaction delivered
// again after a restart is not given twice.
TEST_F(StoreTest, KeptIdentifiersComeBackInOrderOnceAfterARestart) {
    store.initialize();
    auto first = kit.update("p1", TransactionState::Purchased);
    kit.update("r1", TransactionState::Restored);
    kit.update("p2", TransactionState::Purchased);
    {
        // A restart is played by a second service over the same journal: it has nothing in memory
        // from the first and must take the identifiers from what was kept.
        QoStore restarted(kit, journal, registry);
        restarted.initialize();
        // Known by its transaction identifier, not its product: two separate purchases of p1 do
        // give two entries.
        kit.updateAll({first}); // the platform reports p1's transaction again
        EXPECT_STREQ(restarted.popPurchasedSkus(), "p1:purchased;p2:purchased;r1:restored;");
        restarted.shutdown();
    }
    // The earlier pop is noted in the journal too, so a third service finds nothing left to give.
    QoStore again(kit, journal, registry);
    EXPECT_STREQ(again.popPurchasedSkus(), "");
}

TEST_F(StoreTest, AnIdentifierTheDeviceCannotKeepLeavesItsTransactionForLater) {
    sync({product("p1")});
    int id = store.createRequestPurchaseProduct("p1");
    store.initialize();
    journal.setFailing(true);
    test::LogCapture logs;
    kit.update("p1", TransactionState::Purchased);
    // The identifier is kept first and the transaction finished only after that. The other way
    // round, a stop between the two would lose a paid purchase, as the platform does not report a
    // finished one again.
    EXPECT_TRUE(kit.finished().empty());
    EXPECT_EQ(registry.getRequestStatus(id), 1);
    EXPECT_EQ(logs.count(kProcess, "could not keep p1; its transaction stays unfinished"), 1);
    journal.setFailing(false);
    store.initialize(); // the next start finds it in the queue
    EXPECT_EQ(registry.getRequestStatus(id), 0);
    // If the pop gave p1 without being able to note it, a restart would give it a second time.
    journal.setFailing(true);
    EXPECT_STREQ(store.popPurchasedSkus(), "") << "not noted as taken: kept for the next pop";
    journal.setFailing(false);
    EXPECT_STREQ(store.popPurchasedSkus(), "p1:purchased;");
}

// A platform call that throws while a request is being started: the request is not left
// pending for ever, it ends failed with its code, and the id the scripts get is its own.
TEST_F(StoreTest, ACreateFunctionWhosePlatformCallThrowsFailsItsRequest) {
    sync({product("p1")});
    struct Case {
        const char *name;
        std::function<int()> create;
        int type, code;
    } cases[] = {
        {"purchase", [&] { return store.createRequestPurchaseProduct("p1"); }, 602, 9602},
        {"restore", [&] { return store.createRequestRestorePurchases(); }, 608, 9608},
        {"sync", [&] { return store.createRequestSyncProducts("p1"); }, 601, 9601},
    };
    for (const Case &c : cases) {
        test::LogCapture logs;
        kit.setThrowing(true);
        int id = c.create();
        kit.setThrowing(false);
        ASSERT_GT(id, 0) << c.name;
        // The id has to belong to a registered request, or the scripts could not ask how it ended.
        ASSERT_TRUE(registry.find(id)) << c.name;
        EXPECT_EQ(registry.find(id)->mType(), c.type) << c.name;
        EXPECT_EQ(registry.getRequestStatus(id), c.code) << c.name;
        EXPECT_TRUE(logs.contains("could not start the request's work")) << logs.text();
        registry.deleteRequest(id);
    }
    EXPECT_TRUE(kit.payments().empty());
    EXPECT_EQ(kit.restores(), 0);
    EXPECT_EQ(kit.productsRequests().size(), 1u) << "only the first sync's";
}

TEST_F(StoreTest, BadTextsGiveTheNeutralAnswerAndChangeNothing) {
    sync({product("p1")});
    // The byte 0xff occurs nowhere in UTF-8, so this cannot be read as text.
    const char bad[] = "\xff\xfe";
    std::size_t before = registry.size();
    std::string catalogue = store.getCachedProducts();
    EXPECT_EQ(store.createRequestSyncProducts(nullptr), -1);
    EXPECT_EQ(store.createRequestSyncProducts(bad), -1);
    EXPECT_EQ(store.createRequestPurchaseProduct(nullptr), -1);
    EXPECT_EQ(store.createRequestPurchaseProduct(bad), -1);
    EXPECT_STREQ(store.getFormattedCurrency(nullptr, "en_US"), "");
    EXPECT_STREQ(store.getFormattedCurrency("1", bad), "");
    EXPECT_EQ(registry.size(), before);
    EXPECT_EQ(kit.productsRequests().size(), 1u);
    EXPECT_EQ(store.getCachedProducts(), catalogue);
    store.setServiceParam("k", "v");
    store.setServiceParam("k", "w");
    // A null or unreadable key changes nothing, but an unreadable value for the good key k removes
    // it: the map ends empty and does not keep w.
    store.setServiceParam(nullptr, "x");
    store.setServiceParam(bad, "x");
    EXPECT_EQ(store.params().snapshot(), (std::map<std::string, std::string>{{"k", "w"}}));
    store.setServiceParam("k", bad);
    EXPECT_TRUE(store.params().snapshot().empty());
}

TEST_F(StoreTest, AHundredThousandIdentifiersMakeOneRequest) {
    std::string list;
    // Each piece ends with a semicolon, so the text after the last one is an empty piece: 100000
    // identifiers and the empty one make 100001.
    for (int i = 0; i < 100000; ++i)
        list += "sku" + std::to_string(i) + ";";
    int id = store.createRequestSyncProducts(list.c_str());
    EXPECT_GT(id, 0);
    EXPECT_EQ(kit.productsRequests().back().identifiers.size(), 100001u); // with the empty one
}

TEST_F(StoreTest, FormattedCurrencyLogsItsLine) {
    test::LogCapture logs;
    EXPECT_STREQ(store.getFormattedCurrency("0.99", "en_US@currency=USD"), "$0.99");
    EXPECT_EQ(logs.count(api::sig::skw_get_formatted_currency.c_str(),
                         "get formatted currency for 0.99 en_US@currency=USD = $0.99"),
              1);
}

} // namespace
} // namespace trel
