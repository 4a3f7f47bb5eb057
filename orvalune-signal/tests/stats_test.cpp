// Span statistics and the two medians, checked against brute-force oracles
// (full sorts, direct two-pass moments) and hand-worked cases.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "orvalune/signal/stats.hpp"

namespace os = orvalune::signal;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// NaNs compare equal to each other whatever their sign. All other values are compared bit for bit,
// so +0 and -0 differ here while == would call them equal.
bool same_float(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// Total-order comparison written out case by case, independent of any bit trick.
bool total_less(float a, float b) {
    const bool sa = std::signbit(a), sb = std::signbit(b);
    // The resulting order is -NaN < -inf < … < -0 < +0 < … < +inf < +NaN.
    if (sa != sb) return sa;  // any negative-signed value (incl. -NaN, -0) before positive
    const bool na = std::isnan(a), nb = std::isnan(b);
    if (!sa) {  // both positive-signed: numbers < +NaN
        if (na || nb) return !na && nb;
        return a < b;
    }
    // both negative-signed: -NaN < numbers, and -0 is the largest
    if (na || nb) return na && !nb;
    return a < b;
}

// An empty input gives 0, and an odd size gives the middle value in total order. An even size
// averages v[k] with the largest non-NaN value of the lower half. If that half is all NaN, lower
// stays -inf. For example, {-NaN, 6, -NaN, 4} sorts to [-NaN, -NaN, 4, 6], so the result is (-inf
// + 4) / 2 = -inf.
float oracle_select_median(std::vector<float> v) {
    if (v.empty()) return 0.0f;
    std::stable_sort(v.begin(), v.end(), total_less);
    const std::size_t k = v.size() / 2;
    if (v.size() % 2 == 1) return v[k];
    float lower = -kInf;
    for (std::size_t i = 0; i < k; ++i) {
        if (!std::isnan(v[i]) && v[i] > lower) lower = v[i];
    }
    return (lower + v[k]) * 0.5f;
}

// Any NaN or an empty input gives NaN. Otherwise the result is a plain sorted middle, averaging
// the two middle values for an even size.
float oracle_numpy_median(std::vector<float> v) {
    if (v.empty()) return kNaN;
    if (std::ranges::any_of(v, [](float x) { return std::isnan(x); })) return kNaN;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) * 0.5f;
}

// Ordinary values are rounded to multiples of 0.5 within [-5, 5], so about 21 distinct values
// occur. With edge_values on, roughly 3 in 10 come from the special list, including both signed
// NaNs and both zeros.
std::vector<float> random_values(std::mt19937& rng, std::size_t n, bool edge_values) {
    static const float kEdgeValues[] = {kNaN, -kNaN, kInf, -kInf, 0.0f, -0.0f, 1.0f, -1.0f};
    std::uniform_real_distribution<float> val(-5.0f, 5.0f);
    std::uniform_int_distribution<int> pick(0, 9);
    std::vector<float> v(n);
    for (float& x : v) {
        const int p = pick(rng);
        // Few distinct values so that ties are common.
        x = edge_values && p < 3 ? kEdgeValues[pick(rng) % 8] : std::round(val(rng) * 2.0f) / 2.0f;
    }
    return v;
}

// Sizes cycle over 0..22 and even trials add special values. Beyond the result, sorting both
// copies in total order checks that selection only permuted its input.
TEST(MedianViaSelect, MatchesFullSortInTotalOrder) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 3000; ++trial) {
        const std::size_t n = static_cast<std::size_t>(trial % 23);
        auto v = random_values(rng, n, trial % 2 == 0);
        const float expected = oracle_select_median(v);
        auto work = v;
        const float got = os::median_via_select(work);
        ASSERT_TRUE(same_float(got, expected)) << "trial " << trial << " n " << n;
        // Selection reorders but never loses or invents values.
        std::ranges::sort(v, total_less);
        std::ranges::sort(work, total_less);
        for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(same_float(v[i], work[i]));
    }
}

