// Signal-map refinement on synthetic reads with known boundaries: a map perturbed by a few
// samples per base must move back towards the truth, through refine_signal_map directly and
// through read preparation; failures and the parameter flow follow the settings.

#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "orvalune/parallel.hpp"
#include "orvalune/signal/chunk/prepare.hpp"
#include "orvalune/signal/resquiggle/kmer_levels.hpp"
#include "orvalune/signal/resquiggle/refine.hpp"
#include "orvalune/signal/resquiggle/rescale.hpp"

namespace orvalune::signal {
namespace {

using Map = std::vector<std::uint64_t>;

// Four well separated levels; neighbouring bases always differ so every boundary is visible.
constexpr float kLevels[4] = {-1.5f, -0.5f, 0.5f, 1.5f};

struct Read {
    std::string sequence;
    std::vector<float> levels;
    std::vector<float> signal;  // prepared units: an unknown linear transform of the levels
    Map truth;                  // absolute boundaries, with a lead-in before the first base
    Map perturbed;
};

Read make_read(unsigned seed, std::size_t bases, int jitter) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> dwell(6, 14);
    std::normal_distribution<float> noise(0.0f, 0.08f);
    const float shift = 90.0f, scale = 11.0f, drift = 0.002f;
    Read read;
    int code = 0;
    for (int k = 0; k < 7; ++k) read.signal.push_back(shift + noise(gen) * scale);  // lead-in
    read.truth.push_back(read.signal.size());
    for (std::size_t b = 0; b < bases; ++b) {
        code = (code + 1 + static_cast<int>(gen() % 3)) % 4;
        read.sequence.push_back("ACGT"[code]);
        read.levels.push_back(kLevels[code]);
        const int d = dwell(gen);
        for (int k = 0; k < d; ++k) {
            const auto t = static_cast<float>(read.signal.size());
            read.signal.push_back(shift + scale * (kLevels[code] + noise(gen)) + drift * t);
        }
        read.truth.push_back(read.signal.size());
    }
    for (int k = 0; k < 5; ++k) read.signal.push_back(shift);  // lead-out
    // Move inner boundaries by up to `jitter` samples, keeping every base non-empty.
    read.perturbed = read.truth;
    for (std::size_t b = 1; b < bases; ++b) {
        const int shift_by = static_cast<int>(gen() % (2 * jitter + 1)) - jitter;
        const auto moved = static_cast<std::int64_t>(read.truth[b]) + shift_by;
        if (moved > static_cast<std::int64_t>(read.perturbed[b - 1]) &&
            moved < static_cast<std::int64_t>(read.truth[b + 1]))
            read.perturbed[b] = static_cast<std::uint64_t>(moved);
    }
    return read;
}

double mean_error(const Map& map, const Map& truth) {
    double sum = 0;
    for (std::size_t i = 0; i < truth.size(); ++i)
        sum += std::fabs(static_cast<double>(map[i]) - static_cast<double>(truth[i]));
    return sum / static_cast<double>(truth.size());
}

TEST(RefineSignalMap, PerturbedMapsMoveBackToTheTruth) {
    const RefineSettings settings = read_preparation_refine_settings(42, 5, 2);
    for (unsigned seed = 1; seed <= 6; ++seed) {
        const Read read = make_read(seed, 150, 3);
        const auto result = refine_signal_map(settings, read.signal, read.perturbed, read.levels);
        ASSERT_TRUE(result.has_value()) << result.error();
        const Map& map = result->map;
        ASSERT_EQ(map.size(), read.truth.size());
        EXPECT_EQ(map.front(), read.perturbed.front());
        EXPECT_EQ(map.back(), read.perturbed.back());
        for (std::size_t i = 1; i < map.size(); ++i) EXPECT_LE(map[i - 1], map[i]);

        const double before = mean_error(read.perturbed, read.truth);
        const double after = mean_error(map, read.truth);
        EXPECT_GT(before, 1.0) << "seed " << seed;
        // The dwell penalty pulls short and long bases a little towards the median dwell, so
        // the refined map is much closer to the truth but not always on it (about 0.3 here).
        EXPECT_LT(after, 0.4 * before) << "seed " << seed;
        // Without the penalty the squared residuals alone decide: every boundary comes back.
        RefineSettings unpenalised = settings;
        unpenalised.dwell_penalty.reset();
        const auto exact = refine_signal_map(unpenalised, read.signal, read.perturbed, read.levels);
        ASSERT_TRUE(exact.has_value()) << exact.error();
        EXPECT_EQ(exact->map, read.truth) << "seed " << seed;
        // The rescale found the units of the levels: scale near the synthetic 11.
        EXPECT_NEAR(result->scale, 11.0f, 0.5f) << "seed " << seed;
    }
}

TEST(RefineSignalMap, WithoutRescaleRoundsOneAlignmentKeepsTheRoughParams) {
    const Read read = make_read(9, 80, 2);
    RefineSettings settings = read_preparation_refine_settings(42, 5, 0);
    const auto result = refine_signal_map(settings, read.signal, read.perturbed, read.levels);
    ASSERT_TRUE(result.has_value()) << result.error();
    const auto rough =
        rough_rescale(read.signal, read.perturbed, read.levels, *settings.rough_rescale_config);
    ASSERT_TRUE(rough.has_value());
    EXPECT_EQ(result->shift, rough->shift);
    EXPECT_EQ(result->scale, rough->scale);
    EXPECT_EQ(result->drift, 0.0f);
    EXPECT_LT(mean_error(result->map, read.truth), mean_error(read.perturbed, read.truth));

    // One round with a rescale after it does change the params.
    settings.scale_iters = 1;
    const auto rescaled = refine_signal_map(settings, read.signal, read.perturbed, read.levels);
    ASSERT_TRUE(rescaled.has_value());
    EXPECT_NE(rescaled->drift, 0.0f);
}

TEST(RefineSignalMap, ReadsTooShortToRescaleAreStillAligned) {
    // Eight bases: fewer than min_filtered, so every rescale fails and is ignored.
    const Read read = make_read(4, 8, 2);
    const RefineSettings settings = read_preparation_refine_settings(42, 5, 2);
    const auto result = refine_signal_map(settings, read.signal, read.perturbed, read.levels);
    ASSERT_TRUE(result.has_value()) << result.error();
    const auto rough =
        rough_rescale(read.signal, read.perturbed, read.levels, *settings.rough_rescale_config);
    ASSERT_TRUE(rough.has_value());
    EXPECT_EQ(result->shift, rough->shift);
    EXPECT_EQ(result->scale, rough->scale);
    EXPECT_EQ(result->drift, 0.0f);
    EXPECT_LE(mean_error(result->map, read.truth), mean_error(read.perturbed, read.truth));
}

TEST(RefineSignalMap, FailuresEndTheCallWithTheirMessage) {
    const Read read = make_read(5, 30, 2);
    auto shorter_levels = read.levels;
    shorter_levels.pop_back();
    const std::vector<float> no_levels;
    const Map one_base = {read.truth.front(), read.truth.back()};
    const Map outside = {0, 10, read.signal.size() + 4};
    const Map inverted = {20, 10, 5};
    struct Case {
        const char* name;
        Map map;
        std::vector<float> levels;
        std::uint64_t half_bandwidth;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"zero bandwidth", read.perturbed, read.levels, 0, "half_bandwidth must be > 0"},
        {"levels too short", read.perturbed, shorter_levels, 5, "map length 31 != seq_len + 1 (30)"},
        {"no levels", one_base, no_levels, 5, "empty data for quantile calculation"},
        {"map past the signal", outside, {0.5f, 0.7f}, 5,
         "map range does not lie inside the signal of " + std::to_string(read.signal.size()) +
             " samples"},
        {"inverted map", inverted, {0.5f, 0.7f}, 5,
         "map range does not lie inside the signal of " + std::to_string(read.signal.size()) +
             " samples"},
    };
    for (const auto& c : cases) {
        const auto settings = read_preparation_refine_settings(42, c.half_bandwidth, 2);
        const auto result = refine_signal_map(settings, read.signal, c.map, c.levels);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
    }
}

