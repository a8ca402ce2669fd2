// Prices in a locale's currency form: what the platform's number formatter gives in currency
// style for a decimal number.
#pragma once

#include <string>
#include <string_view>

namespace trel::platform::store {

class CurrencyFormatter {
  public:
    virtual ~CurrencyFormatter() = default;
    // The formatted amount (a decimal text with "."); "NaN" for an amount that is not a
    // number, as the platform's formatter writes not-a-number. Safe from any thread.
    virtual std::string format(std::string_view amount, const std::string &locale) = 0;
};

} // namespace trel::platform::store

namespace trel::platform {
// The process's one formatter, on ICU.
store::CurrencyFormatter &device_currency_formatter();
} // namespace trel::platform