// Radix selection against a full sort, on the shapes that stress its binning: wide and narrow
// ranges, heavy ties, a bulk near 1 with rare huge outliers (as Theil-Sen slopes), every value
// equal, special values, and sizes around the small-input cut-off and far above it.
TEST(SelectRanks, MatchesFullSortInTotalOrder) {
    // The shapes cover a wide uniform range, five repeated integers, a bulk near 1 with 1-in-100
    // values scaled by 1e20, a single constant, and half special values including subnormals.
    // Sizes include 63, 64 and 65 and run up to 40000.
    std::mt19937 rng(5);
    std::normal_distribution<float> bulk(1.0f, 0.05f);
    std::uniform_real_distribution<float> wide(-1e6f, 1e6f);
    const std::vector<std::function<float()>> shapes = {
        [&] { return wide(rng); },
        [&] { return static_cast<float>(rng() % 5); },
        [&] { return rng() % 100 == 0 ? wide(rng) * 1e20f : bulk(rng); },
        [&] { return 3.25f; },
        [&] {
            static const float kEdge[] = {kNaN, -kNaN, kInf, -kInf, 0.0f, -0.0f, 1e-42f, -1e-42f};
            return rng() % 2 ? kEdge[rng() % 8] : bulk(rng);
        },
    };
    for (std::size_t shape = 0; shape < shapes.size(); ++shape) {
        for (const std::size_t n : {1u, 63u, 64u, 65u, 700u, 4099u, 5000u, 40000u}) {
            std::vector<float> v(n);
            for (float& x : v) x = shapes[shape]();
            std::vector<float> sorted = v;
            std::stable_sort(sorted.begin(), sorted.end(), total_less);
            // Ranks: both ends, the middle pair, and a few at random (repeats included).
            std::vector<std::size_t> ranks = {0, n - 1, n / 2, n > 1 ? n / 2 - 1 : 0};
            for (int r = 0; r < 12; ++r) ranks.push_back(rng() % n);
            // Ranks are passed to select_ranks in ascending order with duplicates kept, and
            // results are read back in the same order.
            std::sort(ranks.begin(), ranks.end());
            std::vector<float> got(ranks.size());
            os::select_ranks(v, ranks, got);
            for (std::size_t i = 0; i < ranks.size(); ++i) {
                ASSERT_TRUE(same_float(got[i], sorted[ranks[i]]))
                    << "shape " << shape << " n " << n << " rank " << ranks[i];
            }
            auto work = v;
            ASSERT_TRUE(same_float(os::median_via_select(work), oracle_select_median(v)))
                << "median, shape " << shape << " n " << n;
        }
    }
    // Large even inputs whose lower middle is a NaN: a lower half of -NaN only (the median is
    // -inf), and +NaN from the lower middle up (the median is NaN).
    std::vector<float> low(600, -kNaN), high(600, kNaN);
    // In low, indices 0–299 are -NaN, so with n = 600 and k = 300 the lower half is all NaN and
    // the median is (-inf + 300) / 2 = -inf. In high, only 0..298 are numbers, so the sorted
    // v[300] is +NaN and the median is NaN.
    for (std::size_t i = 300; i < 600; ++i) low[i] = static_cast<float>(i);
    for (std::size_t i = 0; i < 299; ++i) high[i] = static_cast<float>(i);
    EXPECT_TRUE(same_float(os::median_via_select(low), -kInf));
    EXPECT_TRUE(std::isnan(os::median_via_select(high)));
}