TEST(RefineSignalMap, ResultsDoNotDependOnTheNumberOfThreads) {
    std::vector<Read> reads;
    for (unsigned seed = 20; seed < 36; ++seed) reads.push_back(make_read(seed, 120, 3));
    const RefineSettings settings = read_preparation_refine_settings(42, 5, 2);
    auto run = [&](int threads) {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        return parallel_map<RefineResult>(reads.size(), [&](std::size_t i) {
            auto r = refine_signal_map(settings, reads[i].signal, reads[i].perturbed, reads[i].levels);
            return r ? *r : RefineResult{};
        });
    };
    const auto serial = run(1);
    for (const int threads : {2, 4}) {
        const auto parallel = run(threads);
        for (std::size_t i = 0; i < reads.size(); ++i) {
            ASSERT_FALSE(serial[i].map.empty());
            EXPECT_EQ(parallel[i].map, serial[i].map);
            EXPECT_EQ(parallel[i].shift, serial[i].shift);
            EXPECT_EQ(parallel[i].scale, serial[i].scale);
            EXPECT_EQ(parallel[i].drift, serial[i].drift);
        }
    }
}

// A workspace kept from read to read, as read preparation keeps it, changes nothing: reads of
// different lengths (so its buffers grow and are reused larger than needed), one that fails
// half-way, and a repeat of the first all give what a fresh workspace gives.
TEST(RefineSignalMap, AReusedWorkspaceGivesWhatAFreshOneGives) {
    const RefineSettings settings = read_preparation_refine_settings(42, 5, 2);
    std::vector<Read> reads;
    for (const std::size_t bases : {300u, 40u, 500u, 12u, 300u}) reads.push_back(make_read(50 + bases, bases, 3));
    reads[3].perturbed.back() = reads[3].signal.size() + 1;  // past the signal: fails
    RefineWorkspace kept;
    for (std::size_t i = 0; i < reads.size(); ++i) {
        const Read& r = reads[i];
        const auto fresh = refine_signal_map(settings, r.signal, r.perturbed, r.levels);
        const auto reused = refine_signal_map(settings, r.signal, r.perturbed, r.levels, kept);
        ASSERT_EQ(fresh.has_value(), reused.has_value()) << "read " << i;
        ASSERT_EQ(fresh.has_value(), i != 3) << "read " << i;
        if (!fresh) continue;
        EXPECT_EQ(reused->map, fresh->map) << "read " << i;
        EXPECT_EQ(reused->shift, fresh->shift);
        EXPECT_EQ(reused->scale, fresh->scale);
        EXPECT_EQ(reused->drift, fresh->drift);
    }
}

