// What a piece answers when trel is asked whether the device has settled (`trelctl settle`):
// the work it has in flight that will end of its own accord, its timers on the device clock,
// and what waits for a person. Each piece answers for itself through its registration
// (trel_piece ... SETTLE <function>); the answers are asked on the main thread, between the
// main queue's tasks, and must be quick: counts and flags, no waiting.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trel::platform {

struct SettleReport {
    struct Timer {
        std::uint64_t id = 0; // the clock's id of the timer
        double due = 0;       // device time, Unix seconds
        std::string what;
    };
    // Work in flight, one line each ("2 transfers", "the cloud's exchange with its account").
    std::vector<std::string> busy;
    // The piece's timers on the device clock.
    std::vector<Timer> timers;
    // What waits for a person ("the purchase-sheet screen, answered by hand"): named, never
    // waited for.
    std::vector<std::string> waiting;
};

using SettleAnswer = void (*)(SettleReport &report);

// The core's answer: tasks ready on the main queue (not the one asking), and work queued or
// running on the global background queue.
void core_settled(SettleReport &report);

} // namespace trel::platform