// {0, -0, 0} sorts to [-0, 0, 0], which gives +0, while {-0, -0, 0} gives -0. {NaN, NaN, 1} sorts
// to [1, NaN, NaN], which gives NaN.
TEST(MedianViaSelect, TotalOrderCases) {
    struct Case {
        std::vector<float> values;
        float expected;
    };
    const Case cases[] = {
        {{}, 0.0f},
        {{3.0f}, 3.0f},
        {{1, 2, 3, 4}, 2.5f},
        {{4, 1, 3, 2, 5}, 3.0f},
        {{0.0f, -0.0f, 0.0f}, 0.0f},       // +0 sits above -0
        {{-0.0f, -0.0f, 0.0f}, -0.0f},
        {{kNaN, 1.0f, 2.0f}, 2.0f},        // +NaN is the largest
        {{-kNaN, 1.0f, 2.0f}, 1.0f},       // -NaN is the smallest
        {{kNaN, kNaN, 1.0f}, kNaN},
        // Sorted [-NaN, -NaN, 4, 6]: the lower half holds only NaNs, so its
        // NaN-ignoring maximum stays at -inf and so does the median.
        {{-kNaN, 6.0f, -kNaN, 4.0f}, -kInf},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto v = cases[i].values;
        EXPECT_TRUE(same_float(os::median_via_select(v), cases[i].expected)) << "case " << i;
    }
}

TEST(MedianNumpy, MatchesSortOracleAndNaNPropagates) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 2000; ++trial) {
        auto v = random_values(rng, static_cast<std::size_t>(trial % 17), trial % 3 == 0);
        // The NumPy convention has no notion of signed NaN ordering; use +NaN only.
        for (float& x : v) if (std::isnan(x)) x = kNaN;
        const float expected = oracle_numpy_median(v);
        const float got = os::median_numpy(v);
        ASSERT_TRUE(std::isnan(expected) ? std::isnan(got) : got == expected) << trial;
    }
    std::vector<float> a{1, 2, 3, 4};
    EXPECT_EQ(os::median_numpy(a), 2.5f);
    std::vector<float> empty;
    EXPECT_TRUE(std::isnan(os::median_numpy(empty)));
}

// All seven outputs of one call, every optional output present.
struct AllOutputs {
    // The -99 sentinel shows any element a call never wrote.
    explicit AllOutputs(std::size_t n, float init = -99.0f)
        : dwell(n, init), mean(n, init), std(n, init), median(n, init), range(n, init),
          skew(n, init), kurt(n, init) {}
    os::SpanStatsOutputs view() {
        return {dwell, mean, std, std::span<float>(median), std::span<float>(range),
                std::span<float>(skew), std::span<float>(kurt)};
    }
    std::vector<float> dwell, mean, std, median, range, skew, kurt;
};

struct Expect {
    float dwell, mean, std, median, range, skew, kurt;
};

// A NaN expectation demands NaN. Otherwise the value must lie within tol, which is absolute rather
// than relative.
void expect_span(const AllOutputs& o, std::size_t j, const Expect& e, float tol = 1e-6f) {
    auto check = [&](float got, float want, const char* what) {
        if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(got)) << what << " span " << j;
        } else {
            EXPECT_NEAR(got, want, tol) << what << " span " << j;
        }
    };
    check(o.dwell[j], e.dwell, "dwell");
    check(o.mean[j], e.mean, "mean");
    check(o.std[j], e.std, "std");
    check(o.median[j], e.median, "median");
    check(o.range[j], e.range, "range");
    check(o.skew[j], e.skew, "skew");
    check(o.kurt[j], e.kurt, "kurtosis");
}