// Arbitrary maps that pass read preparation's checks (non-negative, last inside the signal,
// first before last) but are otherwise garbage, with NaN samples and levels: refinement either
// fails with a message or returns a map of the same length, ascending from the first entry to
// the last. Run under the sanitizers this also shows that nothing is read out of bounds.
TEST(RefineSignalMap, ArbitraryMapsAndValuesNeverBreakIt) {
    std::mt19937 gen(77);
    int refined = 0;
    for (int trial = 0; trial < 400; ++trial) {
        const std::size_t samples = 1 + gen() % 300;
        const std::size_t bases = 1 + gen() % 40;
        std::vector<float> signal(samples);
        for (auto& v : signal) v = static_cast<float>(gen() % 1000) / 100.0f;
        if (trial % 7 == 0) signal[gen() % samples] = std::nanf("");
        std::vector<float> levels(bases);
        for (auto& v : levels) v = static_cast<float>(gen() % 400) / 100.0f - 2.0f;
        if (trial % 11 == 0) levels[gen() % bases] = std::nanf("");
        Map map(bases + 1);
        for (auto& v : map) {
            const unsigned pick = gen() % 10;
            v = pick == 0 ? (std::uint64_t{1} << 62) + gen() : gen() % (samples + 1);
        }
        map.front() = gen() % samples;
        map.back() = map.front() + 1 + gen() % (samples - map.front());
        if (trial % 2 == 0) std::sort(map.begin(), map.end() - 1, [&](auto a, auto b) {
                                return std::min<std::uint64_t>(a, samples) < std::min<std::uint64_t>(b, samples);
                            });
        if (map.front() >= map.back()) continue;
        const auto settings = read_preparation_refine_settings(42, 1 + gen() % 6, gen() % 3);
        const auto result = refine_signal_map(settings, signal, map, levels);
        if (!result) {
            EXPECT_FALSE(result.error().empty());
            continue;
        }
        ++refined;
        ASSERT_EQ(result->map.size(), map.size());
        EXPECT_EQ(result->map.front(), map.front());
        EXPECT_EQ(result->map.back(), map.back());
        for (std::size_t i = 1; i < result->map.size(); ++i)
            EXPECT_LE(result->map[i - 1], result->map[i]) << "trial " << trial;
    }
    EXPECT_GT(refined, 20);  // the success path is exercised, not only the failures
}

