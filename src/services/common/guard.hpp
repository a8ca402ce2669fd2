// The one guard at the C boundary: no exception leaves an exported function, and none leaves
// a request unfinished.
//
//     extern "C" bool qohttps_init_service(void) noexcept {
//         return guarded(api::fn::qohttps_init_service, [] { ... });
//     }
//
// A body that throws costs one log line, "(%f) <signature> - failed: <reason>", and the
// caller gets the function's neutral answer, the one api/trel_api.def gives it (false, -1, "",
// 0).
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>

#include "api/trel_api_list.hpp"
#include "services/qorequest/QoRequest.hpp"

namespace trel {

namespace guard_detail {
extern std::atomic<bool> g_throw_next;
// Throws the failure that tests ask for (and disarms it).
[[noreturn]] void throw_armed();
// Logs the exception in flight for `signature`. Never throws.
void log_failure(const char *signature) noexcept;
// Fails `request` with `errorCode` for the exception in flight and logs one line. Never throws.
void fail_request(const char *signature, bool block, QoRequest &request, int errorCode,
                  const char *phrase) noexcept;

inline void check_armed() {
    if (g_throw_next.load(std::memory_order_relaxed)) [[unlikely]]
        throw_armed();
}
} // namespace guard_detail

// Runs an exported function's body; on an exception logs one line with the function's
// signature text (an API signature, api::sig::name, goes as one) and returns `neutral`. The
// result type may be named first: guarded<const void *>(...).
template <class R, class Body> R guarded(const char *signature, R neutral, Body &&body) noexcept {
    try {
        guard_detail::check_armed();
        return std::forward<Body>(body)();
    } catch (...) {
        guard_detail::log_failure(signature);
        return neutral;
    }
}

// The same for a function without a result.
template <class Body> void guarded(const char *signature, Body &&body) noexcept {
    try {
        guard_detail::check_armed();
        std::forward<Body>(body)();
    } catch (...) {
        guard_detail::log_failure(signature);
    }
}

// An exported function's guard, with its signature text and neutral answer from the API list.
// An out-buffer query's body makes the text to copy out (a std::string); on a failure the
// list's neutral text stands in.
template <class F, class Body> auto guarded(const api::Guarded<F> &fn, Body &&body) noexcept {
    if constexpr (api::is_out_buffer<F>)
        return guarded(fn.signature, std::string(fn.neutral), std::forward<Body>(body));
    else if constexpr (std::is_same_v<api::answer_t<F>, api::Nothing>)
        guarded(fn.signature, std::forward<Body>(body));
    else
        return guarded<api::answer_t<F>>(fn.signature, fn.neutral, std::forward<Body>(body));
}

// Hands the work of a request just created to the platform (a queue, a session). When that
// throws, nothing will ever finish the request, so it ends failed here with the service's
// error code, and one line is logged for `signature`; the scripts keep the id and poll the
// code.
template <class Start>
void start_request_work(const char *signature, QoRequest &request, int errorCode,
                        Start &&start) noexcept {
    try {
        std::forward<Start>(start)();
    } catch (...) {
        guard_detail::fail_request(signature, false, request, errorCode,
                                   "could not start the request's work");
    }
}

// Runs a request's work where the platform runs it (a queue, a completion handler). When it
// throws, the request ends failed with the service's error code and one line is logged for
// `signature` as a handler ("_block_invoke").
template <class Work>
void run_request_work(const char *signature, QoRequest &request, int errorCode,
                      Work &&work) noexcept {
    try {
        std::forward<Work>(work)();
    } catch (...) {
        guard_detail::fail_request(signature, true, request, errorCode,
                                   "the request's work failed");
    }
}

// For tests: the next guarded body throws before its first step, as if that step had thrown.
// (What it costs a call otherwise: one relaxed load.)
void guard_throw_next_for_testing();

} // namespace trel
