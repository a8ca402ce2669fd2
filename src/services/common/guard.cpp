#include "services/common/guard.hpp"

#include <exception>
#include <memory>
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

void fail_request(const char *signature, bool block, QoRequest &request, int errorCode,
                  const char *phrase) noexcept {
    QoRequest::Text message;
    try {
        message = std::make_shared<const std::string>(reason());
    } catch (...) {
    }
    // The request ends failed first: whoever then finds the line also finds the code.
    request.setErrorCode(errorCode, message);
    try {
        const char *text = message ? message->c_str() : "";
        if (block)
            log_block(signature, "%s: %s", phrase, text);
        else
            log_line(signature, "%s: %s", phrase, text);
    } catch (...) {
    }
}

} // namespace guard_detail

void guard_throw_next_for_testing() {
    guard_detail::g_throw_next.store(true);
}

} // namespace trel
