// The .storekit reader: an Xcode StoreKit configuration, as a developer saves it.
#include <string>

#include "platform/store/storekit_file.hpp"
#include "reader_fuzz.hpp"

using namespace trel;
using namespace trel::platform::store;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    (void)fuzz::scratch(); // the log lines dropped
    std::string why;
    StoreKitCatalogue catalogue = parse_storekit(fuzz::as_text(data, size), &why);
    if (!why.empty() && !catalogue.products.empty())
        fuzz::broken("a catalogue with products and a reason it has none");
    for (const Product &product : catalogue.products)
        if (catalogue.find(product.productIdentifier) == nullptr)
            fuzz::broken("a product that find() does not find");
    (void)currency_for_storefront(catalogue.settings.storefront);
    return 0;
}
