// The edit distance the profile names an unknown key's nearest known key by: the bit-vector
// measure agrees with the textbook table, for patterns within a word and past it, and a limit
// only ever cuts a measure that is over it.
#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/device/edit_distance.hpp"

namespace trel {
namespace {

using platform::EditPattern;

// The whole table of distances between the prefixes of a and b.
std::size_t table_distance(const std::string &a, const std::string &b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j)
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    return d[a.size()][b.size()];
}

std::string random_text(std::mt19937 &random, std::size_t length, const std::string &alphabet) {
    std::string text(length, '\0');
    for (char &c : text)
        c = alphabet[random() % alphabet.size()];
    return text;
}

TEST(EditDistance, KnownPairs) {
    EXPECT_EQ(EditPattern("kitten").distance("sitting"), 3u);
    EXPECT_EQ(EditPattern("geography").distance("geograpy"), 1u);
    EXPECT_EQ(EditPattern("").distance("abc"), 3u);
    EXPECT_EQ(EditPattern("abc").distance(""), 3u);
    EXPECT_EQ(EditPattern("").distance(""), 0u);
    EXPECT_EQ(EditPattern("same").distance("same"), 0u);
    // Bytes past ASCII count as any other.
    EXPECT_EQ(EditPattern("\xff\x80").distance("\x80\xff"), 2u);
}

// Lengths around the word of 64 bytes, on a small alphabet (many matches) and a large one.
TEST(EditDistance, AgreesWithTheWholeTable) {
    std::mt19937 random(20240611);
    const std::string alphabets[] = {"ab", "abcd.", "abcdefghijklmnopqrstuvwxyz._0123456789"};
    const std::size_t lengths[] = {0, 1, 2, 3, 7, 25, 63, 64, 65, 90};
    int compared = 0;
    for (const std::string &alphabet : alphabets)
        for (std::size_t m : lengths)
            for (std::size_t n : lengths)
                for (int round = 0; round < 4; ++round) {
                    const std::string pattern = random_text(random, m, alphabet);
                    // Half the texts are the pattern with a few edits.
                    std::string text = random_text(random, n, alphabet);
                    if (round % 2 == 1) {
                        text = pattern;
                        for (int k = 0; k < 3 && !text.empty(); ++k)
                            text[random() % text.size()] = alphabet[random() % alphabet.size()];
                        text.insert(random() % (text.size() + 1), 1, alphabet[0]);
                    }
                    const std::size_t expected = table_distance(pattern, text);
                    EXPECT_EQ(EditPattern(pattern).distance(text), expected)
                        << "\"" << pattern << "\" and \"" << text << "\"";
                    ++compared;
                }
    EXPECT_EQ(compared, 3 * 10 * 10 * 4);
}

// Within the limit the distance itself; over it, some number over it.
TEST(EditDistance, ALimitCutsOnlyWhatIsOverIt) {
    std::mt19937 random(7);
    for (int round = 0; round < 400; ++round) {
        const std::size_t m = random() % 80, n = random() % 80;
        const std::string pattern = random_text(random, m, "abc");
        const std::string text = random_text(random, n, "abc");
        const std::size_t expected = table_distance(pattern, text);
        const std::size_t limit = random() % 40;
        const std::size_t got = EditPattern(pattern).distance(text, limit);
        if (expected <= limit)
            EXPECT_EQ(got, expected) << pattern << " " << text << " limit " << limit;
        else
            EXPECT_GT(got, limit) << pattern << " " << text << " limit " << limit;
    }
}

} // namespace
} // namespace trel
