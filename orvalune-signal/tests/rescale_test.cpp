// Rescaling estimators: quantiles against NumPy, line fits judged by what the new
// normalisation does to the data, Theil-Sen against a sort-based brute force on the same
// seeded sample, and the rescale from an alignment on synthetic reads with known parameters.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "orvalune/signal/resquiggle/rescale.hpp"
#include "orvalune/signal/resquiggle/rng.hpp"

namespace orvalune::signal {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---- calculate_quantiles -------------------------------------------------------------------

TEST(CalculateQuantiles, SmallCasesAndMessages) {
    struct Case {
        std::vector<float> data, quantiles, expected;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{4, 1, 3, 2}, {0.5f}, {2.5f}, ""},
        {{4, 1, 3, 2}, {0.0f, 1.0f}, {1.0f, 4.0f}, ""},
        {{4, 1, 3, 2}, {0.25f}, {1.75f}, ""},
        {{7}, {0.0f, 0.3f, 1.0f}, {7, 7, 7}, ""},
        {{-0.0f, 0.0f, -1.0f}, {0.0f, 1.0f}, {-1.0f, 0.0f}, ""},
        {{}, {0.5f}, {}, "empty data for quantile calculation"},
        {{1, 2}, {}, {}, "empty quantiles vector"},
        {{1, 2}, {0.5f, 1.5f}, {}, "invalid quantile value: 1.5"},
        {{1, 2}, {-0.25f}, {}, "invalid quantile value: -0.25"},
        {{1, 2}, {kNaN}, {}, "invalid quantile value: nan"},
    };
    for (const auto& c : cases) {
        // Each case with a non-empty error string must fail with exactly that message; the others
        // must succeed with one value per requested quantile.
        const auto got = calculate_quantiles(c.data, c.quantiles);
        if (!c.error.empty()) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.error);
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error();
        ASSERT_EQ(got->size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_FLOAT_EQ((*got)[i], c.expected[i]);
            // EXPECT_FLOAT_EQ treats -0.0 and +0.0 as equal, so the sign bit is compared on its
            // own; this is what pins the q = 1 result of {-0.0, 0.0, -1.0} to a positive zero.
            EXPECT_EQ(std::signbit((*got)[i]), std::signbit(c.expected[i]));
        }
    }
}

// Runs NumPy's default quantile on each data set (one interpreter start for all of them).
std::vector<std::vector<double>> numpy_quantiles(const std::vector<std::vector<float>>& sets,
                                                 const std::vector<float>& quantiles) {
    // The file name carries the process id so that test processes running at the same time do not
    // overwrite each other's input; line one holds the quantiles and each later line holds one
    // data set.
    const auto dir = std::filesystem::temp_directory_path();
    const auto in = dir / ("rescale_quantiles_" + std::to_string(::getpid()) + ".txt");
    {
        std::ofstream f(in);
        // Nine significant digits are enough for every float to read back as the same float32
        // value on the Python side.
        f.precision(9);
        for (float q : quantiles) f << q << ' ';
        f << '\n';
        for (const auto& data : sets) {
            for (float v : data) f << v << ' ';
            f << '\n';
        }
    }
    // The one-line script splits the file on newlines, parses every value as float32, and prints
    // np.quantile for each non-empty line with repr(float(...)), giving full precision; the
    // trailing newline leaves an empty last element, which `if r` drops.
    const std::string cmd = std::string(NERIT_PYTHON) +
                            " -c \"import numpy as np,sys;l=open(sys.argv[1]).read().split('\\n');"
                            "q=np.array(l[0].split(),dtype=np.float32);"
                            "[print(' '.join(repr(float(v)) for v in np.quantile("
                            "np.array(r.split(),dtype=np.float32),q))) for r in l[1:] if r]\" " +
                            in.string();
    // If popen fails or the script errors, fewer rows (or none) come back, and the caller's size
    // check reports that the oracle did not run.
    std::vector<std::vector<double>> out;
    if (FILE* pipe = ::popen(cmd.c_str(), "r")) {
        char buf[1 << 14];
        // Each fgets call is read as one output row, so a printed row has to fit in the 16 KiB
        // buffer; a row holds one value per quantile, not one per data point.
        while (std::fgets(buf, sizeof buf, pipe)) {
            std::istringstream is(buf);
            out.emplace_back();
            for (double v; is >> v;) out.back().push_back(v);
        }
        ::pclose(pipe);
    }
    // The input file is deleted only after the pipe is closed, because the script reads it while
    // running.
    std::filesystem::remove(in);
    return out;
}

