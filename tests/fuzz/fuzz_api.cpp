// trel_fuzz: a libFuzzer target over the whole exported interface (api/trel_api.def).
//
// An input is a sequence of steps, read from its front. A step's first byte picks a function
// of the API list (or,
// from 0xF8 on, a device event: a universal link opened, a pause, a wait for background work);
// the bytes after it make the function's arguments, each by its parameter type, so the table
// of callable functions is made from the API list itself and a new function is fuzzed as soon
// as it is listed (a parameter type without a generator does not compile). Between calls the
// main queue is drained and every system screen that is up is answered with a button the
// input picks (those bytes come from the input's far end, last byte first). At the end of an input,
// its screens are answered, the background queue is waited for, and every request it made is
// deleted; some of their ids stay behind, deleted, for later inputs to use as stale ids.
//
// The calls run on a sandbox device of their own (fuzz_device.cpp): a fresh temporary device
// folder and bundle, a local TLS server for HTTPS, and a proxy that keeps every transfer on it.
//
// Beyond the sanitizers, the target checks what the interface promises: an out-buffer is
// written exactly to its capacity (the text, then NULs) and the length returned fits; a
// returned text is readable to its NUL; a response body is readable to its length; a deleted
// id (or one never issued) has status -1 in every service.
//
// TREL_FUZZ_TRACE=1 prints every call with its arguments and answer (to replay a finding);
// TREL_FUZZ_LOG=1 keeps the services' log on standard error (dropped otherwise);
// TREL_FUZZ_PROFILE=1 prints at exit where the time went, by function and phase;
// TREL_FUZZ_MAX_CALLS=N ends the run once N calls have been made (for a long run).
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/trel_api.h"
#include "api/trel_api_list.hpp"
#include "fuzz_device.hpp"
#include "platform/application/application.hpp"
#include "platform/application/system_screen.hpp"
#include "platform/core/dispatch.hpp"
#include "platform/core/log.hpp"
#include "platform/store/purchase_journal.hpp"
#include "platform/store/sandbox_store_kit.hpp"
#include "platform/validation/validation_layer.hpp"
#include "services/qorequest/QoRequest.hpp"
#include "services/qorequest/QoRequestManager.hpp"

namespace trel::fuzz {
namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------
// The input, read from the front; past its end every read gives zeros, which the generators
// below take as their most ordinary choice (a known word, the latest id, the default button).

class Input {
  public:
    Input(const std::uint8_t *data, std::size_t size) : data_(data), end_(size) {}
    bool done() const { return at_ >= end_; }
    std::uint8_t u8() { return at_ < end_ ? data_[at_++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | u8() << 8); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(u16() | std::uint32_t{u16()} << 16); }
    std::string_view bytes(std::size_t n) {
        n = std::min(n, end_ - std::min(at_, end_));
        std::string_view out(reinterpret_cast<const char *>(data_) + at_, n);
        at_ += n;
        return out;
    }
    // The answers to screens come from the other end of the input, last byte first, so that a
    // screen that does (or does not) come up leaves the steps' bytes as they are.
    std::uint8_t answer() { return at_ < end_ ? data_[--end_] : 0; }

