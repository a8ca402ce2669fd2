// The edit distance (Levenshtein: insertions, deletions and substitutions of bytes) of many texts
// from one pattern, as the profile measures each unknown key against the known ones.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace trel::platform {

class EditPattern {
  public:
    explicit EditPattern(std::string text);

    const std::string &text() const { return text_; }

    // The edit distance of `other` from the pattern, or a number over `limit` once it is sure
    // to be over it. A pattern of at most 64 bytes is measured a byte of `other` at a time, all
    // of the pattern at once (Myers' bit-vector algorithm, as Hyyrö states it for the distance
    // of whole texts); a longer one row by row.
    std::size_t distance(std::string_view other, std::size_t limit = SIZE_MAX) const;

  private:
    std::string text_;
    // Bit i of positions_[c] is set when text_[i] is the byte c (patterns of at most 64 bytes).
    std::array<std::uint64_t, 256> positions_{};
};

} // namespace trel::platform