// Seed 5 and a normal(3, 2) source make the data repeatable; sizes 2, 3, 20, 101 and 1000 mix even
// and odd counts and very small sets, where the interpolation positions fall close to the ends.
TEST(CalculateQuantiles, AgreesWithNumpyOnRandomData) {
    std::mt19937 gen(5);
    std::normal_distribution<float> normal(3.0f, 2.0f);
    const auto quantiles = default_rescale_quantiles();
    std::vector<std::vector<float>> sets;
    for (const std::size_t n : {2u, 3u, 20u, 101u, 1000u}) {
        sets.emplace_back(n);
        for (auto& v : sets.back()) v = normal(gen);
    }
    const auto expected = numpy_quantiles(sets, quantiles);
    ASSERT_EQ(expected.size(), sets.size()) << "numpy oracle did not run";
    for (std::size_t s = 0; s < sets.size(); ++s) {
        const auto got = calculate_quantiles(sets[s], quantiles);
        ASSERT_TRUE(got.has_value());
        // Checks that the script printed one value per quantile for this set before the values are
        // compared.
        ASSERT_EQ(expected[s].size(), quantiles.size());
        // The tolerance is relative, 1e-4 times (1 + |expected|), because the two sides compute in
        // different precisions; for an expected 7.0 the allowed gap is 8e-4.
        for (std::size_t i = 0; i < quantiles.size(); ++i)
            EXPECT_NEAR((*got)[i], expected[s][i], 1e-4 * (1 + std::fabs(expected[s][i])))
                << "n=" << sets[s].size() << " q=" << quantiles[i];
    }
}

// ---- least_squares and theil_sen -----------------------------------------------------------

// The update's contract: with the new pair, (raw - shift') / scale' reproduces y wherever
// y = a + b * (raw - shift) / scale.
void expect_update_maps_raw_onto_y(const ShiftScale& fit, const std::vector<float>& raw,
                                   const std::vector<float>& y) {
    // Solving the contract gives scale' = scale / b and shift' = shift - a * scale / b; the check
    // allows 1e-3 times (1 + |y|).
    for (std::size_t i = 0; i < raw.size(); ++i)
        EXPECT_NEAR((raw[i] - fit.shift) / fit.scale, y[i], 1e-3f * (1 + std::fabs(y[i])));
}

// For each case, raw is built from known shift and scale values, x is its current normalisation,
// and y is an exact line in x; both fitters must return the composed pair.
TEST(LineFits, ExactLinesGiveTheComposedUpdate) {
    struct Case {
        float shift, scale, a, b;
    };
    const std::vector<Case> cases = {{0, 1, 1, 2}, {3, 2, -0.5f, 0.7f}, {-10, 0.25f, 4, 12}};
    for (const auto& c : cases) {
        std::vector<float> raw, x, y;
        for (int i = 0; i < 40; ++i) {
            // With i from 0 to 39, x covers -4 to 10.43 in steps of 0.37, so the points are
            // distinct and the slope is fully determined.
            raw.push_back(c.shift + c.scale * (0.37f * i - 4.0f));
            x.push_back((raw.back() - c.shift) / c.scale);
            y.push_back(c.a + c.b * x.back());
        }
        const auto ls = least_squares(x, y, c.shift, c.scale);
        const auto ts = theil_sen(x, y, 0, std::nullopt, c.shift, c.scale);
        ASSERT_TRUE(ls.has_value() && ts.has_value());
        expect_update_maps_raw_onto_y(*ls, raw, y);
        expect_update_maps_raw_onto_y(*ts, raw, y);
    }
    // The worked example: y = 2x + 1 from the identity.
    const std::vector<float> x = {0, 1, 2, 3}, y = {1, 3, 5, 7};
    // With shift 0, scale 1, a = 1 and b = 2, the composed update is scale' = 1 / 2 = 0.5 and
    // shift' = 0 - 1 * 1 / 2 = -0.5.
    const auto ls = least_squares(x, y, 0, 1);
    ASSERT_TRUE(ls.has_value());
    EXPECT_FLOAT_EQ(ls->shift, -0.5f);
    EXPECT_FLOAT_EQ(ls->scale, 0.5f);
}

