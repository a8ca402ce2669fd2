// The push payload check: the text a developer gives `trelctl push`, as a simulator takes it.
#include <string>

#include <nlohmann/json.hpp>

#include "platform/backend/push.hpp"
#include "reader_fuzz.hpp"

using namespace trel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    (void)fuzz::scratch();
    std::string text(fuzz::as_text(data, size));
    nlohmann::json payload;
    std::string problem = platform::push_payload_problem(text, payload);
    if (problem.empty()) {
        if (text.size() > 4096)
            fuzz::broken("a payload over 4 KB taken");
        if (!payload.is_object() || !payload.contains("aps") || !payload["aps"].is_object())
            fuzz::broken("a payload taken without an \"aps\" dictionary");
        (void)payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return 0;
}
