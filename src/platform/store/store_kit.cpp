#include "platform/store/store_kit.hpp"

namespace trel::platform::store {

std::string StoreError::describe() const {
    return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + message + "\"";
}

std::string Transaction::describe() const {
    return "<SKPaymentTransaction: " + transactionIdentifier + " " + productIdentifier +
           " state=" + std::to_string(static_cast<int>(state)) + ">";
}

} // namespace trel::platform::store