// A near-zero positive slope (0.005), a negative slope and a zero slope must all return the
// incoming shift 1.5 and scale 3.0 unchanged, which is why the checks use exact equality.
TEST(LineFits, UnusableSlopesAndBadInputs) {
    const std::vector<float> x = {0, 1, 2, 3, 4};
    for (const float slope : {0.005f, -1.0f, 0.0f}) {
        std::vector<float> y;
        for (float v : x) y.push_back(2 + slope * v);
        const auto ls = least_squares(x, y, 1.5f, 3.0f);
        const auto ts = theil_sen(x, y, 0, 42, 1.5f, 3.0f);
        ASSERT_TRUE(ls.has_value() && ts.has_value());
        EXPECT_EQ(ls->shift, 1.5f);
        EXPECT_EQ(ls->scale, 3.0f);
        EXPECT_EQ(ts->shift, 1.5f);
        EXPECT_EQ(ts->scale, 3.0f);
    }
    // Empty input to least_squares is not an error: it also gives back the incoming scale.
    const auto empty = least_squares({}, {}, 1.5f, 3.0f);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->scale, 3.0f);

    const std::vector<float> three = {1, 2, 3};
    // The length-mismatch message gives the x length first and then the y length.
    EXPECT_EQ(least_squares(x, three, 0, 1).error(), "least_squares: length mismatch 5 vs 3");
    EXPECT_EQ(theil_sen(x, three, 0, 42, 0, 1).error(), "theil_sen: length mismatch 5 vs 3");
    const std::vector<float> same_x = {2, 2, 2};
    // With every x equal, no pair has a finite slope, and theil_sen reports the same message as it
    // does for empty input.
    EXPECT_EQ(theil_sen(same_x, three, 0, 42, 0, 1).error(), "theil_sen: all slopes are zero");
    EXPECT_EQ(theil_sen({}, {}, 0, 42, 0, 1).error(), "theil_sen: all slopes are zero");
}

// Brute-force Theil-Sen on a given point list: all pair slopes, medians by a full sort.
float sorted_median(std::vector<float> v) {
    // Takes its argument by value, so sorting leaves the caller's vector unchanged; for even sizes
    // it averages the two middle values, e.g. {1, 3, 5, 7} gives k = 2 and (3 + 5) / 2 = 4; the
    // input must not be empty.
    std::sort(v.begin(), v.end());
    const std::size_t k = v.size() / 2;
    return v.size() % 2 ? v[k] : (v[k - 1] + v[k]) * 0.5f;
}

