/*
 * Writes and reads the consent string that goes into the user defaults. The string is a run of bit
 * fields without names or lengths, packed six bits to a letter, so writer and reader must agree on
 * the order and width of each field; a change to one needs the same change in the other. The
 * reader stops after the purposes and ignores the fields behind them.
 */
#include "platform/consent/tc_string.hpp"

#include <vector>

namespace trel::platform {

namespace {

// Bits written most significant first, as the consent string's fields are.
class BitWriter {
  public:
    // Keeps the low `bits` bits of the value and drops higher ones. put(2, 6) gives 000010, which
    // encodes as "C", the first letter of each string made here.
    void put(std::uint64_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i)
            bits_.push_back(((value >> i) & 1u) != 0);
    }
    // Takes capitals A to Z only: "EN" becomes 4 and 13, that is 000100 001101.
    void letters(const char *two) { // a two-letter code, A = 0
        put(static_cast<unsigned>(two[0] - 'A'), 6);
        put(static_cast<unsigned>(two[1] - 'A'), 6);
    }
    std::string base64url() const {
        static const char kAlphabet[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        std::string out;
        for (std::size_t at = 0; at < bits_.size(); at += 6) {
            unsigned v = 0;
            // Positions past the end count as 0, which fills up the last letter; no "=" is added.
            for (std::size_t i = 0; i < 6; ++i)
                v = (v << 1) | (at + i < bits_.size() && bits_[at + i] ? 1u : 0u);
            out += kAlphabet[v];
        }
        return out;
    }

  private:
    std::vector<bool> bits_;
};

} // namespace

// Gives null for text that is not a version 2 string or is too short, the empty string included.
nlohmann::json decode_tc_string(const std::string &text) {
    // Only the part before the first dot is decoded; without a dot, find gives npos and substr
    // takes the whole text.
    std::string core = text.substr(0, text.find('.'));
    std::vector<bool> bits;
    for (char c : core) {
        int v = c >= 'A' && c <= 'Z'   ? c - 'A'
                : c >= 'a' && c <= 'z' ? c - 'a' + 26
                : c >= '0' && c <= '9' ? c - '0' + 52
                : c == '-'             ? 62
                : c == '_'             ? 63
                                       : -1;
        // One foreign character, "=" included, rejects the whole string.
        if (v < 0)
            return nullptr;
        for (int b = 5; b >= 0; --b)
            bits.push_back((v >> b) & 1);
    }
    std::size_t at = 0;
    // Stays set once a read runs past the end, so the fields can be read without checks and tested
    // once at the end.
    bool short_of_bits = false;
    auto take = [&](int n) {
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) {
            if (at >= bits.size()) {
                short_of_bits = true;
                return v;
            }
            v = (v << 1) | (bits[at++] ? 1u : 0u);
        }
        return v;
    };
    auto letters = [&] {
        std::string two;
        // Two statements, because each take() moves the position and the first letter must be read
        // first.
        two += static_cast<char>('A' + take(6));
        two += static_cast<char>('A' + take(6));
        return two;
    };
    nlohmann::json out;
    out["version"] = take(6);
    // Tenths of a second become seconds: 17000000005 gives 1700000000.5.
    out["created"] = static_cast<double>(take(36)) / 10.0;
    out["last_updated"] = static_cast<double>(take(36)) / 10.0;
    out["cmp_id"] = take(12);
    out["cmp_version"] = take(12);
    out["consent_screen"] = take(6);
    out["consent_language"] = letters();
    out["vendor_list_version"] = take(12);
    out["policy_version"] = take(6);
    out["service_specific"] = take(1) == 1;
    // Read and dropped, only to move the position on to the purposes.
    take(1);  // non-standard texts
    take(12); // special feature opt-ins
    std::uint64_t purposes = take(24);
    // The fields up to here take 176 bits, so at least 30 letters are needed; 29 hold only 174.
    if (short_of_bits || out["version"] != 2)
        return nullptr;
    nlohmann::json consented = nlohmann::json::array();
    // Purpose 1 is the highest of the 24 bits. For 0xFFC000, bits 23 to 14 are set, which gives
    // purposes 1 to 10.
    for (int p = 1; p <= 24; ++p)
        if ((purposes >> (24 - p)) & 1)
            consented.push_back(p);
    out["purposes_consented"] = std::move(consented);
    return out;
}

// The time has to fit in 36 bits, since put() cuts off the rest; it serves as both the created and
// the updated time.
std::string tc_string(bool consented, std::int64_t createdDeciseconds) {
    BitWriter w;
    w.put(2, 6);                           // version
    w.put(createdDeciseconds, 36);         // created
    w.put(createdDeciseconds, 36);         // last updated
    w.put(300, 12);                        // CMP id
    w.put(1, 12);                          // CMP version
    w.put(1, 6);                           // consent screen
    w.letters("EN");                       // consent language
    w.put(80, 12);                         // vendor list version
    w.put(4, 6);                           // policy version
    w.put(1, 1);                           // service specific
    w.put(0, 1);                           // non-standard texts
    w.put(0, 12);                          // special feature opt-ins
    w.put(consented ? 0xFFC000u : 0u, 24); // purposes 1-10 consented
    w.put(0, 24);                          // purposes' legitimate interests
    w.put(0, 1);                           // purpose one treatment
    w.letters("AA");                       // publisher country
    w.put(0, 16);                          // vendor consents: none
    // Flag 0 announces a bit field as long as the highest vendor id before it. That id is 0, so no
    // vendor bits follow.
    w.put(0, 1);
    w.put(0, 16); // vendors' legitimate interests: none
    w.put(0, 1);
    w.put(0, 12); // publisher restrictions: none
    // The fields add up to 259 bits, so the result has 44 letters, the last one filled up with
    // five zero bits.
    return w.base64url();
}

} // namespace trel::platform
