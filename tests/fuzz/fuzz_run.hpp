// One input of trel_fuzz as it is read: the bytes from both ends, the dictionaries of the text
// parameters, and the argument generators with the requests the input made.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/trel_api_list.hpp"
#include "fuzz_device.hpp"
#include "fuzz_state.hpp"

namespace trel::fuzz {

// ---------------------------------------------------------------------------------------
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

// The words of a kind (fuzz_words.cpp).
const Words &words(Kind kind);

// The dictionary of a text parameter, by its kind in the API list (api::Param); any word for
// `text`.
Kind kind_of(api::Param param);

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

} // namespace trel::fuzz
