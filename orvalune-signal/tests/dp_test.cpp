// Bands and the banded aligner. The aligner is checked against a plain, unbanded brute-force
// segmentation with the same costs: whenever the brute-force optimum lies inside the band, the
// banded alignment must find the same boundaries.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "orvalune/signal/resquiggle/bands.hpp"
#include "orvalune/signal/resquiggle/dp.hpp"

namespace orvalune::signal {
namespace {

using Map = std::vector<std::uint64_t>;
constexpr float kInf = std::numeric_limits<float>::infinity();

// ---- bands ---------------------------------------------------------------------------------

TEST(Bands, WorkedExample) {
    const Map map = {0, 2, 4, 6};
    const auto signal_band = signal_band_from_map(map, 6, 1);
    ASSERT_TRUE(signal_band.has_value()) << signal_band.error();
    EXPECT_EQ(signal_band->orientation, BandOrientation::Signal);
    EXPECT_EQ(signal_band->start, (Map{0, 0, 0, 0, 1, 1}));
    EXPECT_EQ(signal_band->end, (Map{2, 2, 3, 3, 3, 3}));

    const auto sequence_band = sequence_band_from_signal_band(*signal_band, 3, 6, 2);
    ASSERT_TRUE(sequence_band.has_value()) << sequence_band.error();
    EXPECT_EQ(sequence_band->orientation, BandOrientation::Sequence);
    EXPECT_EQ(sequence_band->start, (Map{0, 1, 2}));
    EXPECT_EQ(sequence_band->end, (Map{4, 5, 6}));
    EXPECT_EQ(band_row_offsets(*sequence_band), (Map{0, 4, 8, 12}));
}

TEST(Bands, Messages) {
    struct Case {
        Map map;
        std::uint64_t samples, half_bandwidth;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{0, 2, 4, 6}, 6, 0, "half_bandwidth must be > 0"},
        {{0, 0, 0, 1}, 1, 1, "signal band start[0] != 0"},
        {{0, 1, 1, 1}, 1, 1, "signal band end[last] != seq_len"},
        {{0, 0, 1}, 1, 1, "sequence band has zero-length region at index 0"},
    };
    for (const auto& c : cases) {
        const auto signal_band = signal_band_from_map(c.map, c.samples, c.half_bandwidth);
        std::string error = signal_band ? "" : signal_band.error();
        if (signal_band) {
            const auto seq = sequence_band_from_signal_band(*signal_band, c.map.size() - 1,
                                                            c.samples, 2);
            if (!seq) error = seq.error();
        }
        EXPECT_EQ(error, c.error);
    }
}

// Bands of valid monotone maps: every base keeps a non-empty row, rows move forward and
// overlap, and the row of each base contains the samples the map gave it.
TEST(Bands, SequenceBandsContainTheMapAndChainTheRows) {
    std::mt19937 gen(17);
    for (int trial = 0; trial < 300; ++trial) {
        const std::size_t n = 1 + gen() % 30;
        Map map = {0};
        for (std::size_t b = 0; b < n; ++b) map.push_back(map.back() + 1 + gen() % 9);
        const std::uint64_t samples = map.back();
        const std::uint64_t h = 1 + gen() % 6;
        const auto signal_band = signal_band_from_map(map, samples, h);
        ASSERT_TRUE(signal_band.has_value()) << signal_band.error();
        const auto band = sequence_band_from_signal_band(*signal_band, n, samples, 2);
        ASSERT_TRUE(band.has_value()) << band.error();
        for (std::size_t b = 0; b < n; ++b) {
            EXPECT_LE(band->start[b], map[b]);
            EXPECT_GE(band->end[b], map[b + 1]);
            if (b > 0) {
                EXPECT_LT(band->start[b - 1], band->start[b]);
                EXPECT_LE(band->start[b], band->end[b - 1]);
            }
        }
    }
}

// The one-step band against the two steps it replaces, on ordered maps (with bases that own no
// sample, bandwidths beyond the read, reads of one base) and on maps that are not ordered.
TEST(Bands, OneStepSequenceBandMatchesTheTwoSteps) {
    std::mt19937 gen(29);
    int ordered = 0;
    for (int trial = 0; trial < 4000; ++trial) {
        const std::size_t n = gen() % 25;
        Map map = {0};
        for (std::size_t b = 0; b < n; ++b) map.push_back(map.back() + (gen() % 4 == 0 ? 0 : 1 + gen() % 6));
        std::uint64_t samples = map.back();
        if (trial % 5 == 0 && n > 1) {  // out of order, or not ending on the last sample
            if (gen() % 2) std::swap(map[1 + gen() % (n - 1)], map[1 + gen() % (n - 1)]);
            else samples += 1 + gen() % 3;
        }
        const std::uint64_t h = gen() % 8, step = 1 + gen() % 3;
        std::string want_error;
        Band want;
        if (auto signal_band = signal_band_from_map(map, samples, h)) {
            auto band = sequence_band_from_signal_band(*signal_band, n, samples, step);
            if (band) want = *band; else want_error = band.error();
        } else {
            want_error = signal_band.error();
        }
        const auto got = sequence_band_from_map(map, samples, h, step);
        SCOPED_TRACE(::testing::Message() << "trial " << trial << " n " << n << " h " << h);
        if (!want_error.empty()) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), want_error);
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(got->start, want.start);
        EXPECT_EQ(got->end, want.end);
        EXPECT_EQ(got->orientation, BandOrientation::Sequence);
        ordered += std::is_sorted(map.begin(), map.end()) && samples == map.back();
    }
    EXPECT_GT(ordered, 1000);  // the fast path was taken, and succeeded, many times
}

