// trel-cloud-peer COMMAND...: one device's game process, for the multi-process tests.
//   wait-slot SLOT TEXT MS  initialise, print "ready", then read the cached slot every frame
//                           until it holds TEXT ("seen", exit 0) or MS pass ("timeout", 3)
//   push SLOT TEXT          initialise, push, poll the request; "status N", exit 0 when N is 0
//   no-store                initialise, then push, sync and delete; "<op> <status>" each,
//                           exit 0 when all three read 9301
//   pusher PREFIX [FIRST]   write and synchronise the store directly, for ever, printing
//                           "ack N" after each synchronize() that reported success; the
//                           values count up from FIRST (0)
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <unistd.h>

#include "api/trel_api.h"
#include "platform/cloudkv/cloud_kv.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void say(const std::string &line) {
    std::string out = line + "\n";
    [[maybe_unused]] ssize_t n = ::write(1, out.data(), out.size());
}

// Polls as a frame loop would, up to ten seconds.
int poll_request(int id) {
    auto end = Clock::now() + std::chrono::seconds(10);
    int status = qocloud_get_request_status(id);
    while (status == 1 && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        status = qocloud_get_request_status(id);
    }
    return status;
}

int wait_slot(const char *slot, const char *text, long ms) {
    if (!qocloud_initialize()) {
        say("initialize failed");
        return 2;
    }
    say("ready");
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        if (std::strcmp(qocloud_get_cached_file(slot), text) == 0) {
            say("seen");
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(16)); // one frame
    }
    say(std::string("timeout; cached: ") + qocloud_get_cached_file(slot));
    return 3;
}

int push(const char *slot, const char *text) {
    if (!qocloud_initialize()) {
        say("initialize failed");
        return 2;
    }
    int id = qocloud_create_request_push_slot(slot, 0, text, false);
    int status = poll_request(id);
    qocloud_delete_request(id);
    say("status " + std::to_string(status));
    return status == 0 ? 0 : 1;
}

int no_store() {
    bool init = qocloud_initialize();
    say(std::string("initialize ") + (init ? "true" : "false"));
    struct Op {
        const char *name;
        int id;
    } ops[] = {
        {"push", qocloud_create_request_push_slot("slot_0", 0, "text", false)},
        {"sync", qocloud_create_request_sync_slots("slot_0", "legacy_0")},
        {"delete", qocloud_create_request_delete_file("slot_0")},
    };
    bool all = !init && !qocloud_get_status();
    for (const Op &op : ops) {
        int status = poll_request(op.id);
        say(std::string(op.name) + " " + std::to_string(status));
        all = all && status == 9301;
        qocloud_delete_request(op.id);
    }
    return all ? 0 : 1;
}

int pusher(const std::string &prefix, long first) {
    trel::platform::CloudKeyValueStore *store =
        trel::platform::device_cloud_source().defaultStore();
    if (!store) {
        say("no store");
        return 2;
    }
    const std::string padding(200, '.');
    for (long i = first;; ++i) {
        // 200 keys, rewritten over and over, so the key limit is never the question.
        std::string key = prefix + std::to_string(i % 200);
        if (!store->setString(key, std::to_string(i) + padding)) {
            say("write refused " + std::to_string(i));
            return 1;
        }
        if (store->synchronize())
            say("ack " + std::to_string(i));
    }
}

} // namespace

int main(int argc, char **argv) {
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "wait-slot" && argc == 5)
        return wait_slot(argv[2], argv[3], std::atol(argv[4]));
    if (cmd == "push" && argc == 4)
        return push(argv[2], argv[3]);
    if (cmd == "no-store" && argc == 2)
        return no_store();
    if (cmd == "pusher" && (argc == 3 || argc == 4))
        return pusher(argv[2], argc == 4 ? std::atol(argv[3]) : 0);
    std::fprintf(stderr, "usage: trel-cloud-peer wait-slot|push|no-store|pusher ...\n");
    return 64;
}
