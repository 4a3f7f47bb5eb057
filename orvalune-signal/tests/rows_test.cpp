// Per-read rows: dwell channels and rolling statistics (against a padded-array
// oracle), level channels (against direct per-base computation), k-mer
// channels and the residual signal row.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "orvalune/signal/chunk/rows.hpp"

namespace os = orvalune::signal;
using FC = os::FeatureChannel;

namespace {

// Only the channel lists and dwell window are set, and everything else keeps its ChunkSpec
// default. The default window of 5 gives the two-each-side padding in the worked dwell example.
os::ChunkSpec chunk_spec_with(std::vector<FC> features, std::vector<os::SignalChannel> signals = {},
                        std::uint64_t window = 5) {
    os::ChunkSpec s;
    s.feature_channels = std::move(features);
    s.signal_channels = std::move(signals);
    s.dwell_window = window;
    return s;
}

// Consecutive map entries bound one base, so the sequence gets map size minus one bases, and none
// for an empty map. Expected levels stay unset.
os::ProcessedRead read_of(std::vector<float> signal, std::vector<std::int64_t> map) {
    os::ProcessedRead r;
    r.signal = std::move(signal);
    r.seq_to_sig_map = std::move(map);
    r.sequence.assign(r.seq_to_sig_map.empty() ? 0 : r.seq_to_sig_map.size() - 1, 'A');
    return r;
}

// Rolling statistics with the padded array written out.
void oracle_rolling(const std::vector<float>& d, std::size_t w, std::vector<float>& mean,
                    std::vector<float>& sd) {
    // left = w/2 and right = (w - w%2) - left. For w = 5 that is two copies of the edge value each
    // side. For w = 4 it is also two each side, so an even window takes one more value before the
    // base than after. The input must not be empty. Results are compared below with exact float
    // equality.
    const std::size_t left = w / 2, total = w - w % 2, right = total - left;
    std::vector<float> padded(left, d.front());
    padded.insert(padded.end(), d.begin(), d.end());
    padded.insert(padded.end(), right, d.back());
    mean.clear();
    sd.clear();
    for (std::size_t j = 0; j < d.size(); ++j) {
        float s = 0;
        for (std::size_t k = 0; k < w; ++k) s += padded[j + k];
        const float m = s / static_cast<float>(w);
        float ss = 0;
        for (std::size_t k = 0; k < w; ++k) ss += (padded[j + k] - m) * (padded[j + k] - m);
        mean.push_back(m);
        sd.push_back(std::sqrt(ss / static_cast<float>(w)));
    }
}

// The map {0, 3, 5, 11} gives dwells 3, 2, 6. The log channel takes log(dwell + 1e-6), and the
// ratio divides dwell by (rolling mean + 1e-6). With the padding, the first window 3, 3, 3, 2, 6
// has mean 3.4 and squared deviations summing to 9.2, so its std is sqrt(9.2 / 5) = sqrt(1.84).
// Base rows follow the order of feature_channels.
TEST(ReadRows, DwellChannelsWorkedExample) {
    const auto read = read_of(std::vector<float>(11, 1.0f), {0, 3, 5, 11});
    const auto rows = os::read_rows(
        read, chunk_spec_with({FC::Dwell, FC::DwellLog, FC::DwellMean, FC::DwellStd, FC::DwellRatio}));
    ASSERT_EQ(rows.base_rows.size(), 5u);
    EXPECT_TRUE(rows.signal_rows.empty());
    EXPECT_EQ(rows.base_rows[0], (std::vector<float>{3, 2, 6}));
    const std::vector<float> logs = {std::log(3.000001f), std::log(2.000001f), std::log(6.000001f)};
    for (std::size_t j = 0; j < 3; ++j) EXPECT_FLOAT_EQ(rows.base_rows[1][j], logs[j]);
    // Padded [3, 3, 3, 2, 6, 6, 6].
    const std::vector<float> mean = {3.4f, 4.0f, 4.6f};
    for (std::size_t j = 0; j < 3; ++j) {
        EXPECT_FLOAT_EQ(rows.base_rows[2][j], mean[j]);
        EXPECT_FLOAT_EQ(rows.base_rows[4][j], rows.base_rows[0][j] / (mean[j] + 1e-6f));
    }
    EXPECT_NEAR(rows.base_rows[3][0], std::sqrt(1.84f), 1e-5f);
}

// Steps of 0..9 produce zero-dwell bases, and the signal is long enough that no span is clamped.
// Windows include 1 and even sizes, and base counts as small as one force padding on both ends.
TEST(ReadRows, RollingStatisticsAgreeWithPaddedOracle) {
    std::mt19937 rng(4);
    std::uniform_int_distribution<int> step(0, 9);
    for (std::uint64_t w : {1u, 2u, 3u, 4u, 5u, 8u, 9u}) {
        for (std::size_t bases : {1u, 2u, 7u, 30u}) {
            std::vector<std::int64_t> map = {0};
            for (std::size_t j = 0; j < bases; ++j) map.push_back(map.back() + step(rng));
            const auto read = read_of(std::vector<float>(static_cast<std::size_t>(map.back()) + 1, 0.0f), map);
            const auto rows = os::read_rows(read, chunk_spec_with({FC::DwellMean, FC::DwellStd}, {}, w));
            std::vector<float> d;
            for (std::size_t j = 0; j < bases; ++j) d.push_back(static_cast<float>(map[j + 1] - map[j]));
            std::vector<float> mean, sd;
            oracle_rolling(d, w, mean, sd);
            EXPECT_EQ(rows.base_rows[0], mean) << "W " << w << " B " << bases;
            EXPECT_EQ(rows.base_rows[1], sd) << "W " << w << " B " << bases;
        }
    }
    // W = 0: zeros.
    const auto read = read_of(std::vector<float>(10, 0.0f), {0, 4, 10});
    const auto rows = os::read_rows(read, chunk_spec_with({FC::DwellMean, FC::DwellStd}, {}, 0));
    EXPECT_EQ(rows.base_rows[0], std::vector<float>(2, 0.0f));
    EXPECT_EQ(rows.base_rows[1], std::vector<float>(2, 0.0f));
}

// The spans are [0, 3) after clamping -4, then [3, 9), the empty [9, 9), [9, 20), the inverted
// [20, 17), [17, 33), [33, 50), and [50, 60) after clamping 70. The oracle uses population moments
// in double. Median and range only pick or average existing floats, so they are compared exactly.
TEST(ReadRows, LevelChannelsAgreeWithDirectComputation) {
    std::mt19937 rng(8);
    std::normal_distribution<float> level(0.0f, 1.0f);
    std::vector<float> sig(60);
    for (float& x : sig) x = level(rng);
    // Includes clamped (negative, beyond the end), empty and inverted spans.
    const std::vector<std::int64_t> map = {-4, 3, 9, 9, 20, 17, 33, 50, 70};
    const auto read = read_of(sig, map);
    const std::vector<FC> channels = {FC::LevelMean, FC::LevelMedian, FC::LevelStd,
                                      FC::LevelRange, FC::LevelSkew,   FC::LevelKurtosis};
    const auto rows = os::read_rows(read, chunk_spec_with(channels));
    ASSERT_EQ(rows.base_rows.size(), 6u);
    for (std::size_t j = 0; j + 1 < map.size(); ++j) {
        const std::int64_t s = std::max<std::int64_t>(map[j], 0);
        const std::int64_t e = std::min<std::int64_t>(map[j + 1], 60);
        if (s >= e) {
            for (const auto& row : rows.base_rows) EXPECT_EQ(row[j], 0.0f) << "base " << j;
            continue;
        }
        std::vector<float> v(sig.begin() + s, sig.begin() + e);
        const double n = static_cast<double>(v.size());
        double mean = 0;
        for (float x : v) mean += x / n;
        double m2 = 0, m3 = 0, m4 = 0;
        for (float x : v) {
            m2 += std::pow(x - mean, 2) / n;
            m3 += std::pow(x - mean, 3) / n;
            m4 += std::pow(x - mean, 4) / n;
        }
        std::vector<float> sorted = v;
        std::ranges::sort(sorted);
        const std::size_t k = sorted.size();
        const float median = k % 2 ? sorted[k / 2] : (sorted[k / 2 - 1] + sorted[k / 2]) * 0.5f;
        EXPECT_NEAR(rows.base_rows[0][j], mean, 1e-5) << j;
        EXPECT_EQ(rows.base_rows[1][j], median) << j;
        EXPECT_NEAR(rows.base_rows[2][j], std::sqrt(m2), 1e-5) << j;
        EXPECT_EQ(rows.base_rows[3][j], sorted.back() - sorted.front()) << j;
        EXPECT_NEAR(rows.base_rows[4][j], m2 > 0 ? m3 / std::pow(m2, 1.5) : 0.0, 1e-4) << j;
        EXPECT_NEAR(rows.base_rows[5][j], m2 > 0 ? m4 / (m2 * m2) - 3 : 0.0, 1e-4) << j;
    }
}

// Per-base residuals are level mean minus expected: 2 - 1.5, 5 - 0 and 8 - 4. So an expected level
// of 0 still gives a per-base residual, while the sample-level residual row leaves that base's
// samples at 0. Signal rows follow the order of signal_channels, here Residual then raw Signal.
TEST(ReadRows, KmerChannelsAndResidualSignal) {
    //                     base 0      base 1      base 2     (beyond)
    const std::vector<float> sig = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    auto read = read_of(sig, {0, 3, 6, 9});
    read.expected_levels = std::vector<double>{1.5, 0.0, 4.0};
    const auto rows = os::read_rows(
        read, chunk_spec_with({FC::KmerExpected, FC::KmerResidual, FC::KmerResidualAbs, FC::KmerExpected},
                        {os::SignalChannel::Residual, os::SignalChannel::Signal}));
    ASSERT_EQ(rows.base_rows.size(), 4u);
    EXPECT_EQ(rows.base_rows[0], (std::vector<float>{1.5f, 0.0f, 4.0f}));
    EXPECT_EQ(rows.base_rows[3], rows.base_rows[0]);  // a channel listed twice
    // Level means 2, 5, 8.
    EXPECT_EQ(rows.base_rows[1], (std::vector<float>{0.5f, 5.0f, 4.0f}));
    EXPECT_EQ(rows.base_rows[2], (std::vector<float>{0.5f, 5.0f, 4.0f}));
    ASSERT_EQ(rows.signal_rows.size(), 2u);
    // Base 1 has level 0: its samples stay 0; sample 9 belongs to no base.
    EXPECT_EQ(rows.signal_rows[0], (std::vector<float>{-0.5f, 0.5f, 1.5f, 0, 0, 0, 3, 4, 5, 0}));
    EXPECT_EQ(rows.signal_rows[1], sig);
}

// All samples are 10. Base 0 writes 10 - 1 = 9 on [0, 4), and base 2 later writes 10 - 3 = 7 on
// [2, 5), replacing base 0's values on samples 2 and 3.
TEST(ReadRows, ResidualHandlesOverlapNaNLevelsAndMissingLevels) {
    const std::vector<float> sig(8, 10.0f);
    // Base 0 covers [0, 4) after clamping; base 1 is inverted (empty); base 2
    // overlaps base 0 and wins on [2, 4); base 3 has a NaN level; base 4
    // lies beyond the expected levels (which cover 4 bases); sample 7
    // belongs to no base.
    auto read = read_of(sig, {-2, 4, 2, 5, 6, 7});
    read.expected_levels = std::vector<double>{1.0, 5.0, 3.0, std::nan("")};
    const auto rows = os::read_rows(read, chunk_spec_with({}, {os::SignalChannel::Residual}));
    EXPECT_TRUE(rows.base_rows.empty());
    EXPECT_EQ(rows.signal_rows[0], (std::vector<float>{9, 9, 7, 7, 7, 0, 0, 0}));

    // Without expected levels the residual row is all zeros.
    read.expected_levels.reset();
    const auto none = os::read_rows(read, chunk_spec_with({FC::KmerExpected}, {os::SignalChannel::Residual}));
    EXPECT_EQ(none.signal_rows[0], std::vector<float>(8, 0.0f));
    // With five bases and no expected levels, the KmerExpected row is five zeros.
    EXPECT_EQ(none.base_rows[0], std::vector<float>(5, 0.0f));
}

// Both an empty map and a one-entry map mean zero bases. Each feature channel still gets its own
// (empty) row, the Signal row is the raw signal, and the Residual row is zeros of signal length.
TEST(ReadRows, NoBasesGiveEmptyRows) {
    for (const std::vector<std::int64_t>& map : {std::vector<std::int64_t>{}, {5}}) {
        const auto read = read_of({1, 2, 3}, map);
        const auto rows = os::read_rows(
            read, chunk_spec_with({FC::Dwell, FC::DwellMean, FC::LevelMedian, FC::KmerResidual},
                            {os::SignalChannel::Signal, os::SignalChannel::Residual}));
        ASSERT_EQ(rows.base_rows.size(), 4u);
        for (const auto& row : rows.base_rows) EXPECT_TRUE(row.empty());
        EXPECT_EQ(rows.signal_rows[0], (std::vector<float>{1, 2, 3}));
        EXPECT_EQ(rows.signal_rows[1], std::vector<float>(3, 0.0f));
    }
}

}  // namespace