// ---- brute-force reference ------------------------------------------------------------------

// The dwell cost the penalised aligner charges a base of d samples: the table for d up to the
// longest priced dwell, nothing beyond it.
struct DwellCost {
    std::optional<DwellPenalty> penalty;
    double operator()(std::size_t d) const {
        if (!penalty) return 0.0;
        const double t = penalty->target_dwell, w = penalty->weight;
        const std::size_t longest =
            std::clamp<std::size_t>(static_cast<std::size_t>(std::ceil(t)), 4, 256);
        if (d > longest) return 0.0;
        const double i = static_cast<double>(d - 1);
        return t > i ? w * (t - i) * (t - i) : w * std::log(i / t + 1.0);
    }
};

struct Optimum {
    Map boundaries;
    double cost;
};

// Minimum-cost segmentation of all samples into n contiguous, non-empty bases, in order,
// over every possible segmentation (no band). O(n * N^2).
Optimum brute_force(const std::vector<float>& y, const std::vector<float>& levels,
                    const DwellCost& dwell_cost) {
    const std::size_t n = levels.size(), big_n = y.size();
    std::vector<std::vector<double>> best(n, std::vector<double>(big_n, 1e300));
    std::vector<std::vector<std::size_t>> from(n, std::vector<std::size_t>(big_n, 0));
    for (std::size_t b = 0; b < n; ++b) {
        for (std::size_t end = b; end < big_n; ++end) {
            double residual = 0.0;
            // Base b covers [s, end]; base b - 1 ends at s - 1.
            for (std::size_t s = end + 1; s-- > b;) {
                const double r = double(y[s]) - double(levels[b]);
                residual += r * r;
                const double before = b == 0 ? (s == 0 ? 0.0 : 1e300) : best[b - 1][s - 1];
                const double total = before + residual + dwell_cost(end - s + 1);
                if (total < best[b][end]) {
                    best[b][end] = total;
                    from[b][end] = s;
                }
            }
        }
    }
    Optimum opt{Map(n + 1, 0), best[n - 1][big_n - 1]};
    opt.boundaries[n] = big_n;
    for (std::size_t b = n; b-- > 1;) opt.boundaries[b] = from[b][opt.boundaries[b + 1] - 1];
    return opt;
}

// Each base of a segmentation lies inside its band row.
bool inside(const Map& boundaries, const Band& band) {
    for (std::size_t b = 0; b + 1 < boundaries.size(); ++b)
        if (boundaries[b] < band.start[b] || boundaries[b + 1] > band.end[b]) return false;
    return true;
}

