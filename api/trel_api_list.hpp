// What is made from the API list besides the declarations: the signature texts that log
// lines carry, in the C form a C compiler gives the function
// ("_Bool qodeeplink_initialize(void)"), the names and outcomes, and the FFI declaration text.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace trel::api {

// A fixed-capacity text built at compile time. An API signature goes wherever a signature
// text does (log lines, guards): log_line(api::sig::qocloud_initialize, ...).
template <std::size_t N> struct Signature {
    char text[N]{};
    std::size_t length = 0;
    constexpr const char *c_str() const { return text; }
    constexpr operator const char *() const & { return text; }
    operator const char *() const && = delete; // a temporary's text would not outlive the call
    constexpr std::string_view view() const { return {text, length}; }
};

namespace detail {
constexpr bool is_ident(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
// Appends `s` to `out`, spelling the C++ keyword `bool` as C's `_Bool`.
template <std::size_t N> constexpr void append_c_types(Signature<N> &out, std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        bool word_start = i == 0 || !is_ident(s[i - 1]);
        if (word_start && s.substr(i, 4) == "bool" && (i + 4 == s.size() || !is_ident(s[i + 4]))) {
            for (char c : std::string_view("_Bool"))
                out.text[out.length++] = c;
            i += 3;
        } else {
            out.text[out.length++] = s[i];
        }
    }
}
} // namespace detail

// "R name(P)" where a pointer result type hugs the name: "const char *gkw_ach_get_cached(void)".
template <std::size_t A, std::size_t B, std::size_t C>
constexpr Signature<A + B + C + 16> make_signature(const char (&result)[A], const char (&name)[B],
                                                   const char (&params)[C]) {
    Signature<A + B + C + 16> s;
    std::string_view r(result, A - 1);
    detail::append_c_types(s, r);
    if (r.empty() || r.back() != '*')
        s.text[s.length++] = ' ';
    detail::append_c_types(s, std::string_view(name, B - 1));
    detail::append_c_types(s, std::string_view(params, C - 1));
    s.text[s.length] = '\0';
    return s;
}

namespace sig {
#define TREL_API(R, name, P, outcome) inline constexpr auto name = make_signature(#R, #name, #P);
#include "api/trel_api.def"
#undef TREL_API
} // namespace sig

// What a call does when its work is over: return to the caller, or end the process (the crash
// log's function, whose job that is).
enum class Outcome { returns, ends_process };

struct Entry {
    std::string_view name;
    std::string_view declaration; // C++/LuaJIT form: "bool qodeeplink_initialize(void)"
    std::string_view signature;   // C form for log lines
    Outcome outcome;
};

inline constexpr std::array entries = {
#define TREL_API(R, name, P, outcome)                                                              \
    Entry{#name, #R " " #name #P, sig::name.view(), Outcome::outcome},
#include "api/trel_api.def"
#undef TREL_API
};

// The text for LuaJIT's ffi.cdef: one declaration per line.
constexpr std::string cdef_text() {
    std::string out;
    for (const Entry &e : entries) {
        out.append(e.declaration);
        out.append(";\n");
    }
    return out;
}

} // namespace trel::api