// Span {-3, 5} clamps to samples 0..4. Its fourth moment is (16 + 1 + 0 + 1 + 16) / 5 = 6.8 and
// its variance is 2, so kurtosis is 6.8 / 4 - 3 = -1.3. Span {8, 15} clamps to 8, 9, giving
// kurtosis 0.0625 / 0.0625 - 3 = -2. Span {12, 20} clamps to an empty span, and the empty and
// inverted spans get 0 under default settings. Span {0, 4} has variance 1.25 and fourth moment
// 2.5625, which gives 1.64 - 3 = -1.36.
TEST(SpanStats, WorkedSpansWithClampingAndFill) {
    // Samples 0..9 have value equal to their index.
    std::vector<float> sig(10);
    for (int i = 0; i < 10; ++i) sig[static_cast<std::size_t>(i)] = static_cast<float>(i);
    const std::vector<os::SampleSpan> spans = {
        {-3, 5}, {8, 15}, {12, 20}, {5, 5}, {7, 3}, {4, 5}, {0, 2}, {0, 4}};
    AllOutputs o(spans.size());
    os::SpanScratch scratch;
    os::span_stats(sig, spans, os::SpanStatsSettings{}, scratch, o.view());

    const float sd04 = std::sqrt(2.0f);  // population std of 0..4
    const Expect zero{0, 0, 0, 0, 0, 0, 0};
    expect_span(o, 0, {5, 2, sd04, 2, 4, 0, -1.3f});
    expect_span(o, 1, {2, 8.5f, 0.5f, 8.5f, 1, 0, -2});
    expect_span(o, 2, zero);
    expect_span(o, 3, zero);
    expect_span(o, 4, zero);
    expect_span(o, 5, {1, 4, 0, 4, 0, 0, 0});  // single sample
    expect_span(o, 6, {2, 0.5f, 0.5f, 0.5f, 1, 0, -2});
    expect_span(o, 7, {4, 1.5f, std::sqrt(1.25f), 1.5f, 3, 0, -1.36f}, 1e-5f);
}

// With clamping off, a span reaching outside [0, 4) gets the 7.5 fill in all seven outputs, dwell
// included. Span [1, 3) covers the values 2 and 3.
TEST(SpanStats, UnclampedSpansOutsideTheSignalKeepTheFill) {
    const std::vector<float> sig = {1, 2, 3, 4};
    const std::vector<os::SampleSpan> spans = {{-1, 2}, {2, 5}, {1, 3}};
    AllOutputs o(spans.size());
    os::SpanScratch scratch;
    os::SpanStatsSettings s;
    s.clamp_spans = false;
    s.fill = os::SpanFill::Value(7.5f);
    os::span_stats(sig, spans, s, scratch, o.view());
    expect_span(o, 0, {7.5f, 7.5f, 7.5f, 7.5f, 7.5f, 7.5f, 7.5f});
    expect_span(o, 1, {7.5f, 7.5f, 7.5f, 7.5f, 7.5f, 7.5f, 7.5f});
    expect_span(o, 2, {2, 2.5f, 0.5f, 2.5f, 1, 0, -2});
}

// The output arrays are one element longer than the span list, and every element of every array,
// not just the spanned ones, must equal the resolved fill.
TEST(SpanStats, EmptySignalFillsEveryElementIncludingDwell) {
    for (auto fill : {os::SpanFill::Zero(), os::SpanFill::Nan(), os::SpanFill::Value(-2.0f)}) {
        const std::vector<os::SampleSpan> spans = {{0, 3}, {-1, 1}};
        AllOutputs o(3, 123.0f);  // one more element than spans: the whole array is filled
        os::SpanScratch scratch;
        os::SpanStatsSettings s;
        s.fill = fill;
        os::span_stats({}, spans, s, scratch, o.view());
        for (const auto* v : {&o.dwell, &o.mean, &o.std, &o.median, &o.range, &o.skew, &o.kurt}) {
            for (float x : *v) EXPECT_TRUE(same_float(x, fill.resolve()));
        }
    }
}