Band full_band(std::size_t n, std::size_t samples) {
    Band band;
    for (std::size_t b = 0; b < n; ++b) {
        band.start.push_back(b);
        band.end.push_back(samples - (n - 1 - b));
    }
    return band;
}

// A read with random levels, random dwells and Gaussian noise.
struct Read {
    std::vector<float> y, levels;
    Map truth;
};

Read make_read(std::mt19937& gen, std::size_t n, int min_dwell, int max_dwell, float noise) {
    std::uniform_int_distribution<int> dwell(min_dwell, max_dwell);
    std::uniform_real_distribution<float> level(-2.0f, 2.0f);
    std::normal_distribution<float> jitter(0.0f, noise);
    Read read;
    read.truth.push_back(0);
    for (std::size_t b = 0; b < n; ++b) {
        read.levels.push_back(level(gen));
        const int d = dwell(gen);
        for (int k = 0; k < d; ++k) read.y.push_back(read.levels.back() + jitter(gen));
        read.truth.push_back(read.y.size());
    }
    return read;
}

void expect_matches_brute_force(const Read& read, const Band& band,
                                std::optional<DwellPenalty> penalty, const Optimum& opt) {
    const auto got = align_stretch(read.y, read.levels, band, penalty);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->boundaries, opt.boundaries);
    EXPECT_NEAR(got->score, opt.cost, 1e-4 * (1.0 + opt.cost));
}

TEST(AlignStretch, FullBandMatchesBruteForceWithAndWithoutDwellPenalty) {
    std::mt19937 gen(23);
    const std::vector<std::optional<DwellPenalty>> penalties = {
        std::nullopt, DwellPenalty{3.0f, 0.5f}, DwellPenalty{6.5f, 0.5f}, DwellPenalty{2.0f, 2.0f}};
    for (int trial = 0; trial < 40; ++trial) {
        const std::size_t n = 2 + gen() % 7;
        const Read read = make_read(gen, n, 1, 9, 0.4f);
        const Band band = full_band(n, read.y.size());
        for (const auto& penalty : penalties) {
            SCOPED_TRACE(::testing::Message() << "trial " << trial << " penalty "
                                              << (penalty ? penalty->target_dwell : -1.0f));
            expect_matches_brute_force(read, band, penalty, brute_force(read.y, read.levels, {penalty}));
        }
    }
}

// Long reads accumulate path costs far above the 100.0 entry fallback; cells reached by a real
// path must keep their scores, or the alignment drifts away from the optimum.
TEST(AlignStretch, PathCostsFarAbove100StillReachTheOptimum) {
    std::mt19937 gen(31);
    const Read read = make_read(gen, 60, 3, 10, 1.0f);
    const DwellPenalty penalty{6.0f, 0.5f};
    const Optimum opt = brute_force(read.y, read.levels, {penalty});
    ASSERT_GT(opt.cost, 300.0);
    expect_matches_brute_force(read, full_band(60, read.y.size()), penalty, opt);

    // The same inside the band built around the true map, as refinement runs it.
    const auto signal_band = signal_band_from_map(read.truth, read.y.size(), 5);
    ASSERT_TRUE(signal_band.has_value());
    const auto band = sequence_band_from_signal_band(*signal_band, 60, read.y.size(), 2);
    ASSERT_TRUE(band.has_value());
    ASSERT_TRUE(inside(opt.boundaries, *band));
    expect_matches_brute_force(read, *band, penalty, opt);
}

