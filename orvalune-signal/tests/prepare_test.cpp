// Read preparation: trim window, move table to map, reversal, median/MAD
// normalisation (checked against a full-sort oracle), reference anchoring
// with its crop, expected levels, and the refinement stage's map checks.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <cmath>
#include <memory>
#include <vector>

#include "orvalune/signal/chunk/prepare.hpp"

namespace os = orvalune::signal;

namespace {

// Median of a sorted copy; for even lengths the two middle values are averaged in float
// arithmetic, which the library's counting medians must reproduce bit for bit.
float sorted_median(std::vector<float> v) {
    std::ranges::sort(v);
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) * 0.5f;
}

// Independent normalisation: medians by full sort.
std::vector<float> oracle_normalise(std::vector<float> x) {
    const float med = sorted_median(x);
    std::vector<float> dev(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) dev[i] = std::fabs(x[i] - med);
    // 1.4826 scales the median absolute deviation to match a standard deviation for normally
    // distributed data.
    const float scale = sorted_median(dev) * 1.4826f;
    // When the scale is below 1e-10, as for a constant signal, samples are only centred, not
    // divided.
    for (float& v : x) v = scale < 1e-10f ? v - med : (v - med) / scale;
    return x;
}

std::vector<std::int16_t> ramp_signal(std::size_t n) {
    std::vector<std::int16_t> s(n);
    // Distinct, non-monotone values so that reversal and medians are visible.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::int16_t>((i * 37) % 101 - 40);
    return s;
}

os::ReadPrepOptions options(bool reverse) {
    // Every field except reverse_signal keeps its default; with these defaults no expected levels
    // are produced.
    os::ReadPrepOptions o;
    o.reverse_signal = reverse;
    return o;
}

TEST(ProcessRead, MoveTableExampleWithAndWithoutReversal) {
    const auto raw = ramp_signal(40);
    const std::vector<std::uint8_t> moves = {1, 0, 1, 1, 0};
    // Trim 10, 40 samples, stride 5: moves at indices 0, 2 and 3 give 0, 10 and 15, and the
    // closing entry is num_samples - trim = 30, the length of the trimmed window.
    const os::RawReadInput in{raw, moves, 10, 40, 5};
    std::vector<float> trimmed(raw.begin() + 10, raw.end());

    const auto fwd = os::process_read(in, os::BasecallAnchor{"ACG"}, options(false));
    ASSERT_TRUE(fwd);
    EXPECT_EQ(fwd->seq_to_sig_map, (std::vector<std::int64_t>{0, 10, 15, 30}));
    EXPECT_EQ(fwd->signal, oracle_normalise(trimmed));
    EXPECT_EQ(fwd->sequence, "ACG");
    EXPECT_FALSE(fwd->expected_levels);

    const auto rev = os::process_read(in, os::BasecallAnchor{"ACG"}, options(true));
    ASSERT_TRUE(rev);
    // Reversal reverses the entries and maps each x to 30 - x: 30 - 30 = 0, 30 - 15 = 15, 30 - 10
    // = 20, 30 - 0 = 30.
    EXPECT_EQ(rev->seq_to_sig_map, (std::vector<std::int64_t>{0, 15, 20, 30}));
    // The expected signal is the trimmed window reversed and then normalised.
    std::ranges::reverse(trimmed);
    EXPECT_EQ(rev->signal, oracle_normalise(trimmed));
    EXPECT_EQ(rev->sequence, "ACG");  // never reversed
}

TEST(ProcessRead, ReadsThatYieldNothing) {
    const auto raw = ramp_signal(20);
    const std::vector<std::uint8_t> moves = {1, 0, 1, 0};
    const std::vector<std::uint8_t> no_moves = {0, 0, 2, 0, 255};
    struct Case {
        const char* name;
        std::span<const std::int16_t> sig;
        std::span<const std::uint8_t> mv;
        std::int64_t trim;
        std::uint64_t num_samples;
    };
    // A read is refused when the window [max(trim, 0), min(signal size, num_samples)) is empty, or
    // when no move entry equals 1, since the map then holds only its closing entry.
    const Case cases[] = {
        {"trim at signal end", raw, moves, 20, 20},
        {"trim beyond signal", raw, moves, 25, 40},
        {"num_samples equal to trim", raw, moves, 5, 5},
        {"num_samples below trim", raw, moves, 5, 3},
        {"empty signal", {}, moves, 0, 10},
        {"no move (values other than 1 mark nothing)", raw, no_moves, 0, 20},
        {"empty move table", raw, {}, 0, 20},
    };
    for (const Case& c : cases) {
        // Refusal does not depend on direction, so each case runs both ways.
        for (bool reverse : {false, true}) {
            const os::RawReadInput in{c.sig, c.mv, c.trim, c.num_samples, 2};
            EXPECT_FALSE(os::process_read(in, os::BasecallAnchor{"AC"}, options(reverse))) << c.name;
        }
    }
}

