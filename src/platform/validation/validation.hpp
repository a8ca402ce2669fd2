// The validation layer, as the services see it: they tell it of a misuse of the C interface
// that they themselves pass over in silence (a function called before its service is set up,
// a kind text with a typo), and of the few facts a check needs (an init ran, a request ended
// or left the registry). The layer never changes what a function does: it logs one line the
// first time each check is seen, publishes an event, and in the "error" mode makes the process
// end with a non-zero status (validation_layer.hpp).
//
//     if (!inited_)
//         validation::misuse(validation::Check::purchase_before_init);
//
// The checks, their texts and the function each concerns are the rows of checks.def. Until the
// host starts the layer (a unit test, a benchmark) it is off, and each call here costs one
// relaxed atomic load.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

namespace trel::platform::validation {

enum class Check : int {
#define TREL_CHECK(name, function, problem, advice) name,
#include "platform/validation/checks.def"
#undef TREL_CHECK
};

// The calls whose having run some check asks about, where the service keeps no flag of its own.
enum class Call : unsigned { qoadmob_init_service, qodeeplink_initialize, qofb_m_init_service };

namespace detail {
// 0 off, 1 warn, 2 error; constant-initialised, so reading it needs no guard.
inline constinit std::atomic<int> g_mode{0};
inline constinit std::atomic<unsigned> g_calls{0};

void report(Check check, std::string_view detail) noexcept;
void report_quoted(Check check, const char *text, std::size_t size) noexcept;
void request_ended(int id, int type) noexcept;
void request_deleted(int id) noexcept;
void activation_started(int request) noexcept;
void activation_ended() noexcept;
void remote_config_read(Check check) noexcept;
} // namespace detail

// Whether the layer checks at all: one relaxed load. Guard a check that costs more with it.
inline bool on() noexcept {
    return detail::g_mode.load(std::memory_order_relaxed) != 0;
}

// The misuse `check` was seen. `detail` (the text the call was given, a request id) fills the
// check's {}; it is cut and made printable before it is logged. Safe from any thread.
inline void misuse(Check check, std::string_view detail = {}) noexcept {
    if (on())
        detail::report(check, detail);
}

// The same with a text as the detail, shown quoted (a null text as (null)).
inline void misuse_with_text(Check check, const char *text) noexcept {
    if (on())
        detail::report_quoted(check, text, text ? std::char_traits<char>::length(text) : 0);
}
inline void misuse_with_text(Check check, std::string_view text) noexcept {
    if (on())
        detail::report_quoted(check, text.data() ? text.data() : "", text.size());
}

// `call` has run (noted whether or not the layer checks).
inline void ran(Call call) noexcept {
    detail::g_calls.fetch_or(1u << static_cast<unsigned>(call), std::memory_order_relaxed);
}
inline bool has_run(Call call) noexcept {
    return (detail::g_calls.load(std::memory_order_relaxed) &
            (1u << static_cast<unsigned>(call))) != 0;
}

// The registry's facts, for the check of requests that end and are never deleted: request `id`
// of `type` ended (its status stopped reading 1) while it was registered; request `id` left the
// registry. The registry tells them in the order they happened for each request.
inline void request_ended(int id, int type) noexcept {
    if (on())
        detail::request_ended(id, type);
}
inline void request_deleted(int id) noexcept {
    if (on())
        detail::request_deleted(id);
}

// Remote configuration: the sync `request` started an activation of the fetched values (the
// request reads done from now on), and an activation ended (any thread); the keys or a value
// were read (`check`: the keys' or the values' check). A read while an activation runs gets the
// values from before it; the check is seen when no read follows once the activation has ended.
inline void activation_started(int request) noexcept {
    if (on())
        detail::activation_started(request);
}
inline void activation_ended() noexcept {
    if (on())
        detail::activation_ended();
}
inline void remote_config_read(Check check) noexcept {
    if (on())
        detail::remote_config_read(check);
}

} // namespace trel::platform::validation
