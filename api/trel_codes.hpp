// What is made from the list of numbers in trel_codes.def: each number as a constant of its
// family (codes::skw::kPurchaseRequestType), the list as a table, and the FFI declarations that
// give a game the same constants through the trel_ffi module (C.skw_kPurchaseRequestType).
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace trel::codes {

#define TREL_CODE(family, name, number, meaning)                                                   \
    namespace family {                                                                             \
    inline constexpr int name = number;                                                            \
    }
#include "api/trel_codes.def"
#undef TREL_CODE

// A request type's name ends in "RequestType", an error code's in "ErrorCode".
enum class Kind { request_type, error_code, unknown };

constexpr Kind kind_of(std::string_view name) {
    if (name.ends_with("RequestType"))
        return Kind::request_type;
    if (name.ends_with("ErrorCode"))
        return Kind::error_code;
    return Kind::unknown;
}

struct Entry {
    std::string_view family; // the prefix of the service's functions, without its underscore
    std::string_view name;
    int number;
    std::string_view meaning;
    constexpr Kind kind() const { return kind_of(name); }
};

inline constexpr std::array entries = {
#define TREL_CODE(family, name, number, meaning) Entry{#family, #name, family::name, meaning},
#include "api/trel_codes.def"
#undef TREL_CODE
};

namespace detail {
constexpr bool well_formed() {
    for (const Entry &e : entries) {
        if (e.kind() == Kind::request_type && (e.number < 100 || e.number > 999))
            return false;
        if (e.kind() == Kind::error_code && (e.number < 1000 || e.number > 9999))
            return false;
        if (e.kind() == Kind::unknown)
            return false;
    }
    return true;
}
constexpr bool each_number_once() {
    for (std::size_t i = 0; i < entries.size(); ++i)
        for (std::size_t j = i + 1; j < entries.size(); ++j)
            if (entries[i].number == entries[j].number)
                return false;
    return true;
}
constexpr bool types_in_their_familys_hundred() {
    for (const Entry &a : entries)
        for (const Entry &b : entries)
            if (a.kind() == Kind::request_type && b.kind() == Kind::request_type &&
                (a.family == b.family) != (a.number / 100 == b.number / 100))
                return false;
    return true;
}
} // namespace detail

static_assert(detail::well_formed(), "a name ends in RequestType (three digits) or ErrorCode "
                                     "(four digits, never read as a status 1, 0 or -1)");
static_assert(detail::each_number_once(), "a number is in trel_codes.def twice");
static_assert(detail::types_in_their_familys_hundred(),
              "a service's request types are in one hundred of its own");

// The name a game reads the number by: "skw_kPurchaseRequestType".
constexpr std::string script_name(const Entry &e) {
    return std::string(e.family) + "_" + std::string(e.name);
}

// The text for LuaJIT's ffi.cdef: "static const int skw_kPurchaseRequestType = 602;" a line.
constexpr std::string cdef_text() {
    std::string out;
    for (const Entry &e : entries) {
        out.append("static const int ");
        out.append(script_name(e));
        out.append(" = ");
        char digits[12]{};
        int n = 0;
        for (int v = e.number; v > 0; v /= 10)
            digits[n++] = static_cast<char>('0' + v % 10);
        while (n > 0)
            out.push_back(digits[--n]);
        out.append(";\n");
    }
    return out;
}

} // namespace trel::codes
