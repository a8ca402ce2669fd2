// trel-backend-peer MODE [ARG]: a process that uses the app-services functions as a game does.
//   crash TEXT    initialises, then ends through qofb_a_log_and_crash(TEXT)
//   wait          initialises, says "ready" on standard output, and waits to be killed
//   send          initialises (which sends the unsent reports) and exits
//   collection on|off   initialises and sets the crash reporter's collection flag
// For the durability tests, which kill it at random moments:
//   crash-run RUN   initialises, printing "sent NAME" for each report the start sent, says
//                   "ready", then ends through qofb_a_log_and_crash with a reason of about
//                   48 KB that starts "run RUN."
//   send-run        the same start, then exits
//   analytics RUN   logs the events level_end(n = "rRUN_I" padded to 90 characters) for ever,
//                   five a frame (of about a millisecond); once the client has written them,
//                   "logged rRUN_I" for each
//   remote RUN      says "loaded GEN" with the generation the activated values are of (or
//                   "loaded mixed" when they disagree, "loaded none" when there are none); then
//                   for ever: writes a new template (generation RUN * 10000 + I in every
//                   value), syncs, and once the activated values read back as that generation,
//                   says "activated GEN"
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "api/trel_api.h"
#include "platform/core/dispatch.hpp"
#include "platform/core/log.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kRemoteKeys = 10;

void say(const std::string &line) {
    std::string out = line + "\n";
    [[maybe_unused]] ssize_t n = ::write(1, out.data(), out.size());
}

// Without a run, exits after the start.
int crash_run(const char *run) {
    trel::set_log_sink([](std::string_view line) {
        constexpr std::string_view kSent = "Crash reporter: sent ";
        if (std::size_t at = line.find(kSent); at != std::string_view::npos)
            say("sent " + std::string(line.substr(at + kSent.size())));
    });
    qofb_initialize();
    say("ready");
    if (!run)
        return 0;
    std::string reason = "run " + std::string(run) + ".";
    reason.append(48 * 1024, 'x');
    qofb_a_log_and_crash(reason.c_str());
    return 3; // not reached
}

int analytics(const std::string &run) {
    qofb_initialize();
    qofb_a_init_service();
    for (int i = 0;; i += 5) {
        for (int j = i; j < i + 5; ++j) {
            std::string n = "r" + run + "_" + std::to_string(j);
            std::string value = n + std::string(90 - n.size(), '.');
            qofb_a_log_analytics_event("level_end", "n", value.c_str());
        }
        // The client writes on the global queue; idle means the batch is in the file.
        trel::platform::global_queue().wait_idle();
        for (int j = i; j < i + 5; ++j)
            say("logged r" + run + "_" + std::to_string(j));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string remote_value(const std::string &key) {
    const char *value = qofb_rc_get_remote_config_string(key.c_str());
    return value ? value : "";
}

// The generation of the activated values: all keys agree, else "mixed"; "none" without any.
std::string active_generation() {
    std::string gen = remote_value("gen");
    if (gen.empty())
        return "none";
    for (int k = 0; k < kRemoteKeys; ++k)
        if (remote_value("k" + std::to_string(k)) != "g" + gen)
            return "mixed";
    return gen;
}

// Written beside, then renamed: the template is the test's, not what is under test.
void write_template(const fs::path &file, long gen) {
    std::string g = std::to_string(gen);
    std::string text = R"({"parameters": {"gen": {"defaultValue": {"value": ")" + g + "\"}}";
    for (int k = 0; k < kRemoteKeys; ++k)
        text += ", \"k" + std::to_string(k) + R"(": {"defaultValue": {"value": "g)" + g + "\"}}";
    text += "}}\n";
    fs::path temp = file;
    temp += ".tmp";
    std::ofstream(temp) << text;
    fs::rename(temp, file);
}

int remote(const std::string &run) {
    const char *device = std::getenv("TREL_DEVICE");
    if (!device)
        return 2;
    fs::path file = fs::path(device) / "template.json";
    qofb_set_service_param("firebase_rc_debug_on", "1"); // no minimum fetch interval
    qofb_rc_init_service();
    say("loaded " + active_generation());
    for (long gen = std::atol(run.c_str()) * 10000;; ++gen) {
        write_template(file, gen);
        int id = qofb_rc_create_request_sync_remote_config();
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int status = qofb_get_request_status(id);
        while (status == 1 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            status = qofb_get_request_status(id);
        }
        qofb_delete_request(id);
        if (status != 0)
            return 4;
        // The request is done once the activation has started; it ends when the values read
        // back as the new ones.
        while (active_generation() != std::to_string(gen)) {
            if (std::chrono::steady_clock::now() > end)
                return 5;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        say("activated " + std::to_string(gen));
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2)
        return 2;
    const char *mode = argv[1];
    if (!std::strcmp(mode, "crash-run") && argc == 3)
        return crash_run(argv[2]);
    if (!std::strcmp(mode, "send-run"))
        return crash_run(nullptr);
    if (!std::strcmp(mode, "analytics") && argc == 3)
        return analytics(argv[2]);
    if (!std::strcmp(mode, "remote") && argc == 3)
        return remote(argv[2]);
    qofb_initialize();
    if (!std::strcmp(mode, "crash") && argc == 3) {
        qofb_a_log_and_crash(argv[2]);
        return 3; // not reached
    }
    if (!std::strcmp(mode, "wait")) {
        std::printf("ready\n");
        std::fflush(stdout);
        for (;;)
            pause();
    }
    if (!std::strcmp(mode, "send"))
        return 0;
    if (!std::strcmp(mode, "collection") && argc == 3) {
        qofb_cr_set_collection(!std::strcmp(argv[2], "on"));
        return 0;
    }
    return 2;
}
