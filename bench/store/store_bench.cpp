// The store: skw_get_formatted_currency's work per call (formatters kept per locale), and for
// contrast a fresh ICU formatter per call; a 1,000-product catalogue from the response to its
// text; a pop of 10,000 waiting identifiers. Over the fake store, log lines dropped.
#include <benchmark/benchmark.h>

#include <unicode/unum.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/core/log.hpp"
#include "platform/store/fake_store_kit.hpp"
#include "platform/store/memory_purchase_journal.hpp"
#include "services/qostore/QoStore.hpp"

namespace {

using namespace trel;
using platform::store::FakeStoreKit;
using platform::store::MemoryPurchaseJournal;
using platform::store::Product;
using platform::store::ProductKind;
using platform::store::ProductsResponse;
using platform::store::TransactionState;

// Drops log lines for as long as it lives, then puts back the sink it found. Each benchmark that
// uses it declares it first, so it is destroyed last and lines logged while the store and its kit
// go away are dropped too.
struct Quiet {
    Quiet() {
        previous = set_log_sink([](std::string_view) {});
    }
    ~Quiet() { set_log_sink(previous); }
    LogSink previous;
};

void BM_FormattedCurrency(benchmark::State &state) {
    Quiet quiet;
    FakeStoreKit kit;
    MemoryPurchaseJournal journal;
    QoRequestManager registry;
    QoStore store(kit, journal, registry);
    const char *locales[] = {"en_US@currency=USD", "de_DE@currency=EUR", "ja_JP@currency=JPY"};
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(store.getFormattedCurrency("1234.56", locales[i]));
        // Steps through the locales as 0, 1, 2, 0, so from the fourth call on every locale has
        // been seen before and the loop mostly times formatters already kept.
        i = (i + 1) % 3;
    }
}
BENCHMARK(BM_FormattedCurrency);

// What a formatter made for each call would cost.
void BM_FreshIcuFormatterPerCall(benchmark::State &state) {
    for (auto _ : state) {
        // Reset on every pass, because ICU functions return at once without working when handed a
        // status that already holds a failure.
        UErrorCode status = U_ZERO_ERROR;
        UNumberFormat *f =
            unum_open(UNUM_CURRENCY, nullptr, 0, "de_DE@currency=EUR", nullptr, &status);
        UChar out[64];
        // 7 is the length of "1234.56" and 64 the room in out, counted in UChars. Opening and
        // closing the formatter are inside the timed loop, as they are the cost being shown.
        benchmark::DoNotOptimize(unum_formatDecimal(f, "1234.56", 7, out, 64, nullptr, &status));
        unum_close(f);
    }
}
BENCHMARK(BM_FreshIcuFormatterPerCall);

void BM_Catalogue1000(benchmark::State &state) {
    Quiet quiet;
    FakeStoreKit kit;
    MemoryPurchaseJournal journal;
    QoRequestManager registry;
    QoStore store(kit, journal, registry);
    ProductsResponse response;
    // Built once, outside the timing: identifiers 0 to 999 are all distinct, with prices from
    // "0.99" to "999.99".
    for (int i = 0; i < 1000; ++i)
        response.products.push_back(Product{"com.example.product" + std::to_string(i),
                                            "Product " + std::to_string(i),
                                            "A product of the benchmark", std::to_string(i) + ".99",
                                            "en_US@currency=USD", ProductKind::Consumable, ""});
    for (auto _ : state) {
        store.didReceiveResponse(response);
        benchmark::DoNotOptimize(store.getCachedProducts());
    }
}
BENCHMARK(BM_Catalogue1000)->Unit(benchmark::kMillisecond);

void BM_Pop10000(benchmark::State &state) {
    Quiet quiet;
    QoRequestManager registry;
    // Made and dropped outside the timed part.
    std::unique_ptr<FakeStoreKit> kit;
    std::unique_ptr<MemoryPurchaseJournal> journal;
    // Declared after the kit and journal it is built on, so it is destroyed before them.
    std::unique_ptr<QoStore> store;
    for (auto _ : state) {
        state.PauseTiming();
        // The old store goes before the journal and kit it was given are replaced; on the first
        // pass this does nothing.
        store.reset();
        journal = std::make_unique<MemoryPurchaseJournal>();
        kit = std::make_unique<FakeStoreKit>();
        store = std::make_unique<QoStore>(*kit, *journal, registry);
        store->initialize();
        std::vector<platform::store::Transaction> batch;
        for (int i = 0; i < 10000; ++i) {
            platform::store::Transaction t;
            t.transactionIdentifier = std::to_string(state.iterations()) + "-" + std::to_string(i);
            // 10,000 transactions share 100 products: i = 0, 100, ... 9,900 all name product0,
            // while the transaction identifiers differ within the batch.
            t.productIdentifier = "com.example.product" + std::to_string(i % 100);
            t.state = TransactionState::Purchased;
            batch.push_back(std::move(t));
        }
        store->updatedTransactions(batch);
        state.ResumeTiming();
        benchmark::DoNotOptimize(store->popPurchasedSkus());
    }
}
// The count is fixed because the library otherwise picks it from measured time, which leaves out
// the paused and much longer set-up.
BENCHMARK(BM_Pop10000)->Unit(benchmark::kMicrosecond)->Iterations(20);

} // namespace

BENCHMARK_MAIN();
