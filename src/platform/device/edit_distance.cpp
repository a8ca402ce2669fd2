#include "platform/device/edit_distance.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace trel::platform {

namespace {

constexpr std::size_t kWord = 64;

// Row by row, for a pattern longer than a word: the rows run over `a`, the columns over `b`.
std::size_t rows_distance(std::string_view a, std::string_view b, std::size_t limit) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        std::size_t least = row[0];
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t above = row[j];
            row[j] =
                std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
            least = std::min(least, row[j]);
        }
        if (least > limit) // every later row is at least this
            return least;
    }
    return row[b.size()];
}

} // namespace

EditPattern::EditPattern(std::string text) : text_(std::move(text)) {
    if (text_.size() <= kWord)
        for (std::size_t i = 0; i < text_.size(); ++i)
            positions_[static_cast<unsigned char>(text_[i])] |= std::uint64_t{1} << i;
}

std::size_t EditPattern::distance(std::string_view other, std::size_t limit) const {
    const std::size_t m = text_.size(), n = other.size();
    const std::size_t apart = m > n ? m - n : n - m;
    if (apart > limit)
        return apart;
    if (m == 0)
        return n;
    if (m > kWord)
        return rows_distance(other, text_, limit);
    // The column of distances of the pattern's prefixes from other's first j bytes, kept as
    // its steps from one prefix to the next: +1 (pv), -1 (mv) or 0. The bottom of the column is
    // the distance so far; it moves by at most one a byte, so with `left` bytes to go it ends
    // at least `score - left`.
    const std::uint64_t last = std::uint64_t{1} << (m - 1);
    std::uint64_t pv = ~std::uint64_t{0}, mv = 0;
    std::size_t score = m;
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint64_t eq = positions_[static_cast<unsigned char>(other[j])];
        const std::uint64_t xv = eq | mv;
        const std::uint64_t xh = (((eq & pv) + pv) ^ pv) | eq;
        std::uint64_t ph = mv | ~(xh | pv);
        std::uint64_t mh = pv & xh;
        if (ph & last)
            ++score;
        else if (mh & last)
            --score;
        // The empty prefix is j + 1 edits from other's first j + 1 bytes: a step of +1 above
        // the first row.
        ph = (ph << 1) | 1;
        mh <<= 1;
        pv = mh | ~(xv | ph);
        mv = ph & xv;
        const std::size_t left = n - j - 1;
        if (score > left && score - left > limit)
            return score - left;
    }
    return score;
}

} // namespace trel::platform