TEST(AlignStretch, NarrowBandsMatchBruteForceWheneverTheOptimumIsInside) {
    std::mt19937 gen(41);
    int compared = 0;
    for (int trial = 0; trial < 120; ++trial) {
        const std::size_t n = 3 + gen() % 10;
        const Read read = make_read(gen, n, 2, 10, 0.3f);
        // Perturb the prior map by a couple of samples per boundary, keeping it increasing.
        Map prior = read.truth;
        for (std::size_t b = 1; b < n; ++b) {
            const int shift = static_cast<int>(gen() % 5) - 2;
            const auto moved = static_cast<std::int64_t>(prior[b]) + shift;
            if (moved > static_cast<std::int64_t>(prior[b - 1]) &&
                moved < static_cast<std::int64_t>(prior[b + 1]))
                prior[b] = static_cast<std::uint64_t>(moved);
        }
        const std::uint64_t h = 1 + gen() % 3;
        const auto signal_band = signal_band_from_map(prior, read.y.size(), h);
        ASSERT_TRUE(signal_band.has_value());
        const auto band = sequence_band_from_signal_band(*signal_band, n, read.y.size(), 2);
        if (!band) continue;  // very short reads can leave a base no room
        for (const auto& penalty : {std::optional<DwellPenalty>{}, std::optional(DwellPenalty{5.0f, 0.5f})}) {
            const Optimum opt = brute_force(read.y, read.levels, {penalty});
            if (!inside(opt.boundaries, *band)) continue;
            ++compared;
            SCOPED_TRACE(::testing::Message() << "trial " << trial << " h " << h);
            expect_matches_brute_force(read, *band, penalty, opt);
        }
    }
    EXPECT_GT(compared, 150);  // the comparison must not pass by skipping everything
}

// ---- row fills and traceback ---------------------------------------------------------------

TEST(RowFill, OffsetZeroEntersFromThePreviousRowsLastCellWithTheMarker) {
    ViterbiBuffers buffers;
    const std::vector<float> previous = {1.0f, 2.0f, 5.0f};
    const std::vector<float> values = {0.0f, 10.0f, 10.0f};
    std::vector<float> scores(3);
    std::vector<std::uint32_t> traces(3);
    const float last = dp_step_buffered(scores, traces, previous, values, 10.0f, 0, buffers);
    EXPECT_FLOAT_EQ(scores[0], 105.0f);  // previous last cell + 100, no residual
    EXPECT_EQ(traces[0], TRACE_START_MARKER);
    // Cell 1: entering after previous cell 0 costs 1 + 0; staying 105 + 0. Enter.
    EXPECT_FLOAT_EQ(scores[1], 1.0f);
    EXPECT_EQ(traces[1], 0u);
    // Cell 2: entering after previous cell 1 costs 2; staying 1. Stay.
    EXPECT_FLOAT_EQ(scores[2], 1.0f);
    EXPECT_EQ(traces[2], 1u);
    EXPECT_FLOAT_EQ(last, 1.0f);
}

TEST(RowFill, TiesBetweenEnteringAndStayingStartANewBase) {
    ViterbiBuffers buffers;
    // Cell 1: diag = previous[1] + 0 = 3, stay = scores[0] + 0 = 3 (scores[0] = 3 + 0).
    const std::vector<float> previous = {3.0f, 3.0f, 3.0f};
    const std::vector<float> values = {1.0f, 1.0f};
    std::vector<float> scores(2);
    std::vector<std::uint32_t> traces(2);
    dp_step_buffered(scores, traces, previous, values, 1.0f, 1, buffers);
    EXPECT_FLOAT_EQ(scores[1], 3.0f);
    EXPECT_EQ(traces[1], 0u);
}

TEST(Traceback, FollowsTracesAndNeverLeavesARow) {
    // Rows: base 0 on samples [0, 3), base 1 on [1, 5), base 2 on [2, 6).
    Band band;
    band.start = {0, 1, 2};
    band.end = {3, 5, 6};
    const Map offsets = band_row_offsets(band);
    std::vector<std::uint32_t> traces(offsets[3], 0);
    traces[offsets[2] + 3] = 1;  // base 2 ends on sample 5 and started on 4
    traces[offsets[1] + 2] = 1;  // base 1 ends on sample 3 and started on 2
    Map out(4);
    banded_traceback(out, band, offsets, traces);
    EXPECT_EQ(out, (Map{0, 2, 4, 6}));

    traces[offsets[2] + 3] = TRACE_START_MARKER;  // base 2 from its band start, sample 2
    traces[offsets[1] + 0] = TRACE_START_MARKER;  // base 1 ends on sample 1
    banded_traceback(out, band, offsets, traces);
    EXPECT_EQ(out, (Map{0, 1, 2, 6}));

    // Three rows starting on the same sample: a marker start makes the next row's end fall
    // before its band. The traceback gives that base no samples instead of reading the cell
    // in front of its row (which for the first rows lies before the whole matrix).
    band.start = {0, 0, 0};
    band.end = {3, 4, 5};
    const Map same = band_row_offsets(band);
    std::vector<std::uint32_t> marks(same[3], TRACE_START_MARKER);
    banded_traceback(out, band, same, marks);
    EXPECT_EQ(out, (Map{0, 0, 0, 5}));
}

