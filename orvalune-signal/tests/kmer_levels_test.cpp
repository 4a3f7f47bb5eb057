// Expected k-mer levels: placement, normalisation of the sequence, invalid
// UTF-8, and a brute-force oracle for ASCII sequences.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "orvalune/signal/resquiggle/kmer_levels.hpp"

namespace os = orvalune::signal;

namespace {

os::KmerLevelTable table_of(const std::map<std::string, double>& entries) {
    os::KmerLevelTable t(entries.size());
    for (const auto& [k, v] : entries) t.insert_or_assign(k, v);
    return t;
}

TEST(ExpectedLevels, CentreOfEveryFullWindow) {
    // 12 bases, every 9-mer present with a distinct level.
    const std::string seq = "ACGTACGTTGCA";
    os::KmerLevelTable t;
    for (std::size_t i = 0; i + 9 <= seq.size(); ++i) t.insert_or_assign(seq.substr(i, 9), 1.0 + i);
    const auto lv = os::expected_levels(seq, t, 9, 4);
    const std::vector<double> want = {0, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0};
    EXPECT_EQ(lv, want);
}

TEST(ExpectedLevels, SequenceNormalisationAndMisses) {
    const auto t = table_of({{"ACGT", 1.5}, {"acgt", 9.0}, {"CGTN", 2.5}, {"", 7.0}});
    struct Case {
        const char* name;
        std::string seq;
        std::vector<double> want;
    };
    const Case cases[] = {
        {"shorter than k", "ACG", {0, 0, 0}},
        {"lower case and U looked up as ACGT", "acgu", {0, 1.5, 0, 0}},
        {"N kept, matches a key with N", "ACGTN", {0, 1.5, 2.5, 0, 0}},
        {"other letters miss", "ACGX", {0, 0, 0, 0}},
        {"empty", "", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(os::expected_levels(c.seq, t, 4, 1), c.want) << c.name;
}

TEST(ExpectedLevels, LowerCaseKeysAndEmptyTableNeverMatch) {
    EXPECT_EQ(os::expected_levels("acgt", table_of({{"acgt", 3.0}}), 4, 0), std::vector<double>(4, 0.0));
    EXPECT_EQ(os::expected_levels("ACGT", os::KmerLevelTable{}, 4, 0), std::vector<double>(4, 0.0));
    // A later insertion of an equal key replaces the value.
    os::KmerLevelTable t;
    t.insert_or_assign("AC", 1.0);
    t.insert_or_assign("AC", 2.0);
    EXPECT_EQ(t.size(), 1u);
    EXPECT_EQ(os::expected_levels("AC", t, 2, 1), (std::vector<double>{0, 2.0}));
}

TEST(ExpectedLevels, InvalidUtf8IsReplacedAndCutWindowsLookUpTheEmptyKey) {
    const auto t = table_of({{"", 7.0}, {"AC", 1.0}, {"\xEF\xBF\xBD" "A", 4.0}});
    // "\xFF" becomes U+FFFD (three bytes): normalised text is EF BF BD 'A' 'C'.
    {
        const auto lv = os::expected_levels("\xFF" "AC", t, 2, 0);
        // windows: [EF BF] cuts the character at its end, [BF BD] starts
        // inside it, [BD A] starts inside it, [A C] is "AC".
        EXPECT_EQ(lv, (std::vector<double>{7.0, 7.0, 7.0, 1.0, 0.0}));
    }
    {
        const auto lv = os::expected_levels("\xFF" "A", t, 4, 0);
        EXPECT_EQ(lv, (std::vector<double>{4.0, 0, 0, 0}));  // the whole U+FFFD + 'A'
    }
    // A truncated 3-byte sequence is one replacement; a lone continuation byte another.
    EXPECT_EQ(os::expected_levels("\xE2\x82" "A\x80", t, 1, 0).size(), 3u + 1u + 3u);
    // Valid multi-byte text passes through unchanged: U+00E9 stays two bytes.
    EXPECT_EQ(os::expected_levels("\xC3\xA9", t, 1, 0).size(), 2u);
}

TEST(ExpectedLevels, RefusedGeometryWritesNothing) {
    const auto t = table_of({{"A", 1.0}, {"AC", 2.0}});
    EXPECT_EQ(os::expected_levels("ACG", t, 0, 0), std::vector<double>(3, 0.0));
    EXPECT_EQ(os::expected_levels("ACG", t, 2, 2), std::vector<double>(3, 0.0));
    EXPECT_EQ(os::expected_levels("ACG", t, 2, 9), std::vector<double>(3, 0.0));
}

TEST(ExpectedLevels, RandomAsciiAgreesWithBruteForce) {
    std::mt19937 rng(9);
    const std::string alphabet = "ACGTUacgtuN";
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    for (int trial = 0; trial < 300; ++trial) {
        const std::size_t k = 1 + trial % 5;
        const std::size_t centre = trial % k;
        std::map<std::string, double> entries;
        std::string seq(static_cast<std::size_t>(trial % 30), 'A');
        for (char& c : seq) c = alphabet[pick(rng)];
        for (int e = 0; e < 40; ++e) {
            std::string key(k, 'A');
            for (char& c : key) c = "ACGTN"[pick(rng) % 5];
            entries[key] = e + 0.25;
        }
        const auto t = table_of(entries);

        std::string norm = seq;
        for (char& c : norm) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (c == 'U') c = 'T';
        }
        std::vector<double> want(seq.size(), 0.0);
        for (std::size_t p = centre; p + (k - centre) <= seq.size(); ++p) {
            const auto it = entries.find(norm.substr(p - centre, k));
            if (it != entries.end()) want[p] = it->second;
        }
        ASSERT_EQ(os::expected_levels(seq, t, k, centre), want) << trial;
    }
}

}  // namespace