  private:
    const std::uint8_t *data_;
    std::size_t end_;
    std::size_t at_ = 0;
};

// ---------------------------------------------------------------------------------------
// Texts: what each text parameter is about, and the words the input picks from for it.

enum class Kind {
    Any,
    Url,
    HeaderBlock,
    ServiceKey,
    ServiceValue,
    Slot,
    SlotList,
    SlotText,
    Product,
    ProductList,
    Amount,
    Locale,
    Achievement,
    Leaderboard,
    AdType,
    Geography,
    TestDevice,
    EventName,
    EventKey,
    EventValue,
    ConfigKey,
    DynamicLink,
    UrlFilter,
    DeepLink,
    Count
};

using Words = std::vector<std::string_view>;

const Words &words(Kind kind) {
    static const std::array<Words, static_cast<std::size_t>(Kind::Count)> table = [] {
        std::array<Words, static_cast<std::size_t>(Kind::Count)> t;
        auto set = [&](Kind k, Words w) { t[static_cast<std::size_t>(k)] = std::move(w); };
        set(Kind::Any, {"text", "trel", "0", "-1", "true", "slot_0", "\xc3\xa9t\xc3\xa9"});
        // Absolute URLs; the local server's paths come first (see url_word).
        set(Kind::Url, {"ftp://127.0.0.1/", "https://", "no scheme at all", "//127.0.0.1/",
                        "https://example.invalid/", "https://127.1:1/", "http://localhost/",
                        "https://[::1]/", "file:///etc/hostname", "HTTPS://EXAMPLE.COM",
                        "https://a b/", "https://x/\x01", "https://\xc3\xbc.example/"});
        set(Kind::HeaderBlock,
            {"Accept: text/plain\n", "X-A:  b \r\n", "\xc2\xa0X-Space\xe2\x80\x80:\xe3\x80\x80v\n",
             "NoColon\n", ":empty name\n", "Cookie: a=b\n", "Host: example.com\n",
             "Content-Length: 0\n", "Transfer-Encoding: chunked\n", "Accept-Encoding: gzip\n",
             "x-a: 1\nX-A: 2\n", "X-Bin: \xff\xfe\n", "\n\n\n", "X-Fold: a\n b\n"});
        set(Kind::ServiceKey,
            {"admob_unitid", "underage", "firebase_rc_debug_on", "key", "", "ADMOB_UNITID"});
        set(Kind::ServiceValue,
            {"ca-app-pub-3940256099942544/1712485313", "ca-app-pub-3940256099942544/4411468910",
             "true", "false", "ca-app-pub-1/2", "ca-app-pub-x/y", "1"});
        set(Kind::Slot,
            {"slot_0", "slot_1", "slot_2", "legacy_0", "global_data", "privacy_policy_token", "a,b",
             "0123456789012345678901234567890123456789"
             "012345678901234567890123"});
        set(Kind::SlotList, {"slot_0,slot_1,slot_2", "legacy_0", ",,", "slot_0,,slot_1", "slot_2"});
        set(Kind::SlotText,
            {"save", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>", "{}", "\t"});
        set(Kind::Product, {"com.trel.demo.coins100", "com.trel.demo.noads",
                            "com.trel.demo.club.monthly", "com.trel.unknown"});
        set(Kind::ProductList,
            {"com.trel.demo.coins100;com.trel.demo.noads;com.trel.demo.club.monthly",
             "com.trel.demo.noads", ";;", "com.trel.unknown;com.trel.demo.coins100"});
        set(Kind::Amount, {"0.99", "1,99", "-1", "1e308", "NaN", "abc", "999999999999999999999",
                           "0", "-0.0", "1e-320", "inf"});
        set(Kind::Locale,
            {"en_US@currency=USD", "de_DE@currency=EUR", "ja_JP@currency=JPY", "xx",
             "en_US@currency=", "@currency=XYZ", "ar_EG@currency=EGP", "en_US@currency=US"});
        set(Kind::Achievement, {"first_win", "ten_wins", "all_levels", "unknown_achievement"});
        set(Kind::Leaderboard, {"high", "low", "unknown_board"});
        set(Kind::AdType, {"rewarded", "interstitial", "banner", "Interstitial"});
        set(Kind::Geography, {"eea", "not_eea", "disabled", "other", "EEA"});
        set(Kind::TestDevice, {"TEST-DEVICE-HASHED-ID", "00000000-0000-0000-0000-000000000000"});
        set(Kind::EventName, {"level_up", "select_content", "firebase_x", "ga_x", "1abc",
                              "a_name_of_exactly_forty_characters_12345", "session_start"});
        set(Kind::EventKey, {"level", "google_x", "value", "item_id"});
        set(Kind::EventValue, {"3", "text",
                               "a value of more than one hundred characters, which "
                               "the real client drops with a warning in the log: "
                               "xxxxxxxx"});
        set(Kind::ConfigKey, {"welcome_text", "daily_bonus", "use_app_value", "unknown_key"});
        set(Kind::DynamicLink,
            {"game://x?deep_link_id=https://example.com/", "https://game.page.link/abc",
             "https://game.page.link/bad", "https://x.page.link/?link=https://example.com/a",
             "game://x?deep_link_id=ftp://example.com/", "game://x?deep_link_id=%zz"});
        set(Kind::UrlFilter, {"trel", "example", "", "level"});
        set(Kind::DeepLink, {"https://example.com/level/7", "file:///tmp/a%20b", "game://open",
                             "trel://level", "https://example.com/trel?x=%00"});
        return t;
    }();
    return table[static_cast<std::size_t>(kind)];
}

// Which text parameters are about what; every other text parameter is Kind::Any. Checked
// against the API list when this file compiles.
struct Hint {
    std::string_view function;
    std::size_t param;
    Kind kind;
};

constexpr Hint kHints[] = {
    {"qohttps_create_request_https", 1, Kind::Url},
    {"qohttps_create_request_https", 2, Kind::HeaderBlock},
    {"qofb_set_service_param", 0, Kind::ServiceKey},
    {"qofb_set_service_param", 1, Kind::ServiceValue},
    {"qoadmob_set_service_param", 0, Kind::ServiceKey},
    {"qoadmob_set_service_param", 1, Kind::ServiceValue},
    {"qogump_set_service_param", 0, Kind::ServiceKey},
    {"qogump_set_service_param", 1, Kind::ServiceValue},
    {"skw_set_service_param", 0, Kind::ServiceKey},
    {"skw_set_service_param", 1, Kind::ServiceValue},
    {"gkw_ach_unlock", 0, Kind::Achievement},
    {"gkw_lb_submit_score", 0, Kind::Leaderboard},
    {"gkw_lb_show_board", 0, Kind::Leaderboard},
    {"qofb_a_log_analytics_event", 0, Kind::EventName},
    {"qofb_a_log_analytics_event", 1, Kind::EventKey},
    {"qofb_a_log_analytics_event", 2, Kind::EventValue},
    {"qofb_rc_get_remote_config_string", 0, Kind::ConfigKey},
    {"qofb_dl_check_link", 0, Kind::DynamicLink},
    {"qoadmob_cache_video_ad", 0, Kind::AdType},
    {"qoadmob_create_request_show_video_ad", 0, Kind::AdType},
    {"qoadmob_has_video_ad", 0, Kind::AdType},
    {"qodeeplink_set_url_filter", 0, Kind::UrlFilter},
    {"qogump_add_consent_test_device", 0, Kind::TestDevice},
    {"qogump_add_consent_test_geography", 0, Kind::Geography},
    {"skw_create_request_sync_products", 0, Kind::ProductList},
    {"skw_create_request_purchase_product", 0, Kind::Product},
    {"skw_get_formatted_currency", 0, Kind::Amount},
    {"skw_get_formatted_currency", 1, Kind::Locale},
    {"qocloud_get_cached_file", 0, Kind::Slot},
    {"qocloud_create_request_delete_file", 0, Kind::Slot},
    {"qocloud_create_request_push_slot", 0, Kind::Slot},
    {"qocloud_create_request_push_slot", 2, Kind::SlotText},
    {"qocloud_create_request_sync_slots", 0, Kind::SlotList},
    {"qocloud_create_request_sync_slots", 1, Kind::SlotList},
};

// The type text of parameter `index` of a declaration "R name(P1, P2)", or "" when it has no
// such parameter.
constexpr std::string_view param_type(std::string_view declaration, std::size_t index) {
    std::size_t open = declaration.find('(');
    std::string_view params = declaration.substr(open + 1, declaration.rfind(')') - open - 1);
    for (std::size_t i = 0;; ++i) {
        std::size_t comma = params.find(", ");
        if (i == index)
            return params.substr(0, comma);
        if (comma == std::string_view::npos)
            return "";
        params.remove_prefix(comma + 2);
    }
}

constexpr bool hints_name_text_params() {
    for (const Hint &h : kHints) {
        bool found = false;
        for (const api::Entry &e : api::entries)
            if (e.name == h.function && param_type(e.declaration, h.param) == "const char *")
                found = true;
        if (!found)
            return false;
    }
    return true;
}
static_assert(hints_name_text_params(),
              "every hint names a function of api/trel_api.def and one of its text parameters");

Kind kind_of(std::string_view function, std::size_t param) {
    for (const Hint &h : kHints)
        if (h.function == function && h.param == param)
            return h.kind;
    return Kind::Any;
}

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

// How often a wait looks again: short, so that a wait ends soon after what it waits for.
constexpr auto kPoll = std::chrono::microseconds(200);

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

// ---------------------------------------------------------------------------------------
// One input: its reader, the requests it made, and the storage of one call's arguments.

class Run {
  public:
    Run(const std::uint8_t *data, std::size_t size) : in(data, size) {}

    Input in;
    std::vector<Made> live;   // requests made by this input and not deleted
    std::vector<int> deleted; // ids deleted during this input
    std::vector<int> https;   // every HTTPS request this input made

    // One call's argument storage, dropped after the call.
    std::vector<std::unique_ptr<char[]>> texts;
    std::unique_ptr<char[]> outBuffer;
    std::size_t lengthSlot = 0;
    bool lengthGiven = false; // a length pointer went in
    static constexpr std::size_t kLengthUnset = 0xDEADBEEF;
    std::string args; // for the trace

    void note(const std::string &arg) {
        if (global().trace)
            args += (args.empty() ? "" : ", ") + arg;
    }

    const char *keep(std::string_view text) {
        // Exactly: no slack to hide in.
        auto buffer = std::make_unique_for_overwrite<char[]>(text.size() + 1);
        std::memcpy(buffer.get(), text.data(), text.size());
        buffer[text.size()] = '\0';
        texts.push_back(std::move(buffer));
        return texts.back().get();
    }

    std::string word(Kind kind, std::uint8_t pick) {
        if (kind == Kind::Url) {
            const std::string &server = sandbox().server;
            std::size_t paths = kServerPathCount;
            const Words &absolute = words(Kind::Url);
            std::size_t i = pick % (paths + absolute.size() + 1);
            if (i < paths)
                return server + std::string(kServerPaths[i]);
            if (i == paths) // the local server over plain HTTP
                return "http" + server.substr(5) + "/";
            return std::string(absolute[i - paths - 1]);
        }
        const Words &w = words(kind);
        return std::string(w[pick % w.size()]);
    }

    static char separator(Kind kind) {
        switch (kind) {
        case Kind::SlotList:
            return ',';
        case Kind::ProductList:
            return ';';
        case Kind::HeaderBlock:
            return '\n';
        case Kind::Url:
            return '/';
        default:
            return ' ';
        }
    }

    // A text of every length up to a megabyte, filled with a byte, a word or a character of
    // several bytes (possibly cut short at the end); kept as the call's argument.
    //
    // A text past 64 KiB costs as much as dozens of ordinary calls (a fresh mapping under the
    // sanitizer, copied several times by the services and libcurl): when a quarter of the long
    // texts were that long, they took two thirds of the target's time. One long text in
    // sixteen is that long now, at the boundaries or of any length.
    const char *long_text(Kind kind) {
        static constexpr std::size_t kLengths[] = {63,    64,    65,    100,  101,  255,
                                                   256,   1023,  1024,  4095, 4096, 4097,
                                                   16384, 65535, 65536, 65537};
        static constexpr std::size_t kHugeLengths[] = {262143, 262144, 1048575, 1048576};
        std::uint8_t pick = in.u8();
        std::size_t length = pick < 240   ? kLengths[pick % std::size(kLengths)]
                             : pick < 252 ? kHugeLengths[pick % std::size(kHugeLengths)]
                                          : in.u32() % (kMaxText + 1);
        static constexpr std::string_view kUnits[] = {
            "a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xc2\xa0", ","};
        std::uint8_t fill = in.u8();
        std::string unit;
        switch (fill % 4) {
        case 0:
            unit = std::string(1, static_cast<char>(in.u8() | 1)); // never NUL
            break;
        case 1:
            unit = word(kind, in.u8());
            break;
        case 2:
            unit = std::string(kUnits[in.u8() % std::size(kUnits)]);
            break;
        default:
            unit = word(kind, in.u8()) + separator(kind);
            break;
        }
        std::string prefix = kind == Kind::Url ? sandbox().server + "/" : std::string();
        if (unit.empty() || unit.find('\0') != std::string::npos)
            unit = "x";
        // Made in place in the kept buffer, the unit over and over by doubling: a megabyte
        // made a unit at a time, then copied, took longer than most calls it was made for.
        auto buffer = std::make_unique_for_overwrite<char[]>(length + 1);
        char *text = buffer.get();
        std::size_t at = std::min(prefix.size(), length);
        std::memcpy(text, prefix.data(), at);
        std::size_t start = at;
        std::size_t first = std::min(unit.size(), length - at);
        std::memcpy(text + at, unit.data(), first);
        at += first;
        while (at < length) {
            std::size_t n = std::min(at - start, length - at);
            std::memcpy(text + at, text + start, n);
            at += n;
        }
        text[length] = '\0';
        texts.push_back(std::move(buffer));
        return text;
    }

    // A text that is not UTF-8: a word with a broken sequence in it.
    std::string broken(Kind kind) {
        static constexpr std::string_view kBad[] = {
            "\xff",         "\xc0\xaf",    "\xed\xa0\x80",         "\xf4\x90\x80\x80",
            "\xe2\x82",     "\x80",        "\xf8\x88\x80\x80\x80", "\xc3",
            "\xef\xbf\xbe", "\xf0\x9f\x98"};
        std::string text = word(kind, in.u8());
        std::string_view bad = kBad[in.u8() % std::size(kBad)];
        std::size_t at = text.empty() ? 0 : in.u8() % (text.size() + 1);
        text.insert(at, bad);
        return text;
    }

    std::string raw(Kind kind) {
        std::size_t n = in.u8();
        if (n & 0x80)
            n = (n & 0x7f) << 8 | in.u8();
        std::string text(in.bytes(n));
        if (kind == Kind::Url && (n & 1))
            text = sandbox().server + "/" + text;
        return text;
    }

    const char *text(Kind kind) {
        std::uint8_t how = in.u8();
        std::string text;
        switch (how % 10) {
        case 0:
            text = word(kind, in.u8());
            break;
        case 1:
            note("null");
            return nullptr;
        case 2:
            break; // ""
        case 3:
            text = raw(kind);
            break;
        case 4:
            text = word(kind, in.u8()) + raw(Kind::Any);
            break;
        case 5:
            text = broken(kind);
            break;
        case 6: {
            const char *kept = long_text(kind);
            note(shown(kept));
            return kept;
        }
        case 7: {
            std::size_t n = 1 + in.u8() % 8;
            for (std::size_t i = 0; i < n; ++i)
                text += (i ? std::string(1, separator(kind)) : "") + word(kind, in.u8());
            break;
        }
        case 8: // a word meant for another parameter
            text = word(static_cast<Kind>(in.u8() % static_cast<int>(Kind::Count)), in.u8());
            break;
        default:
            text = raw(kind);
            break;
        }
        const char *kept = keep(text); // a NUL in the bytes ends the text there
        note(shown(kept));
        return kept;
    }

    // An int: most often an id, of this input's requests (of this service or another), deleted
    // ones, stale ones from earlier inputs, ids never issued; or a number.
    int integer(std::string_view family) {
        std::uint8_t how = in.u8();
        int value = 0;
        auto pick_from = [&](const auto &list, auto get) -> std::optional<int> {
            if (list.empty())
                return std::nullopt;
            return get(list[in.u8() % list.size()]);
        };
        std::optional<int> chosen;
        switch (how % 16) {
        case 0: // the latest request of this input
            if (!live.empty())
                chosen = live.back().id;
            break;
        case 1:
            chosen = pick_from(live, [](const Made &m) { return m.id; });
            break;
        case 2: { // a request of another service
            std::vector<int> others;
            for (const Made &m : live)
                if (m.family != family)
                    others.push_back(m.id);
            chosen = pick_from(others, [](int id) { return id; });
            break;
        }
        case 3:
            chosen = pick_from(deleted, [](int id) { return id; });
            break;
        case 4:
            chosen = pick_from(global().stale, [](int id) { return id; });
            break;
        case 5:
            chosen = 0;
            break;
        case 6:
            chosen = -1;
            break;
        case 7:
            chosen = INT32_MIN;
            break;
        case 8:
            chosen = INT32_MAX;
            break;
        case 9: // not issued yet
            chosen = global().maxId + 1;
            break;
        case 10:
            chosen = global().maxId + 1 + in.u16();
            break;
        case 11:
            chosen = -static_cast<int>(in.u8());
            break;
        case 12:
            chosen = in.u8();
            break;
        case 13: // next to a live id
            if (!live.empty())
                chosen = live[in.u8() % live.size()].id + (in.u8() & 1 ? 1 : -1);
            break;
        default:
            chosen = static_cast<int>(in.u32());
            break;
        }
        value = chosen.value_or(global().maxId);
        note(std::to_string(value));
        return value;
    }

    bool boolean() {
        bool b = in.u8() & 1;
        note(b ? "true" : "false");
        return b;
    }

    size_t *length_pointer() {
        lengthSlot = kLengthUnset;
        bool null = (in.u8() % 8) == 7;
        lengthGiven = !null;
        note(null ? "null" : "&length");
        return null ? nullptr : &lengthSlot;
    }

    void end_call() {
        lengthGiven = false;
        texts.clear();
        outBuffer.reset();
        args.clear();
    }
};

// ---------------------------------------------------------------------------------------
// The table of functions, made from the API list.

struct Function {
    std::string_view name;
    std::string_view family; // the prefix before the first '_': "qohttps", "gkw", ...
    void (*call)(Run &, const Function &);
};

void count_call() {
    Global &g = global();
    if (++g.calls >= g.nextReport) {
        g.nextReport += 1ull << 20;
        double seconds = std::chrono::duration<double>(Clock::now() - g.start).count();
        std::fprintf(stderr, "trel_fuzz: %llu calls, %llu inputs, %.0f s, %.0f calls/s\n", g.calls,
                     g.inputs, seconds, static_cast<double>(g.calls) / seconds);
    }
}

template <class T> struct Arg {
    static_assert(sizeof(T) == 0, "a parameter type of api/trel_api.def has no generator here: "
                                  "add an Arg specialisation in tests/fuzz/fuzz_api.cpp");
};
template <> struct Arg<const char *> {
    static const char *make(Run &r, const Function &f, std::size_t i) {
        return r.text(kind_of(f.name, i));
    }
};
template <> struct Arg<int> {
    static int make(Run &r, const Function &f, std::size_t) { return r.integer(f.family); }
};
template <> struct Arg<bool> {
    static bool make(Run &r, const Function &, std::size_t) { return r.boolean(); }
};
template <> struct Arg<size_t *> {
    static size_t *make(Run &r, const Function &, std::size_t) { return r.length_pointer(); }
};

template <class... P, std::size_t... I>
std::tuple<P...> make_args(Run &r, const Function &f, std::index_sequence<I...>) {
    return std::tuple<P...>{Arg<P>::make(r, f, I)...}; // braces: made left to right
}

void trace(const Function &f, const Run &r, const std::string &answer) {
    if (global().trace)
        std::fprintf(stderr, "call %s(%s)%s\n", std::string(f.name).c_str(), r.args.c_str(),
                     answer.c_str());
}

// What the harness checks after a call, by the answer's type and the function's name.
void after_void(Run &r, const Function &f, std::optional<int> idArg) {
    if (f.name.ends_with("_delete_request") && idArg) {
        int id = *idArg;
        if (QoRequestManager::shared().getRequestStatus(id) != -1)
            fail(std::string(f.name) + "(" + std::to_string(id) + ") left the id registered");
        for (auto it = r.live.begin(); it != r.live.end(); ++it)
            if (it->id == id) {
                r.live.erase(it);
                r.deleted.push_back(id);
                break;
            }
    }
}

void after_int(Run &r, const Function &f, std::optional<int> idArg, int answer) {
    if (f.name.find("_create_request_") != std::string_view::npos && answer > 0) {
        r.live.push_back({answer, f.family});
        global().maxId = std::max(global().maxId, answer);
        if (f.name == "qohttps_create_request_https") {
            r.https.push_back(answer);
            global().httpsInFlight.push_back(answer);
        }
    }
    if (f.name.ends_with("_get_request_status") && idArg) {
        int id = *idArg;
        bool gone =
            id <= 0 || std::find(r.deleted.begin(), r.deleted.end(), id) != r.deleted.end() ||
            std::find(global().stale.begin(), global().stale.end(), id) != global().stale.end();
        if (gone && answer != -1)
            fail(std::string(f.name) + "(" + std::to_string(id) +
                 ") of a deleted or never "
                 "issued id gave " +
                 std::to_string(answer));
    }
}

void after_text(const Function &, const char *answer) {
    if (answer)
        (void)std::strlen(answer); // readable to its end
}

template <class... P> constexpr bool first_is_int() {
    if constexpr (sizeof...(P) == 0)
        return false;
    else
        return std::is_same_v<std::tuple_element_t<0, std::tuple<P...>>, int>;
}

template <auto F> struct Call;

template <class R, class... P, R (*F)(P...) noexcept> struct Call<F> {
    static void run(Run &r, const Function &f) {
        if constexpr (std::is_same_v<std::tuple<P...>, std::tuple<char *, size_t>>) {
            out_buffer(r, f);
        } else {
            std::tuple<P...> args = make_args<P...>(r, f, std::index_sequence_for<P...>{});
            std::optional<int> idArg;
            if constexpr (first_is_int<P...>())
                idArg = std::get<0>(args);
            count_call();
            if constexpr (std::is_void_v<R>) {
                std::apply(F, args);
                trace(f, r, "");
                after_void(r, f, idArg);
            } else {
                R answer = std::apply(F, args);
                if constexpr (std::is_same_v<R, int>) {
                    trace(f, r, " = " + std::to_string(answer));
                    after_int(r, f, idArg, answer);
                } else if constexpr (std::is_same_v<R, bool>) {
                    trace(f, r, answer ? " = true" : " = false");
                } else if constexpr (std::is_same_v<R, double>) {
                    trace(f, r, " = " + std::to_string(answer));
                    if (std::isnan(answer))
                        fail(std::string(f.name) + " gave NaN");
                } else if constexpr (std::is_same_v<R, const char *>) {
                    trace(f, r, " = " + shown(answer));
                    after_text(f, answer);
                } else if constexpr (std::is_same_v<R, const void *>) {
                    body(r, f, answer);
                } else {
                    static_assert(sizeof(R) == 0, "a result type without a check: add one here");
                }
            }
        }
        r.end_call();
    }

    // size_t f(char *buffer, size_t capacity): exactly `capacity` bytes written, the text and
    // then NULs; the answer is the text's length, at most the capacity; a null buffer gives 0.
    static void out_buffer(Run &r, const Function &f) {
        if constexpr (std::is_same_v<std::tuple<P...>, std::tuple<char *, size_t>>) {
            std::uint8_t how = r.in.u8();
            std::size_t capacity = 0;
            switch (how % 8) {
            case 0:
                capacity = 4096;
                break;
            case 1:
                capacity = 0;
                break;
            case 2:
                capacity = 1;
                break;
            case 3:
                capacity = r.in.u8();
                break;
            case 4:
                capacity = r.in.u16();
                break;
            case 5:
                capacity = (std::size_t{1} << 20) + 7;
                break;
            default:
                capacity = 2 + r.in.u8() % 64;
                break;
            }
            bool null = how >= 0xF0;
            char *buffer = nullptr;
            if (!null) {
                // +1: new[0] is legal.
                r.outBuffer = std::make_unique_for_overwrite<char[]>(capacity + 1);
                buffer = r.outBuffer.get();
                std::memset(buffer, '#', capacity + 1);
            }
            r.note(null ? "null" : "buffer");
            r.note(std::to_string(capacity));
            count_call();
            std::size_t n = F(buffer, capacity);
            trace(f, r, " = " + std::to_string(n));
            if (null && n != 0)
                fail(std::string(f.name) + " with a null buffer gave " + std::to_string(n));
            if (n > capacity)
                fail(std::string(f.name) + " gave a length over the capacity");
            if (buffer && !no_nul_in(buffer, n))
                fail(std::string(f.name) + ": a NUL inside the text it counted");
            if (buffer && !all_nul(buffer + n, capacity - n))
                fail(std::string(f.name) + ": the buffer is not NUL after the text");
            if (buffer && buffer[capacity] != '#')
                fail(std::string(f.name) + " wrote past the capacity");
        }
    }

    // const void *f(int id, size_t *length): the body and its length; without one "" and the
    // length untouched.
    static void body(Run &r, const Function &f, const void *answer) {
        const char *bytes = static_cast<const char *>(answer);
        trace(f, r, answer ? "" : " = null");
        if (!bytes)
            fail(std::string(f.name) + " gave null");
        if (!r.lengthGiven)
            return; // its length went nowhere: nothing to read it by
        if (r.lengthSlot == Run::kLengthUnset) {
            if (bytes[0] != '\0')
                fail(std::string(f.name) + " gave bytes without their length");
            return;
        }
        read_all(bytes, r.lengthSlot); // readable to its length
    }
};

constexpr std::string_view family_of(std::string_view name) {
    return name.substr(0, name.find('_'));
}

// Every function of the API list, in its order; those that end the process have no caller.
#define TREL_API(R, name, P, outcome)                                                              \
    Function{#name, family_of(#name),                                                              \
             api::Outcome::outcome == api::Outcome::ends_process ? nullptr : &Call<&name>::run},
constexpr Function kListed[] = {
#include "api/trel_api.def"
};
#undef TREL_API

constexpr std::size_t count_callable() {
    std::size_t n = 0;
    for (const Function &f : kListed)
        n += f.call != nullptr;
    return n;
}

constexpr auto kCallable = [] {
    std::array<Function, count_callable()> out{};
    std::size_t i = 0;
    for (const Function &f : kListed)
        if (f.call)
            out[i++] = f;
    return out;
}();
static_assert(kCallable.size() < 0xF8, "a step's byte picks a function below 0xF8");

Function const *find_function(std::string_view name) {
    for (const Function &f : kCallable)
        if (f.name == name)
            return &f;
    return nullptr;
}

// Calls a function with arguments given here rather than from the input (the clean-up).
void call_with_id(std::string_view name, int id) {
    // An id argument from a zero byte is the latest live id; put the wanted one there.
    Run r(nullptr, 0);
    r.live.push_back({id, family_of(name)});
    if (const Function *f = find_function(name))
        f->call(r, *f);
}

// ---------------------------------------------------------------------------------------
// The device around the calls: screens, links, the queues.

// Answers every system screen that is up: the input picks the button (0: the default, then
// each button, a name that is no button, or leaving it up for now), from its far end.
void answer_screens(Run &r, bool byDefault) {
    for (int round = 0; round < 4; ++round) {
        bool pressed = false;
        for (const auto &screen : platform::shown_system_screens(platform::device_application())) {
            if (!screen->isShown())
                continue;
            std::uint8_t how = byDefault ? 0 : r.in.answer();
            std::string button;
            if (how == 0) {
                button = screen->defaultButton();
            } else if (how < 0xE0) {
                std::vector<std::string> names = screen->buttonNames();
                button = names.empty() ? "" : names[(how - 1) % names.size()];
            } else if (how < 0xF0) {
                continue; // left up
            } else {
                button = "no-such-button";
            }
            if (global().trace)
                std::fprintf(stderr, "screen %s: %s\n", screen->kind().c_str(), button.c_str());
            pressed = screen->press(button) || pressed;
            drain();
        }
        if (!pressed)
            return;
    }
}

// A universal link opened on the device, as device control's openurl does it.
void open_link(Run &r) {
    const char *url = r.text(Kind::DeepLink);
    bool otherType = (r.in.u8() % 8) == 7;
    std::string text = url ? url : "";
    r.end_call();
    if (!url)
        return;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        return; // device control refuses what is not a URL
    platform::UserActivity activity;
    activity.activityType =
        otherType ? "NSUserActivityTypeOther" : platform::kActivityTypeBrowsingWeb;
    activity.webpageURL = text;
    char *scheme = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme &&
        std::string_view(scheme) == "file") {
        char *path = nullptr;
        if (curl_url_get(parsed.get(), CURLUPART_PATH, &path, CURLU_URLDECODE) == CURLUE_OK && path)
            activity.webpageFilePath = path;
        curl_free(path);
    }
    curl_free(scheme);
    if (global().trace)
        std::fprintf(stderr, "open link %s\n", shown(text.c_str()).c_str());
    platform::device_application().continueUserActivity(activity);
}

void device_event(Run &r, std::uint8_t op) {
    static constexpr std::string_view kNames[] = {"(device event: link)",
                                                  "(device event: link)",
                                                  "(device event: pause)",
                                                  "(device event: background queue)",
                                                  "(device event: HTTPS transfers)",
                                                  "(device event: frames)"};
    Spent s(kNames[op - 0xF8]);
    switch (op) {
    case 0xF8:
    case 0xF9:
        open_link(r);
        break;
    case 0xFA:
        std::this_thread::sleep_for(std::chrono::milliseconds(r.in.u8() % 5));
        break;
    case 0xFB:
        platform::global_queue().wait_idle();
        break;
    case 0xFC: // this input's transfers (those of earlier inputs are theirs, and deleted)
        wait_for_transfers(r.https, std::chrono::milliseconds(50));
        break;
    default: { // 0xFD: a few frames: the work due in the next 4 ms runs when it is due
        auto until = Clock::now() + std::chrono::milliseconds(4);
        for (;;) {
            drain();
            std::optional<Clock::time_point> due = platform::main_queue().next_due();
            if (!due || *due > until || Clock::now() >= until)
                break;
            std::this_thread::sleep_until(*due);
        }
        break;
    }
    }
}

// The end of an input: its screens answered, the background work done, its requests deleted
// (some ids kept, deleted, for later inputs), the HTTPS transfers mostly ended.
void clean_up(Run &r) {
    // Quiet: no screen up, and nothing due to run. Work due later (a screen waiting for its
    // turn looks again every 50 ms) runs in a later input.
    auto until = Clock::now() + std::chrono::milliseconds(100);
    for (;;) {
        drain();
        answer_screens(r, true);
        bool shown = !platform::shown_system_screens(platform::device_application()).empty();
        std::optional<Clock::time_point> due = platform::main_queue().next_due();
        bool quiet = !shown && (!due || *due > Clock::now());
        if (quiet || Clock::now() > until)
            break;
        std::this_thread::sleep_for(kPoll);
    }
    {
        Spent s("(clean-up: background queue)");
        platform::global_queue().wait_idle();
    }
    drain();
    Global &g = global();
    for (const Made &m : r.live) {
        const std::string name = std::string(m.family) + "_delete_request";
        call_with_id(find_function(name) ? name : "qohttps_delete_request", m.id);
        r.deleted.push_back(m.id);
    }
    // A response stored before another service's delete dropped the id is forgotten too.
    for (int id : r.https)
        call_with_id("qohttps_delete_https_response", id);
    for (int id : r.deleted)
        if (id % 4 == 0) {
            g.stale.push_back(id);
            if (g.stale.size() > kStaleIds)
                g.stale.pop_front();
        }
    wait_for_https(kHttpsInFlight, std::chrono::seconds(10));
    if (g.inputs % kClearStoreEvery == 0) {
        try {
            if (platform::store::SandboxStoreKit *store = platform::sandbox_store_kit())
                store->clear();
        } catch (const std::exception &e) {
            fail(std::string("the store's history could not be cleared: ") + e.what());
        }
        platform::device_purchase_journal().clear();
    }
}

// The crash reporter takes over the fatal signals and std::terminate when the app-services
// backend is configured; the fuzzer's own handlers (which write the crashing input) are put
// back, so a crash is reported by libFuzzer.
void configure_backend_keeping_fuzzer_handlers() {
    constexpr int kSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGILL, SIGFPE};
    struct sigaction saved[std::size(kSignals)];
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
        sigaction(kSignals[i], nullptr, &saved[i]);
    std::terminate_handler terminate = std::get_terminate();
    qofb_initialize();
    count_call();
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
        sigaction(kSignals[i], &saved[i], nullptr);
    std::set_terminate(terminate);
}

void report_at_exit() {
    Global &g = global();
    wait_for_https(0, std::chrono::seconds(5)); // no transfer left running through the exit
    double seconds = std::chrono::duration<double>(Clock::now() - g.start).count();
    std::fprintf(stderr, "trel_fuzz: %llu calls made in %llu inputs, %.0f s (%.0f calls/s)\n",
                 g.calls, g.inputs, seconds,
                 seconds > 0 ? static_cast<double>(g.calls) / seconds : 0.0);
    std::vector<std::pair<double, std::string>> spent;
    for (const auto &[what, entry] : g.spent)
        spent.emplace_back(entry.first, what + " x" + std::to_string(entry.second));
    std::sort(spent.rbegin(), spent.rend());
    for (std::size_t i = 0; i < spent.size() && i < 25; ++i)
        std::fprintf(stderr, "trel_fuzz: %8.2f s %s\n", spent[i].first, spent[i].second.c_str());
}

} // namespace
} // namespace trel::fuzz

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    using namespace trel::fuzz;
    // OpenSSL frees its global state in an exit handler unless its first initialisation says
    // not to; threads still in a TLS call then crash the exit. The URL session says so (the
    // fault this target found first: HttpsExit in the HTTPS integration tests), but here the
    // local servers set OpenSSL up before the session does, so the target says it first.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
    try {
        sandbox();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "trel_fuzz: cannot set up the sandbox device: %s\n", e.what());
        std::exit(1);
    }
    // The validation layer checks every call, as in trel (its lines go where the log goes).
    trel::platform::validation::start();
    global().trace = std::getenv("TREL_FUZZ_TRACE") != nullptr;
    global().profile = std::getenv("TREL_FUZZ_PROFILE") != nullptr;
    if (const char *most = std::getenv("TREL_FUZZ_MAX_CALLS"))
        global().maxCalls = std::strtoull(most, nullptr, 10);
    if (!std::getenv("TREL_FUZZ_LOG"))
        trel::set_log_sink([](std::string_view) {});
    std::atexit(report_at_exit);
    configure_backend_keeping_fuzzer_handlers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace trel::fuzz;
    Run r(data, size);
    ++global().inputs;
    if (global().profile && global().inputEnded) {
        // The fuzzer's own work between two inputs: mutation, coverage, the corpus.
        auto &entry = global().spent["(libFuzzer, between inputs)"];
        entry.first += std::chrono::duration<double>(Clock::now() - *global().inputEnded).count();
        ++entry.second;
    }
    for (std::size_t step = 0; step < kMaxSteps && !r.in.done(); ++step) {
        std::uint8_t op = r.in.u8();
        if (op >= 0xF8 && op <= 0xFD) {
            device_event(r, op);
        } else {
            const Function &f = kCallable[op % kCallable.size()];
            if (f.name == "qohttps_create_request_https") {
                Spent s("(waiting for HTTPS transfers)");
                wait_for_https(kHttpsInFlight, std::chrono::seconds(10));
            }
            Spent s(f.name);
            f.call(r, f);
        }
        Spent s("(main queue and screens)");
        drain();
        trel::platform::validation::frame(); // a step is a frame, as a pump of the game is
        answer_screens(r, false);
    }
    {
        Spent s("(clean-up)");
        clean_up(r);
    }
    if (global().maxCalls && global().calls >= global().maxCalls) {
        // libFuzzer takes an exit() from inside an input for a finding ("fuzz target exited",
        // status 77): the figures are printed here and the process ends without its exit
        // handlers. What the run found is already in the corpus and artifact folders.
        report_at_exit();
        std::fflush(nullptr);
        std::_Exit(0);
    }
    global().inputEnded = Clock::now();
    return 0;
}
