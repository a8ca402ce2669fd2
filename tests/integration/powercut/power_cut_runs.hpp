// What the power-cut tests share: a store's workload run to its end, then cut again and again
// at random points of it, with its folder read back after each run.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock/device_clock.hpp"
#include "platform/core/dispatch.hpp"
#include "platform/core/log.hpp"
#include "power_cut.hpp"
#include "support/test_support.hpp"

namespace trel::test::powercut {

// Tasks run at once, on the caller's thread.
struct InlineQueue final : platform::TaskQueue {
    void async(platform::Task task) override { task(); }
    void wait_idle() override {}
};

std::vector<std::string> split(const std::string &line, char by);

// Runs a store's workload once to its end (to count its changing calls), then cuts it at a
// random one of them, again and again (TREL_POWER_CUTS times, 25 by default); `check` reads the
// folder back after each run and says what it found wrong ("" for nothing). `seed`, when given,
// puts what was there before each run into the folder (taken as synced).
using Workload = std::function<void(const std::filesystem::path &folder, const Report &report)>;
using Check = std::function<std::string(const std::filesystem::path &folder,
                                        const std::vector<std::string> &reported)>;
using Seed = std::function<void(const std::filesystem::path &folder)>;

struct Cuts {
    int cuts = 0, reported = 0;
    std::uint64_t calls = 0;
};

Cuts cut_many(const char *store, const Workload &workload, const Check &check,
              const Seed &seed = {});

// Whether `file` is there and holds no whole property list.
bool torn_plist_file(const std::filesystem::path &file);

// Runs what the main queue holds, and what that queues, a few rounds.
void drain_main_queue();

struct PowerCut : ::testing::Test {
    PowerCut() : previous(set_log_sink([](std::string_view) {})) {}
    ~PowerCut() override { set_log_sink(std::move(previous)); }
    LogSink previous;
};

// The device-wide pieces some stores read (the device clock, the profile) come from a device
// folder of their own, outside the folder that is cut, made before any run.
struct PowerCutOnDevice : PowerCut {
    PowerCutOnDevice() {
        ::setenv("TREL_DEVICE", home.path().c_str(), 1);
        platform::device_clock();
    }
    TempDir home{"trel-home"};
};

} // namespace trel::test::powercut