TEST(DpContext, MaxDwellIsTheCeilingOfTheTargetWithinFourAnd256) {
    const std::vector<std::pair<float, std::uint32_t>> cases = {
        {0.0f, 4}, {2.5f, 4}, {4.0f, 4}, {4.2f, 5}, {10.0f, 10}, {255.5f, 256}, {1000.0f, 256}};
    for (const auto& [target, expected] : cases)
        EXPECT_EQ(DpContext(DwellPenalty{target, 0.5f}, 8).max_dwell(), expected) << target;

    // A zero target must not poison the table: one-sample segments stay usable.
    Read read;
    read.y = {0.0f, 0.1f, 1.0f, 1.1f};
    read.levels = {0.0f, 1.0f};
    const auto got = align_stretch(read.y, read.levels, full_band(2, 4), DwellPenalty{0.0f, 0.5f});
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(std::isfinite(got->score));
}

TEST(AlignStretch, RejectsBandsThatDoNotChainOverTheStretch) {
    const std::vector<float> y = {0, 0, 1, 1, 2, 2};
    const std::vector<float> levels = {0, 1, 2};
    Band gap;  // row 1 starts after row 0 has ended
    gap.start = {0, 4, 4};
    gap.end = {3, 5, 6};
    Band short_band;  // the last row stops before the end of the stretch
    short_band.start = {0, 1, 2};
    short_band.end = {4, 5, 5};
    Band few_rows;
    few_rows.start = {0, 1};
    few_rows.end = {5, 6};
    for (const Band* band : {&gap, &short_band, &few_rows})
        EXPECT_FALSE(align_stretch(y, levels, *band, std::nullopt).has_value());
}

// ---- vector fills against the scalar fill --------------------------------------------------

// The vector fills this CPU runs (none: the comparison cannot be made here).
std::vector<DpBackend> vector_backends() {
    std::vector<DpBackend> out;
    for (DpBackend b : {DpBackend::Avx2, DpBackend::Avx512, DpBackend::Neon})
        if (resolve_backend(b) == b) out.push_back(b);
    return out;
}