TEST(ProcessRead, MapEdgeCases) {
    const auto raw = ramp_signal(20);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> mv;
        std::int64_t trim;
        std::uint64_t num_samples;
        std::uint32_t stride;
        bool reverse;
        std::size_t want_len;
        std::vector<std::int64_t> want_map;
    };
    // A negative trim does not shift move entries: the window still begins at sample 0 while the
    // closing entry grows to num_samples - trim, so the map may end past the signal or, once
    // reversed, start below zero. The first entry need not be 0: entries 1 and 3 at stride 5 give
    // 5 and 15.
    const Case cases[] = {
        // Negative trim: window starts at 0, closing entry 20 - (-3) = 23 > n.
        {"negative trim", {1, 0, 1}, -3, 20, 4, false, 20, {0, 8, 23}},
        // Reversed: entries n - x, with the first entry 20 - 23 = -3.
        {"negative trim reversed", {1, 0, 1}, -3, 20, 4, true, 20, {-3, 12, 20}},
        // num_samples beyond the signal: window ends at the signal.
        {"num_samples beyond signal", {1, 1}, 0, 30, 3, false, 20, {0, 3, 30}},
        {"move entries other than 1 ignored", {2, 1, 7, 1}, 0, 20, 5, false, 20, {5, 15, 20}},
    };
    for (const Case& c : cases) {
        const os::RawReadInput in{raw, c.mv, c.trim, c.num_samples, c.stride};
        const auto r = os::process_read(in, os::BasecallAnchor{"A"}, options(c.reverse));
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->signal.size(), c.want_len) << c.name;
        EXPECT_EQ(r->seq_to_sig_map, c.want_map) << c.name;
    }
}

TEST(ProcessRead, ConstantSignalNormalisesToZeros) {
    const std::vector<std::int16_t> raw(16, 321);
    const std::vector<std::uint8_t> mv = {1, 0, 1, 0};
    // Every sample is 321, so the deviation median is 0, below the threshold, and each sample
    // becomes 321 - 321 = 0.
    const auto r = os::process_read({raw, mv, 0, 16, 4}, os::BasecallAnchor{"AC"}, options(true));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->signal, std::vector<float>(16, 0.0f));
}

TEST(ProcessRead, ReferenceAnchorCropsToTheAlignedSpan) {
    const auto raw = ramp_signal(40);
    const std::vector<std::uint8_t> mv = {1, 1, 1, 1};  // stride 10: query map [0,10,20,30,40]
    const std::vector<os::CigarOperation> cigar = {
        {1, os::CigarOp::SoftClip}, {2, os::CigarOp::Match}, {1, os::CigarOp::SoftClip}};
    // The query map is [0, 10, 20, 30, 40]; 1S2M1S skips q[0], maps G and T to 10 and 20 and
    // closes at q[3] = 30, and subtracting the first entry gives [0, 10, 20].
    const auto r = os::process_read({raw, mv, 0, 40, 10}, os::ReferenceAnchor{"GT", cigar}, options(false));
    ASSERT_TRUE(r);
    // With a reference anchor the stored sequence is the reference text.
    EXPECT_EQ(r->sequence, "GT");
    EXPECT_EQ(r->seq_to_sig_map, (std::vector<std::int64_t>{0, 10, 20}));
    // The crop is taken from the normalised whole signal: samples [10, 30).
    const auto whole = oracle_normalise(std::vector<float>(raw.begin(), raw.end()));
    EXPECT_EQ(r->signal, std::vector<float>(whole.begin() + 10, whole.begin() + 30));
}

