#include "platform/core/settle.hpp"

#include "platform/core/dispatch.hpp"

namespace trel::platform {

void core_settled(SettleReport &report) {
    if (std::size_t ready = main_queue().ready())
        report.busy.push_back("the main queue (" + std::to_string(ready) +
                              (ready == 1 ? " task)" : " tasks)"));
    if (std::size_t work = global_queue().busy())
        report.busy.push_back("the background queue (" + std::to_string(work) +
                              (work == 1 ? " task)" : " tasks)"));
}

} // namespace trel::platform
