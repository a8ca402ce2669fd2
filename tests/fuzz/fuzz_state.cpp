// trel_fuzz's state across inputs and its waits (fuzz_state.hpp).
#include "fuzz_state.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/core/dispatch.hpp"
#include "services/qorequest/QoRequest.hpp"

namespace trel::fuzz {

Global &global() {
    static Global *g = new Global;
    return *g;
}

Spent::~Spent() {
    if (!global().profile)
        return;
    auto &entry = global().spent[std::string(what_)];
    entry.first += std::chrono::duration<double>(Clock::now() - start_).count();
    ++entry.second;
}

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "trel_fuzz: broken promise: %s\n", what.c_str());
    std::abort();
}

std::string shown(const char *text) {
    if (!text)
        return "null";
    std::string out = "\"";
    std::size_t n = std::strlen(text);
    for (std::size_t i = 0; i < n && i < 48; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        char hex[8];
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    out += n > 48 ? "\"...(" + std::to_string(n) + " bytes)" : "\"";
    return out;
}

// Loops over every byte of an answer, kept out of the coverage instrumentation: a comparison
// traced per byte of a megabyte costs more than the call that made it, and tells the fuzzer
// nothing. AddressSanitizer still checks every read.
#define TREL_FUZZ_UNTRACED __attribute__((no_sanitize("coverage"), noinline))

TREL_FUZZ_UNTRACED bool no_nul_in(const char *bytes, std::size_t n) {
    bool none = true;
    for (std::size_t i = 0; i < n; ++i)
        none &= bytes[i] != '\0';
    return none;
}

TREL_FUZZ_UNTRACED bool all_nul(const char *bytes, std::size_t n) {
    unsigned char any = 0;
    for (std::size_t i = 0; i < n; ++i)
        any |= static_cast<unsigned char>(bytes[i]);
    return any == 0;
}

TREL_FUZZ_UNTRACED void read_all(const char *bytes, std::size_t n) {
    unsigned char sum = 0;
    for (std::size_t i = 0; i < n; ++i)
        sum ^= static_cast<unsigned char>(bytes[i]);
    // Kept, so the reads are made.
    asm volatile("" : : "r"(sum));
}

// Whether the transfer of an HTTPS request has ended (its cell outlives the request).
bool transfer_ended(int id) {
    RequestCell *cell = request_cells::find(id);
    return !cell || cell->pending.load() <= 0;
}

void prune_https() {
    std::erase_if(global().httpsInFlight, transfer_ended);
}

void drain() {
    platform::main_queue().drain();
}

// Waits (draining the main queue) until at most `most` HTTPS transfers are under way, or
// `limit` passes.
void wait_for_https(std::size_t most, std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    prune_https();
    while (global().httpsInFlight.size() > most && Clock::now() < until) {
        std::this_thread::sleep_for(kPoll);
        drain();
        prune_https();
    }
}

// Waits (draining the main queue) until the transfers of `ids` have ended, or `limit` passes.
void wait_for_transfers(const std::vector<int> &ids, std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    auto running = [&] { return std::any_of(ids.begin(), ids.end(), std::not_fn(transfer_ended)); };
    while (running() && Clock::now() < until) {
        std::this_thread::sleep_for(kPoll);
        drain();
    }
}

void count_call() {
    Global &g = global();
    if (++g.calls >= g.nextReport) {
        g.nextReport += 1ull << 20;
        double seconds = std::chrono::duration<double>(Clock::now() - g.start).count();
        std::fprintf(stderr, "trel_fuzz: %llu calls, %llu inputs, %.0f s, %.0f calls/s\n", g.calls,
                     g.inputs, seconds, static_cast<double>(g.calls) / seconds);
    }
}

} // namespace trel::fuzz