TEST(ProcessRead, ReferenceAnchorThatYieldsNothing) {
    const auto raw = ramp_signal(20);
    const std::vector<os::CigarOperation> one_match = {{1, os::CigarOp::Match}};
    const std::vector<os::CigarOperation> no_aligned = {{3, os::CigarOp::SoftClip}};
    // The 0xFFFFFFFF deletion makes the aligned reference length far exceed the two bases of "AC".
    const std::vector<os::CigarOperation> huge = {{1, os::CigarOp::Match},
                                                  {0xFFFFFFFFu, os::CigarOp::Del},
                                                  {1, os::CigarOp::Match}};
    // Reversed with num_samples far beyond the signal and the first move at
    // sample 25: the map is [-80, -5], wholly before the signal.
    const std::vector<std::uint8_t> late_move = {0, 0, 0, 0, 0, 1};
    // With trim 0 and stride 5, mv gives [0, 5, 20]; the lone soft clip of the second case leaves
    // a reference map of one entry, too short for any base.
    const std::vector<std::uint8_t> mv = {1, 1};
    struct Case {
        const char* name;
        std::span<const std::uint8_t> mv;
        std::uint64_t num_samples;
        bool reverse;
        std::span<const os::CigarOperation> cigar;
        std::string_view reference;
    };
    // The move at index 5 gives 25 and the closing entry is 100; reversed against the 20-sample
    // window they become 20 - 100 and 20 - 25.
    const Case cases[] = {
        {"mapped range before the signal", late_move, 100, true, one_match, "A"},
        {"no aligned operation: single entry", mv, 20, false, no_aligned, "A"},
        {"alignment longer than the reference", mv, 20, false, huge, "AC"},
    };
    for (const Case& c : cases) {
        const auto r = os::process_read({raw, c.mv, 0, c.num_samples, 5},
                                        os::ReferenceAnchor{c.reference, c.cigar}, options(c.reverse));
        EXPECT_FALSE(r) << c.name;
    }
}

std::shared_ptr<const os::KmerLevelTable> table() {
    auto t = std::make_shared<os::KmerLevelTable>();
    t->insert_or_assign("ACG", 1.25);
    t->insert_or_assign("CGT", -0.5);
    return t;
}

TEST(ProcessRead, ExpectedLevelsOnlyWithATable) {
    const auto raw = ramp_signal(40);
    const std::vector<std::uint8_t> mv = {1, 1, 1, 1};
    os::ReadPrepOptions o = options(false);
    o.kmer_table = table();
    o.kmer_len = 3;
    o.kmer_center_idx = 1;
    // Lookup upper-cases the sequence, so with k = 3 and centre 1 position 1 gets ACG = 1.25 and
    // position 2 gets CGT = -0.5; positions 0 and 3 have no full window and stay 0.
    const auto r = os::process_read({raw, mv, 0, 40, 10}, os::BasecallAnchor{"acgt"}, o);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->expected_levels);
    EXPECT_EQ(*r->expected_levels, (std::vector<double>{0, 1.25, -0.5, 0}));
    EXPECT_EQ(r->sequence, "acgt");  // the stored sequence is unchanged
}

TEST(ProcessRead, RefinementSkipsMapsItCannotUse) {
    // The refinement stage must leave these maps exactly as they are.
    const auto raw = ramp_signal(20);
    os::ReadPrepOptions o = options(true);
    o.kmer_table = table();
    o.kmer_len = 3;
    o.kmer_center_idx = 1;
    // Refinement is switched on with default settings, next to a k-mer table.
    o.refine = os::RefineOptions{};
    struct Case {
        const char* name;
        std::vector<std::uint8_t> mv;
        std::int64_t trim;
        std::string_view seq;
        std::vector<std::int64_t> want;
    };
    // Reversed, stride 2, 20 samples: {1,1,1} gives 0, 2, 4 and closing 20, reversed to 0, 16, 18,
    // 20; {1,0,1} with trim -3 gives 0, 4, 23, reversed to -3, 16, 20. Each map has a negative
    // entry or a length other than sequence length + 1, so it is returned as prepared.
    const Case cases[] = {
        {"negative first entry", {1, 0, 1}, -3, "AC", {-3, 16, 20}},
        {"map longer than sequence + 1", {1, 1, 1}, 0, "AC", {0, 16, 18, 20}},
        {"map shorter than sequence + 1", {1, 1, 1}, 0, "ACGTA", {0, 16, 18, 20}},
    };
    for (const Case& c : cases) {
        const os::RawReadInput in{raw, c.mv, c.trim, 20, 2};
        const auto r = os::process_read(in, os::BasecallAnchor{c.seq}, o);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->seq_to_sig_map, c.want) << c.name;
    }
}

}  // namespace

