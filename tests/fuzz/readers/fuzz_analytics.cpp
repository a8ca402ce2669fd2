// The analytics JSON-lines reader: the device's analytics.jsonl as read back, torn or edited.
#include "platform/backend/analytics.hpp"
#include "reader_fuzz.hpp"

using namespace trel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static fuzz::ScratchFile file(fuzz::scratch() / "analytics.jsonl");
    file.write(fuzz::as_text(data, size));
    for (const nlohmann::json &event : platform::read_analytics_events(file.path()))
        if (!event.is_object())
            fuzz::broken("an event that is not an object");
    return 0;
}