// A sample far off the level makes every segment ending on it cost more than the entry
// fallback, so its cell is unreached and extends the cell before it. Two such samples in one
// row give two separate runs; the second must extend its own neighbour, not the first run.
TEST(RowFill, EachRunOfUnreachedCellsExtendsItsOwnNeighbour) {
    const std::vector<float> previous(24, 0.0f);  // the entry fallback costs 0 + 100
    std::vector<float> values(20, 0.25f);
    values[5] = values[12] = 50.0f;  // residual 2,500 > 100
    std::vector<DpBackend> backends = vector_backends();
    backends.insert(backends.begin(), DpBackend::Scalar);
    for (DpBackend backend : backends) {
        DpContext context(DwellPenalty{4.0f, 0.5f}, values.size(), backend);
        std::vector<float> scores(values.size());
        std::vector<std::uint32_t> traces(values.size());
        context.step(scores, traces, previous, values, 0.0f, 1);
        for (const std::size_t c : {5u, 12u}) {
            SCOPED_TRACE(::testing::Message() << "backend " << static_cast<int>(backend) << " cell " << c);
            const float residual = 50.0f * 50.0f;
            EXPECT_EQ(scores[c], scores[c - 1] + residual);
            EXPECT_EQ(traces[c], traces[c - 1] + 1);
            EXPECT_LT(scores[c - 1], 100.0f);  // its neighbour was reached
        }
    }
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Single penalised rows over every geometry the fill accepts: widths around the vector widths,
// offsets from 0 to the previous row's width, rows reaching past the last segment, dwell
// limits from 4 to 256, infinite and huge previous scores, and values on a coarse grid so that
// candidates tie often (ties must keep the same candidate in every fill).
TEST(VectorFill, RowsAreBitIdenticalToTheScalarFill) {
    const auto backends = vector_backends();
    if (backends.empty()) GTEST_SKIP() << "this CPU runs no vector fill";
    std::mt19937 gen(97);
    const std::vector<float> targets = {0.0f, 3.0f, 4.5f, 10.0f, 17.0f, 40.0f, 300.0f};
    int rows = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        const std::size_t p_len = 1 + gen() % 120;
        const std::size_t offset = gen() % (p_len + 1);
        const std::size_t w = 1 + gen() % 140;
        const bool coarse = trial % 2 == 0;
        auto draw = [&](float scale) {
            return coarse ? static_cast<float>(gen() % 9) * 0.25f
                          : std::uniform_real_distribution<float>(-scale, scale)(gen);
        };
        std::vector<float> previous(p_len), values(w);
        for (auto& p : previous) {
            const unsigned kind = gen() % 20;
            p = kind == 0 ? kInf : kind == 1 ? 1e7f + draw(1.0f) : 150.0f + draw(50.0f);
            if (trial % 7 == 0) p = draw(3.0f) + 2.0f;  // scores below the 100 fallback
        }
        for (auto& v : values) v = draw(2.0f);
        const float level = coarse ? 0.5f : draw(1.0f);
        const DwellPenalty penalty{targets[gen() % targets.size()], coarse ? 0.5f : 0.25f + draw(0.2f)};

        std::vector<float> ref_scores(w);
        std::vector<std::uint32_t> ref_traces(w);
        DpContext scalar(penalty, 4, DpBackend::Scalar);
        ASSERT_EQ(scalar.backend(), DpBackend::Scalar);
        const float ref = scalar.step(ref_scores, ref_traces, previous, values, level, offset);
        for (DpBackend backend : backends) {
            DpContext context(penalty, 4, backend);
            ASSERT_EQ(context.backend(), backend);
            std::vector<float> scores(w, -1.0f);
            std::vector<std::uint32_t> traces(w, 7);
            const float got = context.step(scores, traces, previous, values, level, offset);
            SCOPED_TRACE(::testing::Message() << "trial " << trial << " backend "
                                              << static_cast<int>(backend) << " w " << w
                                              << " P " << p_len << " offset " << offset);
            ASSERT_TRUE(same_bits(scores, ref_scores));
            ASSERT_EQ(traces, ref_traces);
            ASSERT_EQ(std::memcmp(&got, &ref, sizeof(float)), 0);
        }
        ++rows;
    }
    EXPECT_EQ(rows, 3000);
}

// Whole stretches as refinement aligns them: bands around perturbed maps, several dwell
// targets, and reads long enough for path costs far above the fallback's 100.
TEST(VectorFill, StretchAlignmentsAreBitIdenticalToTheScalarFill) {
    const auto backends = vector_backends();
    if (backends.empty()) GTEST_SKIP() << "this CPU runs no vector fill";
    std::mt19937 gen(101);
    for (int trial = 0; trial < 60; ++trial) {
        const std::size_t n = 5 + gen() % 300;
        const Read read = make_read(gen, n, 1 + static_cast<int>(gen() % 4), 6 + static_cast<int>(gen() % 20), 0.3f);
        Map prior = read.truth;
        for (std::size_t b = 1; b < n; ++b) {
            const auto moved = static_cast<std::int64_t>(prior[b]) + static_cast<int>(gen() % 7) - 3;
            if (moved > static_cast<std::int64_t>(prior[b - 1]) &&
                moved < static_cast<std::int64_t>(prior[b + 1]))
                prior[b] = static_cast<std::uint64_t>(moved);
        }
        const auto signal_band = signal_band_from_map(prior, read.y.size(), 1 + gen() % 6);
        ASSERT_TRUE(signal_band.has_value());
        const auto band = sequence_band_from_signal_band(*signal_band, n, read.y.size(), 2);
        if (!band) continue;
        const DwellPenalty penalty{static_cast<float>(gen() % 400) / 10.0f, 0.5f};
        const auto ref = align_stretch(read.y, read.levels, *band, penalty, DpBackend::Scalar);
        ASSERT_TRUE(ref.has_value()) << ref.error();
        for (DpBackend backend : backends) {
            const auto got = align_stretch(read.y, read.levels, *band, penalty, backend);
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(got->boundaries, ref->boundaries) << "trial " << trial;
            EXPECT_EQ(std::memcmp(&got->score, &ref->score, sizeof(float)), 0) << "trial " << trial;
        }
    }
}