// Span [6, 9) holds a NaN, which makes mean, std, median and range NaN, while dwell still counts 3
// samples. Skew and kurtosis of that span are not checked.
TEST(SpanStats, NaNInsideASpanAndConstantSpans) {
    // A huge sample before the constant span makes the prefix-sum difference
    // lose precision; std must stay finite, non-negative and tiny.
    const std::vector<float> sig = {1e8f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 2.0f, kNaN, 3.0f};
    const std::vector<os::SampleSpan> spans = {{1, 6}, {6, 9}};
    AllOutputs o(spans.size());
    os::SpanScratch scratch;
    os::span_stats(sig, spans, os::SpanStatsSettings{}, scratch, o.view());
    EXPECT_FALSE(std::isnan(o.std[0]));
    EXPECT_GE(o.std[0], 0.0f);
    EXPECT_LT(o.std[0], 0.05f);
    EXPECT_EQ(o.skew[0], 0.0f);
    EXPECT_EQ(o.kurt[0], 0.0f);
    EXPECT_EQ(o.range[0], 0.0f);
    EXPECT_EQ(o.median[0], 0.1f);
    for (const auto* v : {&o.mean, &o.std, &o.median, &o.range}) EXPECT_TRUE(std::isnan((*v)[1]));
    EXPECT_EQ(o.dwell[1], 3.0f);
}

// Only the median view is cut to one element. Its other elements must keep -5 while the
// full-length mean is still written, and the median of [1, 2] is 1.5.
TEST(SpanStats, OutputsShorterThanTheSpanListAreNotOverrun) {
    const std::vector<float> sig = {1, 2, 3, 4};
    const std::vector<os::SampleSpan> spans = {{0, 2}, {2, 4}, {0, 4}};
    AllOutputs o(3, -5.0f);
    auto view = o.view();
    view.median = std::span<float>(o.median).first(1);  // room for one span only
    os::SpanScratch scratch;
    os::span_stats(sig, spans, os::SpanStatsSettings{}, scratch, view);
    EXPECT_EQ(o.median[0], 1.5f);
    EXPECT_EQ(o.median[1], -5.0f);
    EXPECT_EQ(o.median[2], -5.0f);
    EXPECT_EQ(o.mean[0], 1.5f);
}

// Direct per-span computation in double, medians by full sort.
struct Oracle {
    double dwell, mean, std, median, range, skew, kurt;
};

// Moments are population moments in double. The median follows the chosen convention on float
// copies, and the range is taken in float. Zero variance gives skew and kurtosis of 0.
Oracle oracle_span(const std::vector<double>& v, bool numpy_median) {
    const double n = static_cast<double>(v.size());
    double s = 0;
    for (double x : v) s += x;
    const double mean = s / n;
    double m2 = 0, m3 = 0, m4 = 0;
    for (double x : v) {
        const double d = x - mean;
        m2 += d * d / n;
        m3 += d * d * d / n;
        m4 += d * d * d * d / n;
    }
    std::vector<float> f(v.begin(), v.end());
    const float med = numpy_median ? oracle_numpy_median(f) : oracle_select_median(f);
    const auto [mn, mx] = std::ranges::minmax(f);
    return {n, mean, std::sqrt(m2), med, mx - mn, m2 > 0 ? m3 / std::pow(m2, 1.5) : 0.0,
            m2 > 0 ? m4 / (m2 * m2) - 3.0 : 0.0};
}

