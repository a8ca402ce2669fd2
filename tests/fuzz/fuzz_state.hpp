// trel_fuzz's state across inputs (the counters, the ids kept for later inputs, the HTTPS
// transfers under way), the profile of where the time goes, the checks of an answer's bytes,
// and the waits for the device's work.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trel::fuzz {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------
// State across inputs.

constexpr std::size_t kStaleIds = 256;     // deleted ids kept for later inputs
constexpr std::size_t kHttpsInFlight = 64; // transfers under way before a new one waits
constexpr std::size_t kMaxSteps = 1000;    // steps of one input
constexpr std::size_t kMaxText = std::size_t{1} << 20;
// Every this many inputs the player clears the device's purchase history (as `trelctl store
// clear` does, and the purchase journal with it): each restore makes a transaction for every
// earlier purchase of a product that is not consumable, so the history would otherwise grow
// with purchases times restores.
constexpr unsigned long long kClearStoreEvery = 256;

struct Made {
    int id;
    std::string_view family;
};

struct Global {
    std::deque<int> stale;          // ids deleted by earlier inputs
    std::vector<int> httpsInFlight; // HTTPS requests whose transfer has not ended
    int maxId = 0;                  // the largest id seen
    unsigned long long calls = 0;   // exported functions called
    unsigned long long inputs = 0;
    unsigned long long nextReport = 1ull << 20;
    Clock::time_point start = Clock::now();
    std::optional<Clock::time_point> inputEnded; // the end of the last input, for the profile
    bool trace = false;
    bool profile = false;
    unsigned long long maxCalls = 0; // TREL_FUZZ_MAX_CALLS: end the run (exit 0) past this
    std::map<std::string, std::pair<double, unsigned long long>> spent; // seconds, times
};

// With TREL_FUZZ_PROFILE=1: where the time goes, by function and by phase, printed at exit.
class Spent {
  public:
    explicit Spent(std::string_view what) : what_(what), start_(Clock::now()) {}
    ~Spent();

  private:
    std::string_view what_;
    Clock::time_point start_;
};

Global &global();

// Counts a call of an exported function; a line every 2^20 calls.
void count_call();

// A promise of the interface broken: says which, and aborts (libFuzzer reports a crash).
[[noreturn]] void fail(const std::string &what);

// A text as the trace shows it: quoted, escaped, cut after 48 bytes; "null" for none.
std::string shown(const char *text);

// Loops over every byte of an answer, kept out of the coverage instrumentation (see the
// definitions); AddressSanitizer still checks every read.
bool no_nul_in(const char *bytes, std::size_t n);
bool all_nul(const char *bytes, std::size_t n);
void read_all(const char *bytes, std::size_t n);

// Whether the transfer of an HTTPS request has ended (its cell outlives the request).
bool transfer_ended(int id);
void prune_https();
void drain();

// How often a wait looks again: short, so that a wait ends soon after what it waits for.
constexpr auto kPoll = std::chrono::microseconds(200);

// Waits (draining the main queue) until at most `most` HTTPS transfers are under way, or
// `limit` passes.
void wait_for_https(std::size_t most, std::chrono::milliseconds limit);

// Waits (draining the main queue) until the transfers of `ids` have ended, or `limit` passes.
void wait_for_transfers(const std::vector<int> &ids, std::chrono::milliseconds limit);

} // namespace trel::fuzz
