// What is made from the API list besides the declarations: the signature texts that log
// lines carry, in the C form a C compiler gives the function
// ("_Bool qodeeplink_initialize(void)"), each function's neutral answer and parameter kinds,
// the guards' view of both (api::fn), the names and outcomes, and the FFI declaration text.
#pragma once

#include <stddef.h>

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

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
#define TREL_API(R, name, P, outcome, neutral, kinds)                                              \
    inline constexpr auto name = make_signature(#R, #name, #P);
#include "api/trel_api.def"
#undef TREL_API
} // namespace sig

// What a call does when its work is over: return to the caller, or end the process (the crash
// log's function, whose job that is).
enum class Outcome { returns, ends_process };

// What a parameter is about. The kinds of texts come first, through `url_filter`.
enum class Param : unsigned char {
    text, // any text
    url,
    header_block,
    service_key,
    service_value,
    slot,
    slot_list,
    slot_text,
    product,
    product_list,
    amount,
    locale,
    achievement,
    leaderboard,
    ad_type,
    geography,
    test_device,
    event_name,
    event_key,
    event_value,
    config_key,
    dynamic_link,
    url_filter,
    id,       // int: a request id
    number,   // int: anything else
    flag,     // bool
    buffer,   // char *: an out-buffer
    capacity, // size_t: its capacity
    length,   // size_t *: where a length is written
};

constexpr bool is_text(Param p) {
    return p <= Param::url_filter;
}

// The neutral answer of a function without a result.
struct Nothing {};
inline constexpr Nothing nothing{};

namespace detail {
// Which kinds a parameter of type T may have.
template <class T> constexpr bool kind_fits(Param k) {
    if constexpr (std::is_same_v<T, const char *>)
        return is_text(k);
    else if constexpr (std::is_same_v<T, int>)
        return k == Param::id || k == Param::number;
    else if constexpr (std::is_same_v<T, bool>)
        return k == Param::flag;
    else if constexpr (std::is_same_v<T, char *>)
        return k == Param::buffer;
    else if constexpr (std::is_same_v<T, size_t>)
        return k == Param::capacity;
    else if constexpr (std::is_same_v<T, size_t *>)
        return k == Param::length;
    else
        return false;
}

template <class F> struct Shape;
template <class R, class... A> struct Shape<R(A...)> {
    using Result = R;
    // One kind per parameter, each one its type allows.
    template <std::size_t N> static constexpr bool kinds_fit(const std::array<Param, N> &kinds) {
        if constexpr (N != sizeof...(A)) {
            return false;
        } else {
            std::size_t i = 0;
            return (kind_fits<A>(kinds[i++]) && ... && true);
        }
    }
};

// An out-buffer query answers with the text it copies out.
template <class F> inline constexpr bool is_out_buffer = std::is_same_v<F, size_t(char *, size_t)>;

// The type of a function's neutral answer: its result type; a text for an out-buffer query;
// Nothing for a function without a result.
template <class F>
using answer_t = std::conditional_t<is_out_buffer<F>, const char *,
                                    std::conditional_t<std::is_void_v<typename Shape<F>::Result>,
                                                       Nothing, typename Shape<F>::Result>>;

// Whether `answer`, as written in the list, is of that type: a string literal for a text, and
// otherwise exactly the type (no 0 for false, no -1 for a time, no null for a text).
template <class F, class A> constexpr bool neutral_fits(const A &) {
    using T = answer_t<F>;
    if constexpr (std::is_same_v<T, const char *> || std::is_same_v<T, const void *>)
        return std::is_array_v<A> &&
               std::is_same_v<std::remove_cv_t<std::remove_extent_t<A>>, char>;
    else
        return std::is_same_v<A, T>;
}

template <class... K> constexpr std::array<Param, sizeof...(K)> make_params(K... kinds) {
    return {kinds...};
}
} // namespace detail

template <class F> using answer_t = detail::answer_t<F>;
template <class F> inline constexpr bool is_out_buffer = detail::is_out_buffer<F>;

// Each function's neutral answer: api::neutral::qohttps_create_request_https == -1.
namespace neutral {
#define TREL_API(R, name, P, outcome, answer, kinds)                                               \
    static_assert(detail::neutral_fits<R P>(answer),                                               \
                  #name ": its neutral answer in api/trel_api.def is not of its result type "      \
                        "(a text for an out-buffer query, nothing for a function without one)");   \
    inline constexpr answer_t<R P> name = answer;
#include "api/trel_api.def"
#undef TREL_API
} // namespace neutral

// Each function's parameter kinds, in order: api::params::qohttps_create_request_https[1] is
// Param::url.
namespace params {
#define TREL_API(R, name, P, outcome, answer, kinds)                                               \
    inline constexpr auto name = [] {                                                              \
        using enum Param;                                                                          \
        return detail::make_params kinds;                                                          \
    }();                                                                                           \
    static_assert(                                                                                 \
        detail::Shape<R P>::kinds_fit(name),                                                       \
        #name ": api/trel_api.def must give one kind per parameter, each one its type allows");
#include "api/trel_api.def"
#undef TREL_API
} // namespace params

// What an exported function's guard needs of the list: its signature text and its neutral
// answer. guarded(api::fn::qohttps_init_service, body) (services/common/guard.hpp).
template <class F> struct Guarded {
    using Function = F;
    const char *signature;
    answer_t<F> neutral;
};

namespace fn {
#define TREL_API(R, name, P, outcome, answer, kinds)                                               \
    inline constexpr Guarded<R P> name{sig::name.c_str(), neutral::name};
#include "api/trel_api.def"
#undef TREL_API
} // namespace fn

struct Entry {
    std::string_view name;
    std::string_view declaration; // C++/LuaJIT form: "bool qodeeplink_initialize(void)"
    std::string_view signature;   // C form for log lines
    Outcome outcome;
    std::string_view neutral; // as the list writes it: "-1", "\"\"", "nothing"
    std::span<const Param> params;
};

inline constexpr std::array entries = {
#define TREL_API(R, name, P, outcome, answer, kinds)                                               \
    Entry{#name, #R " " #name #P, sig::name.view(), Outcome::outcome, #answer, params::name},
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