// A stretch's rows filled one at a time by step(), the scalar fill: the reference for whole
// stretch fills, which merge the end of each row with the start of the next.
void rows_one_by_one(const std::vector<float>& y, const std::vector<float>& levels,
                     const Band& band, const DwellPenalty& penalty, std::vector<float>& scores,
                     std::vector<std::uint32_t>& traces) {
    const std::vector<std::uint64_t> offsets = band_row_offsets(band);
    scores.assign(offsets.back(), 0.0f);
    traces.assign(offsets.back(), 0);
    DpContext context(penalty, 4, DpBackend::Scalar);
    std::vector<float> entry(band.end[0], kInf);
    entry[0] = 0.0f;
    for (std::size_t b = 0; b < levels.size(); ++b) {
        const std::span<const float> previous =
            b == 0 ? std::span<const float>(entry)
                   : std::span<const float>(scores.data() + offsets[b - 1], offsets[b] - offsets[b - 1]);
        context.step(std::span(scores.data() + offsets[b], offsets[b + 1] - offsets[b]),
                     std::span(traces.data() + offsets[b], offsets[b + 1] - offsets[b]), previous,
                     std::span(y.data() + band.start[b], band.end[b] - band.start[b]), levels[b],
                     b == 0 ? 1 : band.start[b] - band.start[b - 1]);
    }
}

// Every score and trace of whole stretches, in every fill, against the rows filled one by one.
// The bands are drawn row by row so that consecutive rows take every relation the merged fill
// distinguishes: the same start (offset 0), a start on the previous row's last cell, rows
// narrower than the longest priced dwell next to much wider ones, and rows that end before or
// after the previous one; stretches run from one row to hundreds. Half of the values lie on a
// coarse grid so that entering and staying tie.
TEST(StretchFill, EveryCellMatchesTheRowsFilledOneByOne) {
    std::vector<DpBackend> backends = vector_backends();
    backends.insert(backends.begin(), DpBackend::Scalar);
    std::mt19937 gen(211);
    std::vector<float> ref_scores;
    std::vector<std::uint32_t> ref_traces;
    AlignWorkspace workspace;
    int merged_rows = 0;
    for (int trial = 0; trial < 400; ++trial) {
        const std::size_t n = trial % 5 == 0 ? 1 + gen() % 3 : 1 + gen() % 400;
        const std::size_t max_width = trial % 3 == 0 ? 8 : 12 + gen() % 150;
        Band band;
        for (std::size_t b = 0; b < n; ++b) {
            std::uint64_t start = 0;
            if (b > 0) {
                const std::uint64_t room = band.end[b - 1] - band.start[b - 1];
                const unsigned kind = gen() % 6;
                start = band.start[b - 1] + (kind == 0 ? 0 : kind == 1 ? room : gen() % (room + 1));
            }
            const std::uint64_t width = 1 + gen() % max_width;
            band.start.push_back(start);
            band.end.push_back(std::max<std::uint64_t>(start + width, b > 0 && gen() % 2 ? band.end[b - 1] : 0));
        }
        const std::uint64_t samples = *std::max_element(band.end.begin(), band.end.end());
        band.end.back() = samples;
        for (std::size_t b = 1; b < n; ++b)
            merged_rows += band.start[b] > band.start[b - 1] && band.end[b] - band.start[b] > 4;

        const bool coarse = trial % 2 == 0;
        std::vector<float> y(samples), levels(n);
        for (auto& v : y)
            v = coarse ? static_cast<float>(gen() % 5) * 0.5f
                       : std::uniform_real_distribution<float>(-2.0f, 2.0f)(gen);
        for (auto& l : levels)
            l = coarse ? static_cast<float>(gen() % 5) * 0.5f
                       : std::uniform_real_distribution<float>(-2.0f, 2.0f)(gen);
        const DwellPenalty penalty{static_cast<float>(gen() % 300) / 10.0f, coarse ? 0.5f : 0.3f};

        rows_one_by_one(y, levels, band, penalty, ref_scores, ref_traces);
        for (DpBackend backend : backends) {
            const auto got = align_stretch(y, levels, band, penalty, workspace, backend);
            ASSERT_TRUE(got.has_value()) << got.error();
            SCOPED_TRACE(::testing::Message() << "trial " << trial << " backend "
                                              << static_cast<int>(backend) << " rows " << n);
            const std::vector<float> scores(workspace.scores.begin(),
                                            workspace.scores.begin() + ref_scores.size());
            const std::vector<std::uint32_t> traces(workspace.traces.begin(),
                                                    workspace.traces.begin() + ref_traces.size());
            ASSERT_TRUE(same_bits(scores, ref_scores));
            ASSERT_EQ(traces, ref_traces);
        }
    }
    EXPECT_GT(merged_rows, 10000);  // the merged fill ran, not only its fallback
}