// Read preparation with refinement: a move table off by a few samples per base comes back
// closer to the true starts; with an unusable bandwidth the unrefined map stays.
TEST(ReadPreparation, RefinementReplacesTheMoveTableMap) {
    const Read read = make_read(12, 150, 3);
    std::vector<std::int16_t> raw(read.signal.begin(), read.signal.end());
    // The move table marks the perturbed starts relative to the first base (stride 1).
    const std::uint64_t lead = read.truth.front();
    std::vector<std::uint8_t> moves(read.signal.size() - lead, 0);
    for (std::size_t b = 0; b + 1 < read.perturbed.size(); ++b) moves[read.perturbed[b] - lead] = 1;

    auto table = std::make_shared<KmerLevelTable>();
    for (int c = 0; c < 4; ++c) table->insert_or_assign(std::string(1, "ACGT"[c]), kLevels[c]);
    ReadPrepOptions options;
    options.kmer_table = table;
    options.kmer_len = 1;
    options.kmer_center_idx = 0;
    options.reverse_signal = false;
    options.refine = RefineOptions{42, 5, 2};

    RawReadInput input;
    input.signal = raw;
    input.move_table = moves;
    input.trim_offset = static_cast<std::int64_t>(lead);
    input.num_samples = read.perturbed.back();
    input.stride = 1;
    const SignalAnchor anchor = BasecallAnchor{read.sequence};

    Map truth_rel, perturbed_rel;
    for (auto x : read.truth) truth_rel.push_back(x - lead);
    for (auto x : read.perturbed) perturbed_rel.push_back(x - lead);

    const auto refined = process_read(input, anchor, options);
    ASSERT_TRUE(refined.has_value());
    const Map got(refined->seq_to_sig_map.begin(), refined->seq_to_sig_map.end());
    ASSERT_EQ(got.size(), truth_rel.size());
    EXPECT_LT(mean_error(got, truth_rel), 0.4 * mean_error(perturbed_rel, truth_rel));

    options.refine = RefineOptions{42, 0, 2};  // every refinement fails: the map stays
    const auto unrefined = process_read(input, anchor, options);
    ASSERT_TRUE(unrefined.has_value());
    EXPECT_EQ(Map(unrefined->seq_to_sig_map.begin(), unrefined->seq_to_sig_map.end()),
              perturbed_rel);
}

}  // namespace
}  // namespace orvalune::signal
