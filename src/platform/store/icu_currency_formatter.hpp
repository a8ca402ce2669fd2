// The currency formatter on ICU, and the decimal reader it takes amounts with.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/store/currency.hpp"

namespace trel::platform::store {

// The decimal number a text starts with, read like the platform's decimal parser without a
// locale: optional spaces and sign, digits with "." as the separator, an optional exponent;
// what follows the number is ignored. Nothing when the text does not start with a number or
// the number is beyond a decimal's 38 digits. The result is in ICU's decimal form.
std::optional<std::string> read_decimal(std::string_view text);

// Formats amounts in a locale's currency style. A formatter is costly to make, so one per
// locale identifier is kept (the most recent ones, up to a bound). Safe from any thread.
class IcuCurrencyFormatter final : public CurrencyFormatter {
  public:
    static constexpr std::size_t kKeptLocales = 32;
    IcuCurrencyFormatter();
    ~IcuCurrencyFormatter() override;
    IcuCurrencyFormatter(const IcuCurrencyFormatter &) = delete;
    IcuCurrencyFormatter &operator=(const IcuCurrencyFormatter &) = delete;

    std::string format(std::string_view amount, const std::string &locale) override;

  private:
    struct Formatter;
    std::mutex mutex_;
    std::list<std::string> recent_; // most recent first
    std::unordered_map<std::string,
                       std::pair<std::unique_ptr<Formatter>, std::list<std::string>::iterator>>
        formatters_;
};

} // namespace trel::platform::store