// 700 points on y = 0.4 + 1.7x with small noise; 140 of them, every fifth, are lifted by 25. The
// reference subsamples 200 indices using the same sampler and seed that the call under test
// receives.
TEST(TheilSen, SeededSubsampleMatchesBruteForceAndIsDeterministic) {
    std::mt19937 gen(11);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::uniform_real_distribution<float> spread(-3.0f, 3.0f);
    const std::size_t n = 700, max_points = 200;
    std::vector<float> x(n), y(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = spread(gen);
        y[i] = 0.4f + 1.7f * x[i] + noise(gen);
        if (i % 5 == 0) y[i] += 25.0f;  // gross outliers on a fifth of the points
    }

    auto rng = ChaCha12Rng::from_seed(99);
    const auto picked = reservoir_sample(n, max_points, rng);
    std::vector<float> slopes;
    // Only pairs a < b are used, and pairs with equal x are skipped so that the division is never
    // by zero.
    for (std::size_t a = 0; a < picked.size(); ++a)
        for (std::size_t b = a + 1; b < picked.size(); ++b)
            if (x[picked[b]] != x[picked[a]])
                slopes.push_back((y[picked[b]] - y[picked[a]]) / (x[picked[b]] - x[picked[a]]));
    const float slope = sorted_median(slopes);
    std::vector<float> intercepts(n);
    // The intercept is the median over all 700 points, not just the 200 sampled ones.
    for (std::size_t i = 0; i < n; ++i) intercepts[i] = y[i] - slope * x[i];
    const float intercept = sorted_median(intercepts);

    // Two calls with the same seed must give bit-identical results; from shift 0 and scale 1, the
    // contract turns slope b and intercept a into scale 1/b and shift -a/b.
    const auto first = theil_sen(x, y, max_points, 99, 0.0f, 1.0f);
    const auto second = theil_sen(x, y, max_points, 99, 0.0f, 1.0f);
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(first->shift, second->shift);
    EXPECT_EQ(first->scale, second->scale);
    EXPECT_FLOAT_EQ(first->scale, 1.0f / slope);
    EXPECT_FLOAT_EQ(first->shift, -(intercept / slope));
    // Robust despite the outliers: close to the true line.
    EXPECT_NEAR(1.0f / first->scale, 1.7f, 0.02f);

    // Another seed draws another sample (almost surely a different estimate).
    const auto other = theil_sen(x, y, max_points, 100, 0.0f, 1.0f);
    ASSERT_TRUE(other.has_value());
    // Seed 100 draws a different subsample, so the median slope is expected to differ.
    EXPECT_NE(other->scale, first->scale);
}

// ---- rough_rescale -------------------------------------------------------------------------

// A read whose signal is shift + scale * level on every sample of each base.
struct SyntheticRead {
    std::vector<float> signal;
    // Holds bases + 1 sample offsets: base b owns the samples [map[b], map[b + 1]), and the first
    // entry is 0.
    std::vector<std::uint64_t> map;
    std::vector<float> levels;
};

// Each base is given a standard-normal level and 3 to 12 samples of shift + scale * level + drift
// * t, where t is the index of the sample in the whole read; the seed makes every read repeatable.
SyntheticRead make_read(std::size_t bases, float shift, float scale, float drift,
                        unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> dwell(3, 12);
    std::normal_distribution<float> level(0.0f, 1.0f);
    SyntheticRead read;
    read.map.push_back(0);
    for (std::size_t b = 0; b < bases; ++b) {
        read.levels.push_back(level(gen));
        const int d = dwell(gen);
        for (int k = 0; k < d; ++k) {
            const auto t = static_cast<float>(read.signal.size());
            read.signal.push_back(shift + scale * read.levels.back() + drift * t);
        }
        read.map.push_back(read.signal.size());
    }
    return read;
}

// With 60 bases, shift 80 and scale 12, the damaged bases 0, 5, 9, 50 and 59 all fall in the first
// ten (0 to 9) or the last ten (50 to 59).
TEST(RoughRescale, RecoversShiftAndScaleAndIgnoresTrimmedBases) {
    auto read = make_read(60, 80.0f, 12.0f, 0.0f, 3);
    // Wreck the ten bases at each end: the trim must keep them out of the estimate.
    for (std::size_t b : {0u, 5u, 9u, 50u, 59u})
        for (auto t = read.map[b]; t < read.map[b + 1]; ++t) read.signal[t] = 1e4f;
    const auto fit = rough_rescale(read.signal, read.map, read.levels, RoughRescaleConfig{});
    ASSERT_TRUE(fit.has_value()) << fit.error();
    EXPECT_NEAR(fit->shift, 80.0f, 0.05f);
    EXPECT_NEAR(fit->scale, 12.0f, 0.01f);
}