// The medians of normalisation are found by counting DAC values; they must equal the full-sort
// medians bit for bit over odd and even lengths, narrow and full-width value ranges, and runs of
// equal values.
TEST(ProcessRead, NormalisationMatchesSortedMediansOnRandomReads) {
    std::mt19937_64 rng(2024);
    for (int trial = 0; trial < 300; ++trial) {
        // Lengths 1 to 600 cover both odd and even counts.
        const std::size_t n = 1 + rng() % 600;
        // One trial in three draws from the whole int16 range; the others draw from 1 to 40
        // consecutive values, so ties are frequent and width 1 gives a constant signal.
        const int width = trial % 3 == 0 ? 65536 : 1 + static_cast<int>(rng() % 40);
        const int lo = width == 65536 ? -32768 : static_cast<int>(rng() % 2000) - 1000;
        std::vector<std::int16_t> raw(n);
        // The sum stays inside int16: narrow ranges reach at most 999 + 39 = 1038.
        for (auto& x : raw) x = static_cast<std::int16_t>(lo + static_cast<int>(rng() % width));
        const std::vector<std::uint8_t> mv(n, 1);
        // Every sample is a move at stride 1 and the basecall is empty; the read is still
        // accepted, so only the signal is compared.
        const auto r = os::process_read({raw, mv, 0, n, 1}, os::BasecallAnchor{""}, options(false));
        ASSERT_TRUE(r);
        const auto want = oracle_normalise(std::vector<float>(raw.begin(), raw.end()));
        ASSERT_EQ(r->signal.size(), want.size());
        for (std::size_t i = 0; i < n; ++i) {
            // Comparing bit patterns is stricter than float equality: it also tells -0.0 from 0.0.
            ASSERT_EQ(std::bit_cast<std::uint32_t>(r->signal[i]), std::bit_cast<std::uint32_t>(want[i]))
                << "trial " << trial << " sample " << i;
        }
    }
}

// Read preparation against the plain sequence of steps it fuses (convert, reverse, normalise,
// map from the move table, map reversal), on random reads: trim windows reaching past either end,
// move tables with stray values, both directions, every length modulo the unrolled loops.
TEST(ProcessRead, FusedPreparationMatchesTheStepByStepReference) {
    std::mt19937_64 rng(99);
    for (int trial = 0; trial < 400; ++trial) {
        // Lengths include 0, so empty signals are covered.
        const std::size_t len = rng() % 300;
        std::vector<std::int16_t> raw(len);
        std::int64_t level = static_cast<std::int64_t>(rng() % 60000) - 30000;
        for (auto& x : raw) {
            // Most trials use a random walk of steps -4..4 clamped to int16, giving runs of close
            // values; every fifth trial uses independent full-range samples.
            level = std::clamp<std::int64_t>(level + static_cast<std::int64_t>(rng() % 9) - 4, -32768, 32767);
            x = trial % 5 == 0 ? static_cast<std::int16_t>(rng()) : static_cast<std::int16_t>(level);
        }
        // Trim from -10 to 29 and num_samples up to len + 29 give windows that start before the
        // signal, end past it, or come out empty.
        const std::int64_t trim = static_cast<std::int64_t>(rng() % 40) - 10;
        const std::uint64_t num_samples = rng() % (len + 30);
        const std::uint32_t stride = 1 + static_cast<std::uint32_t>(rng() % 6);
        std::vector<std::uint8_t> mv(rng() % 80);
        // About one entry in seven is 2, which must be ignored; the rest are 0 or 1.
        for (auto& m : mv) m = static_cast<std::uint8_t>(rng() % 7 == 0 ? 2 : rng() % 2);
        const bool reverse = trial % 2 == 1;

        const auto got = os::process_read({raw, mv, trim, num_samples, stride}, os::BasecallAnchor{"ACGT"},
                                          options(reverse));

        // The reference, step by step.
        const std::uint64_t start = static_cast<std::uint64_t>(std::max<std::int64_t>(trim, 0));
        const std::uint64_t end = std::min<std::uint64_t>(len, num_samples);
        std::vector<std::int64_t> map;
        for (std::size_t l = 0; l < mv.size(); ++l) {
            // Only entries equal to 1 add stride * index, measured from the trim point.
            if (mv[l] == 1) map.push_back(static_cast<std::int64_t>(stride * l));
        }
        // The closing entry num_samples - trim is not bounded by the signal length.
        map.push_back(static_cast<std::int64_t>(num_samples) - trim);
        // Same refusal rule as the fused code: an empty window, or no move marked.
        if (start >= end || map.size() < 2) {
            EXPECT_FALSE(got) << "trial " << trial;
            continue;
        }
        std::vector<float> sig(raw.begin() + static_cast<std::ptrdiff_t>(start),
                               raw.begin() + static_cast<std::ptrdiff_t>(end));
        if (reverse) {
            std::ranges::reverse(sig);
            std::ranges::reverse(map);
            // After the order is reversed, each entry x becomes window length - x.
            for (auto& x : map) x = static_cast<std::int64_t>(sig.size()) - x;
        }
        // Normalisation runs after reversal, so samples are compared in reversed order.
        sig = oracle_normalise(sig);
        ASSERT_TRUE(got) << "trial " << trial;
        EXPECT_EQ(got->seq_to_sig_map, map) << "trial " << trial;
        ASSERT_EQ(got->signal.size(), sig.size());
        for (std::size_t i = 0; i < sig.size(); ++i) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(got->signal[i]), std::bit_cast<std::uint32_t>(sig[i]))
                << "trial " << trial << " sample " << i;
        }
    }
}