TEST(Backend, ResolvesToAFillThisCpuRuns) {
    EXPECT_EQ(resolve_backend(DpBackend::Scalar), DpBackend::Scalar);
    const DpBackend widest = resolve_backend(DpBackend::Auto);
    // Auto is the widest fill; asking for a wider one than the CPU has falls back to it.
    EXPECT_EQ(resolve_backend(DpBackend::Avx512), widest);
    EXPECT_EQ(resolve_backend(widest), widest);
    EXPECT_EQ(DpContext(DwellPenalty{5.0f, 0.5f}, 8, DpBackend::Auto).backend(), widest);
    // Every request, of either family, resolves to a fill this CPU runs (one that resolves to
    // itself), and a context built for it fills rows as the scalar one does.
    const std::vector<float> previous = {3.0f, 1.0f, 4.0f, 1.0f, 5.0f}, values = {0.5f, 2.0f, 0.0f};
    std::vector<float> ref_scores(3), scores(3);
    std::vector<std::uint32_t> ref_traces(3), traces(3);
    DpContext(DwellPenalty{2.0f, 0.5f}, 8, DpBackend::Scalar).step(ref_scores, ref_traces, previous, values, 0.25f, 1);
    for (DpBackend requested : {DpBackend::Auto, DpBackend::Scalar, DpBackend::Avx2, DpBackend::Avx512,
                                DpBackend::Neon}) {
        SCOPED_TRACE(::testing::Message() << "requested " << static_cast<int>(requested));
        const DpBackend resolved = resolve_backend(requested);
        EXPECT_EQ(resolve_backend(resolved), resolved);
        DpContext(DwellPenalty{2.0f, 0.5f}, 8, requested).step(scores, traces, previous, values, 0.25f, 1);
        EXPECT_EQ(scores, ref_scores);
        EXPECT_EQ(traces, ref_traces);
    }
#if defined(__aarch64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Every aarch64 core runs the Advanced SIMD fill: the vector tests above must not skip there.
    EXPECT_EQ(widest, DpBackend::Neon);
#endif
}

TEST(Backend, ReadOnceAndNeverChangesResults) {
    const DpBackend first = backend_cap();
    ::setenv("ORVALUNE_DP_BACKEND", first == DpBackend::Scalar ? "avx2" : "scalar", 1);
    EXPECT_EQ(backend_cap(), first);
}

}  // namespace
}  // namespace orvalune::signal