TEST(RoughRescale, ShortReadsAreNotTrimmedAndEmptyObservationsFail) {
    // 20 bases: trimming 10 at each end would leave nothing, so none are trimmed.
    const auto read = make_read(20, -5.0f, 2.0f, 0.0f, 4);
    const auto fit = rough_rescale(read.signal, read.map, read.levels, RoughRescaleConfig{});
    ASSERT_TRUE(fit.has_value()) << fit.error();
    EXPECT_NEAR(fit->shift, -5.0f, 1e-3f);
    EXPECT_NEAR(fit->scale, 2.0f, 1e-3f);

    // Every midpoint beyond the signal: nothing observed.
    const std::vector<float> signal = {1, 2, 3};
    const std::vector<std::uint64_t> map = {10, 20, 30};
    const std::vector<float> levels = {0.5f, 0.7f};
    EXPECT_EQ(rough_rescale(signal, map, levels, RoughRescaleConfig{}).error(),
              "empty data for quantile calculation");
}

// ---- rescale_to_levels ---------------------------------------------------------------------

TEST(RescaleToLevels, MessagesInOrder) {
    const RescaleConfig config;
    struct Case {
        std::size_t bases;
        std::size_t levels;
        std::string error;
    };
    // Each case trips only the check named in its message, and the checks are listed in the order
    // they run: the level count (29 against 30 bases) is checked first, even though 30 bases would
    // pass the later checks. The last case shows the truncation removing 10 bases from each end:
    // 25 - 10 - 10 = 5, which is below min_filtered 10.
    const std::vector<Case> cases = {
        {30, 29, "rescale: levels length 29 != map_len - 1 (30)"},
        {5, 5, "rescale: too few bases (5) for min_filtered (10)"},
        {15, 15, "rescale: too few bases (15) for truncation (10)"},
        {25, 25, "rescale: too few bases after truncation (5) for min_filtered (10)"},
    };
    for (const auto& c : cases) {
        auto read = make_read(c.bases, 0.0f, 1.0f, 0.0f, 8);
        // Resizing the levels is what makes the 30-base case fail the length check; for the other
        // cases it leaves the length unchanged.
        read.levels.resize(c.levels);
        const auto got = rescale_to_levels(read.signal, read.map, read.levels, {}, config);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.error);
    }
    // Flat levels carry no scale information: every base is filtered out.
    auto read = make_read(60, 0.0f, 1.0f, 0.0f, 8);
    // Every base gets the same level, 0.3.
    std::fill(read.levels.begin(), read.levels.end(), 0.3f);
    EXPECT_EQ(rescale_to_levels(read.signal, read.map, read.levels, {}, config).error(),
              "rescale: too few bases passed filtering (0) for min_filtered (10)");
}

TEST(RescaleToLevels, RecoveredParamsNormaliseTheReadOntoItsLevels) {
    struct Case {
        float shift, scale, drift;
        RescaleParams start;
    };
    const std::vector<Case> cases = {
        {0.5f, 1.0f, 2e-4f, {}},                // drift only
        {3.0f, 2.0f, 0.0f, {}},                 // shift and scale
        {3.0f, 2.0f, 1e-4f, {2.5f, 1.8f, 0}},   // all three, from a rough start
    };
    for (const auto& c : cases) {
        const auto read = make_read(400, c.shift, c.scale, c.drift, 21);
        // Two rounds, as refinement runs them: the first removes most of the misfit, the
        // second the drift the first confused with it.
        auto got = rescale_to_levels(read.signal, read.map, read.levels, c.start, {});
        ASSERT_TRUE(got.has_value()) << got.error();
        got = rescale_to_levels(read.signal, read.map, read.levels, *got, {});
        ASSERT_TRUE(got.has_value()) << got.error();
        double worst = 0;
        // The ten bases at each end are skipped, as the truncation skips them, and only the first
        // sample of each base is checked.
        for (std::size_t b = 10; b + 10 < read.levels.size(); ++b) {
            const auto t = read.map[b];
            // make_read produces shift + scale * level + drift * t, so removing shift and drift *
            // t in signal units and then dividing by scale should give back the level; the largest
            // absolute miss must stay under 0.02.
            const float normalised = ((read.signal[t] - got->shift) - got->drift * t) / got->scale;
            worst = std::max(worst, std::fabs(double(normalised) - read.levels[b]));
        }
        EXPECT_LT(worst, 0.02) << "shift " << c.shift << " scale " << c.scale << " drift " << c.drift;
    }
}

}  // namespace
}  // namespace orvalune::signal
