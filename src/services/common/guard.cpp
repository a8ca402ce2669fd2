#include "services/common/guard.hpp"

#include <exception>
#include <stdexcept>
#include <string>

#include "platform/core/log.hpp"

namespace trel {

namespace guard_detail {

std::atomic<bool> g_throw_next{false};

void throw_armed() {
    g_throw_next.store(false);
    throw std::runtime_error("a failure that a test asked for");
}

namespace {
// The text of the exception in flight.
std::string reason() {
    try {
        throw;
    } catch (const std::exception &e) {
        return e.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}
} // namespace

void log_failure(const char *signature) noexcept {
    try {
        log_line(signature, "failed: %s", reason().c_str());
    } catch (...) {
        // Nothing left to tell it with.
    }
}

} // namespace guard_detail

void guard_throw_next_for_testing() {
    guard_detail::g_throw_next.store(true);
}

} // namespace trel