// Signal lengths are 1, 8, …, 414 and span ends fall in [-5, len + 5], so many spans are inverted
// or reach outside. Clamping alternates by trial, the NumPy median is used on two trials in three,
// and normalisation on every fourth. Spans that are not kept must get the NaN fill.
TEST(SpanStats, RandomSpansAgreeWithDirectComputation) {
    std::mt19937 rng(3);
    std::normal_distribution<float> level(80.0f, 15.0f);
    for (int trial = 0; trial < 60; ++trial) {
        const auto len = static_cast<std::int64_t>(1 + trial * 7);
        std::vector<float> sig(static_cast<std::size_t>(len));
        for (float& x : sig) x = level(rng);
        std::uniform_int_distribution<std::int64_t> pos(-5, len + 5);
        std::vector<os::SampleSpan> spans(40);
        for (auto& sp : spans) sp = {pos(rng), pos(rng)};

        os::SpanStatsSettings s;
        s.clamp_spans = trial % 2 == 0;
        s.numpy_median = trial % 3 != 0;
        if (trial % 4 == 1) s.normalize_min_mad = 1e-3f;
        s.fill = os::SpanFill::Nan();

        // Oracle normalisation: medians by full sort.
        double shift = 0, scale = 1;
        if (s.normalize_min_mad) {
            const float m = oracle_select_median(sig);
            std::vector<float> dev(sig.size());
            for (std::size_t i = 0; i < sig.size(); ++i) dev[i] = std::fabs(sig[i] - m);
            const float mad = oracle_select_median(dev);
            shift = m;
            scale = mad > *s.normalize_min_mad ? static_cast<double>(mad * 1.4826f) : 1.0;
        }

        AllOutputs o(spans.size());
        os::SpanScratch scratch;
        os::span_stats(sig, spans, s, scratch, o.view());
        for (std::size_t j = 0; j < spans.size(); ++j) {
            std::int64_t a = spans[j].start, b = spans[j].end;
            if (s.clamp_spans) {
                a = std::max<std::int64_t>(a, 0);
                b = std::min(b, len);
            }
            const bool kept = a >= 0 && a < b && b <= len;
            if (!kept) {
                EXPECT_TRUE(std::isnan(o.mean[j]) && std::isnan(o.dwell[j]) && std::isnan(o.kurt[j]));
                continue;
            }
            std::vector<double> v;
            for (std::int64_t i = a; i < b; ++i) {
                // Each normalised sample is rounded to float before the oracle sees it.
                v.push_back(static_cast<float>((sig[static_cast<std::size_t>(i)] - shift) / scale));
            }
            const Oracle e = oracle_span(v, s.numpy_median);
            // The tolerance is 1e-3 scaled by |mean| once the mean exceeds 1, while dwell and
            // median must match exactly.
            const double tol = 1e-3 * std::max(1.0, std::fabs(e.mean));
            ASSERT_EQ(o.dwell[j], e.dwell);
            ASSERT_NEAR(o.mean[j], e.mean, tol) << trial << "/" << j;
            ASSERT_NEAR(o.std[j], e.std, tol) << trial << "/" << j;
            ASSERT_EQ(o.median[j], static_cast<float>(e.median)) << trial << "/" << j;
            ASSERT_NEAR(o.range[j], e.range, tol);
            ASSERT_NEAR(o.skew[j], e.skew, 1e-3);
            ASSERT_NEAR(o.kurt[j], e.kurt, 1e-3);
        }
    }
}

// An empty map and a one-entry map describe no bases, so every per-base vector is empty. With map
// {0, 4, 4, 10}, base 0 covers 1..4 (mean and median 2.5, range 3), base 1 is empty and all zero,
// and base 2 covers 5..10. The population variance of six consecutive integers is (36 - 1) / 12 =
// 35/12.
TEST(ComputePerBaseStats, ShortMapsAndEmptyBase) {
    const std::vector<float> sig = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    for (const std::vector<std::int64_t>& map : {std::vector<std::int64_t>{}, {3}}) {
        const auto st = os::compute_per_base_stats(sig, map);
        for (const auto* v : {&st.mean, &st.median, &st.std, &st.range, &st.skew, &st.kurtosis}) {
            EXPECT_TRUE(v->empty());
        }
    }
    const std::vector<std::int64_t> map = {0, 4, 4, 10};
    const auto st = os::compute_per_base_stats(sig, map);
    ASSERT_EQ(st.mean.size(), 3u);
    EXPECT_EQ(st.mean[0], 2.5f);
    EXPECT_EQ(st.median[0], 2.5f);
    EXPECT_EQ(st.range[0], 3.0f);
    for (const auto* v : {&st.mean, &st.median, &st.std, &st.range, &st.skew, &st.kurtosis}) {
        EXPECT_EQ((*v)[1], 0.0f);
    }
    EXPECT_EQ(st.mean[2], 7.5f);
    EXPECT_EQ(st.median[2], 7.5f);
    EXPECT_NEAR(st.std[2], std::sqrt(35.0f / 12.0f), 1e-6f);
}

}  // namespace
