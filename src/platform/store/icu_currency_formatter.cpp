/*
 * Turns a decimal amount given as text into a price in a locale's currency style. read_decimal
 * reduces the text to a bare number; format then finds or opens the locale's ICU formatter, has it
 * write the number as UTF-16 and converts that to UTF-8. The formatters sit in a map under one
 * mutex, beside a list that keeps their locales in order of use, so that the least recently used
 * gives way at the bound. An amount that cannot be read gives "NaN", an ICU failure an empty
 * string.
 */
#include "platform/store/icu_currency_formatter.hpp"

#include <unicode/unum.h>
#include <unicode/ustring.h>

#include <cctype>
#include <charconv>

namespace trel::platform::store {

namespace {
// A decimal of the platform holds 38 digits of mantissa.
constexpr std::size_t kMaxDigits = 38;
// Bounds the exponent as it is written, with either sign: "1e127" is read, "1e-128" is refused.
constexpr int kMaxExponent = 127;
} // namespace

std::optional<std::string> read_decimal(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n'))
        ++at;
    std::string out;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) {
        if (text[at] == '-')
            out += '-';
        ++at;
    }
    std::size_t digits = 0;
    bool seenPoint = false;
    std::string mantissa;
    for (; at < text.size(); ++at) {
        char c = text[at];
        if (c >= '0' && c <= '9') {
            // "007.50" counts 3 digits (7, 5, 0) though its zeros stay in the text. Zeros after
            // the point do count: "0.05" has 2.
            if (digits == 0 && c == '0' && !seenPoint) {
                mantissa += c; // leading zeros are no digits of the value
                continue;
            }
            ++digits;
            mantissa += c;
        } else if (c == '.' && !seenPoint) {
            seenPoint = true;
            mantissa += c;
        } else {
            break;
        }
    }
    bool anyDigit = mantissa.find_first_of("0123456789") != std::string::npos;
    if (!anyDigit || digits > kMaxDigits)
        return std::nullopt;
    // The platform's decimals have no negative zero: "-0" is 0, and a price of it has no sign.
    if (mantissa.find_first_of("123456789") == std::string::npos)
        out.clear();
    out += mantissa;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        std::size_t e = at + 1;
        bool negative = false;
        if (e < text.size() && (text[e] == '-' || text[e] == '+'))
            negative = text[e++] == '-';
        int exponent = 0;
        std::size_t start = e;
        while (e < text.size() && std::isdigit(static_cast<unsigned char>(text[e]))) {
            exponent = exponent * 10 + (text[e] - '0');
            // Stops the sum long before an int could overflow: at most 1270 goes into the next
            // round, which makes 12709 at the most.
            if (exponent > 10 * kMaxExponent)
                return std::nullopt;
            ++e;
        }
        // An "e" without digits after it is text that follows the number: "5e" and "5e+" both give
        // "5".
        if (e > start) {
            if (exponent > kMaxExponent)
                return std::nullopt;
            out += negative ? "E-" : "E";
            out += std::to_string(exponent);
        }
    }
    return out;
}

struct IcuCurrencyFormatter::Formatter {
    UNumberFormat *handle = nullptr;
    ~Formatter() {
        if (handle)
            unum_close(handle);
    }
};

IcuCurrencyFormatter::IcuCurrencyFormatter() = default;
IcuCurrencyFormatter::~IcuCurrencyFormatter() = default;

std::string IcuCurrencyFormatter::format(std::string_view amount, const std::string &locale) {
    std::optional<std::string> number = read_decimal(amount);
    if (!number)
        return "NaN";
    // Held until the result is built, not just for the lookup: another call could otherwise evict
    // this formatter and close its handle while it is in use.
    std::lock_guard lock(mutex_);
    auto found = formatters_.find(locale);
    if (found == formatters_.end()) {
        auto made = std::make_unique<Formatter>();
        UErrorCode status = U_ZERO_ERROR;
        made->handle = unum_open(UNUM_CURRENCY, nullptr, 0, locale.c_str(), nullptr, &status);
        // Nothing is cached on a failure, so the next call for this locale tries to open it again.
        if (U_FAILURE(status) || !made->handle)
            return std::string();
        if (formatters_.size() >= kKeptLocales) {
            // The map entry goes first, since its key is read from the list's last element.
            // Erasing it destroys the Formatter, which closes the handle.
            formatters_.erase(recent_.back());
            recent_.pop_back();
        }
        recent_.push_front(locale);
        found = formatters_.emplace(locale, std::make_pair(std::move(made), recent_.begin())).first;
    } else if (found->second.second != recent_.begin()) {
        // Splicing moves the node without invalidating the iterator kept in the map.
        recent_.splice(recent_.begin(), recent_, found->second.second);
    }
    UNumberFormat *handle = found->second.first->handle;
    // Up to 15 digits a double holds the decimal exactly as ICU reads it back (shortest
    // form), and formatting a double skips ICU's decimal parser.
    std::size_t digits = 0;
    for (char c : *number)
        digits += c >= '0' && c <= '9';
    double asDouble = 0;
    // "19.99" goes as a double; a number of 16 digits, or one with an exponent, goes to ICU as
    // text.
    bool viaDouble =
        digits <= 15 && number->find('E') == std::string::npos &&
        std::from_chars(number->data(), number->data() + number->size(), asDouble).ec ==
            std::errc();
    auto formatInto = [&](UChar *out, int32_t capacity, UErrorCode *status) {
        return viaDouble ? unum_formatDouble(handle, asDouble, out, capacity, nullptr, status)
                         : unum_formatDecimal(handle, number->data(),
                                              static_cast<int32_t>(number->size()), out, capacity,
                                              nullptr, status);
    };
    UChar buffer[128];
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = formatInto(buffer, 128, &status);
    std::u16string wide;
    const UChar *text = buffer;
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        // ICU has reported the length it needs. The second call fills exactly that, without a
        // terminator, which is a warning and no failure.
        wide.resize(static_cast<std::size_t>(length));
        status = U_ZERO_ERROR;
        length = formatInto(wide.data(), length, &status);
        text = wide.data();
    }
    if (U_FAILURE(status))
        return std::string();
    char utf8[1024];
    int32_t utf8Length = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(utf8, sizeof utf8, &utf8Length, text, length, &status);
    if (U_FAILURE(status))
        return std::string();
    return std::string(utf8, static_cast<std::size_t>(utf8Length));
}

} // namespace trel::platform::store

namespace trel::platform {

// Made on first use and never deleted, so it stays usable while other statics are destroyed at
// exit.
store::CurrencyFormatter &device_currency_formatter() {
    static store::CurrencyFormatter *formatter = new store::IcuCurrencyFormatter;
    return *formatter;
}

} // namespace trel::platform
