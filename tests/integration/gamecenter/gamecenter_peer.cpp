// trel-gamecenter-peer play RUN: a game process reporting progress, for the durability test.
// Initialises, waits until the player is signed in and prints "ready"; then reports, for
// ever, achievement percentages of a0..a4 (around RUN, mostly below what earlier runs
// reached; every 16th report unlocks through gkw_ach_unlock) and a score per report through
// gkw_lb_submit_score. Before each report it prints "try achievement ID PCT" or
// "try score VALUE", and once the game centre has reported it done without an error,
// "achievement ID PCT" or "score VALUE". The device is TREL_DEVICE.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "api/trel_api.h"
#include "platform/core/dispatch.hpp"
#include "platform/core/log.hpp"
#include "platform/gamecenter/sandbox_game_center.hpp"

namespace {

namespace gc = trel::platform::gamecenter;

std::atomic<int> g_errors{0};

void say(const std::string &line) {
    std::string out = line + "\n";
    [[maybe_unused]] ssize_t n = ::write(1, out.data(), out.size());
}

// A percentage near `run`, mostly below it: what later runs report is usually lower than
// what the device has already.
double percent_for(int run, int i) {
    int value = run + (i * 37 + run * 11) % 25 - 20;
    return value < 0 ? 0.25 : value > 99 ? 99.75 : value + 0.25;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3 || std::string_view(argv[1]) != "play")
        return 2;
    int run = std::atoi(argv[2]);
    trel::set_log_sink([](std::string_view line) {
        if (line.find("Error submitting") != std::string_view::npos)
            ++g_errors;
        std::string out = std::string(line) + "\n";
        [[maybe_unused]] ssize_t n = ::write(2, out.data(), out.size());
    });
    gkw_initialize();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (gkw_get_status() != 1 && std::chrono::steady_clock::now() < end) {
        trel::platform::main_queue().drain();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (gkw_get_status() != 1)
        return 3;
    gc::SandboxGameCenter &center = trel::platform::sandbox_game_center();
    say("ready");
    for (int i = 0;; ++i) {
        std::string id = "a" + std::to_string(i % 5);
        if (i % 16 == 15) {
            say("try achievement " + id + " 100");
            int before = g_errors.load();
            gkw_ach_unlock(id.c_str());
            center.waitIdle();
            if (g_errors.load() == before)
                say("achievement " + id + " 100");
        } else {
            // As the service reports one: a fresh achievement object with its percentage.
            std::optional<gc::Achievement> achievement = center.achievementWithIdentifier(id);
            if (!achievement)
                return 4;
            achievement->percentComplete = percent_for(run, i);
            std::string text = id + " " + std::to_string(achievement->percentComplete);
            say("try achievement " + text);
            center.reportAchievements({*achievement}, [text](const gc::MaybeError &error) {
                if (!error)
                    say("achievement " + text);
            });
        }
        std::string score = std::to_string(run * 100000 + i);
        say("try score " + score);
        int before = g_errors.load();
        gkw_lb_submit_score("board", run * 100000 + i);
        center.waitIdle();
        if (g_errors.load() == before)
            say("score " + score);
    }
}
