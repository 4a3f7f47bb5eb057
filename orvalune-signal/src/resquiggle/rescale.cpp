/*
 * Fits the shift, scale and drift that carry raw signal onto a sequence's expected levels.
 * rescale_to_levels averages the samples of each base whose dwell lies strictly between two dwell
 * quantiles and whose level stands far enough from the mean, normalises those averages with the
 * current parameters, and passes them to theil_sen_with_drift. That function removes a linear
 * trend along the read by least squares, then fits a Theil-Sen line from the detrended values to
 * the levels. rough_rescale instead matches quantiles of the signal at base midpoints to quantiles
 * of the levels. Every fit composes its line with the shift and scale it is given.
 */
#include "orvalune/signal/resquiggle/rescale.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>

#include <fmt/format.h>

#include "orvalune/signal/resquiggle/rng.hpp"
#include "orvalune/signal/stats.hpp"

namespace orvalune::signal {

namespace {

// least_squares and theil_sen_with_drift both treat a spread sxx below this as a slope of zero, so
// a division by a tiny sum is never taken.
constexpr float kFlatSlope = 1.1920929e-7f;  // 2^-23: below this the x values do not vary
constexpr float kMinSlope = 0.01f;           // shallower fits would blow the scale up

// A zero, negative, NaN or infinite slope fails this test, and the fits then hand back the shift
// and scale they were given, unchanged.
bool usable_slope(float slope) { return slope >= kMinSlope && std::isfinite(slope); }

// Without a seed the sample still has to come from somewhere; each thread keeps its own stream.
ChaCha12Rng& unseeded_rng() {
    // Seeded once per thread from two 32-bit random_device draws placed in the high and low
    // halves; threads share no state, so no locking is needed.
    thread_local ChaCha12Rng rng = [] {
        std::random_device device;
        const std::uint64_t seed = (std::uint64_t{device()} << 32) | device();
        return ChaCha12Rng::from_seed(seed);
    }();
    return rng;
}

// floor((a + b) / 2) without overflowing for entries near the top of the range.
inline std::uint64_t midpoint_floor(std::uint64_t a, std::uint64_t b) {
    // Halving each operand first keeps the sum below the maximum; the last term restores the carry
    // when both are odd, e.g. a = 3, b = 5 gives 1 + 2 + 1 = 4.
    return a / 2 + b / 2 + (a & b & 1);
}

}  // namespace

// Nineteen evenly spaced quantiles, from 5% to 95% in steps of 5%.
std::vector<float> default_rescale_quantiles() {
    return {0.05f, 0.10f, 0.15f, 0.20f, 0.25f, 0.30f, 0.35f, 0.40f, 0.45f, 0.50f,
            0.55f, 0.60f, 0.65f, 0.70f, 0.75f, 0.80f, 0.85f, 0.90f, 0.95f};
}

// Linear interpolation at position q * (n - 1): with 5 values and q = 0.3, pos = 1.2, so the
// result is 0.8 times rank 1 plus 0.2 times rank 2. Empty data, an empty quantile list, or any
// quantile outside [0, 1] or NaN gives an error.
Outcome<std::vector<float>> calculate_quantiles(std::span<const float> data,
                                                std::span<const float> quantiles) {
    if (data.empty()) return std::unexpected("empty data for quantile calculation");
    if (quantiles.empty()) return std::unexpected("empty quantiles vector");

    // Only the order statistics the quantiles interpolate between are needed: they are selected
    // (in the IEEE 754 total order, as a sort would place them) instead of sorting everything.
    const std::size_t last = data.size() - 1;
    const auto last_f = static_cast<float>(last);
    std::vector<std::size_t> ranks;
    ranks.reserve(2 * quantiles.size());
    for (const float q : quantiles) {
        // Written as a negated comparison so that a NaN quantile fails too.
        if (!(q >= 0.0f && q <= 1.0f)) return std::unexpected(fmt::format("invalid quantile value: {}", q));
        const float pos = q * last_f;
        // float(n - 1) may round above n - 1 for very long inputs: never index past the end.
        ranks.push_back(std::min(static_cast<std::size_t>(std::floor(pos)), last));
        ranks.push_back(std::min(static_cast<std::size_t>(std::ceil(pos)), last));
    }
    // Two quantiles often share a rank; the sorted, de-duplicated list lets value_at find each
    // rank by binary search, with at[i] holding the value of rank wanted[i].
    std::vector<std::size_t> wanted = ranks;
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    std::vector<float> at(wanted.size());
    select_ranks(data, wanted, at);
    const auto value_at = [&](std::size_t rank) {
        return at[static_cast<std::size_t>(std::lower_bound(wanted.begin(), wanted.end(), rank) - wanted.begin())];
    };

    std::vector<float> out;
    out.reserve(quantiles.size());
    for (std::size_t i = 0; i < quantiles.size(); ++i) {
        const float pos = quantiles[i] * last_f;
        const float lo_f = std::floor(pos);
        const std::size_t lo = ranks[2 * i], hi = ranks[2 * i + 1];
        // lo equals hi when pos is a whole number, so there is nothing to interpolate between.
        if (lo == hi) {
            out.push_back(value_at(lo));
        } else {
            const float f = pos - lo_f;
            out.push_back((1.0f - f) * value_at(lo) + f * value_at(hi));
        }
    }
    return out;
}

// Ordinary least squares of y on x. The returned pair keeps (raw - shift) / scale equal to the
// fitted line's value, since scale / slope and the intercept term fold the line into the old
// parameters. Empty input gives NaN sums, an unusable slope and the inputs back.
Outcome<ShiftScale> least_squares(std::span<const float> x, std::span<const float> y, float shift,
                                  float scale) {
    if (x.size() != y.size())
        return std::unexpected(fmt::format("least_squares: length mismatch {} vs {}", x.size(), y.size()));
    const auto n = static_cast<float>(x.size());
    float sum_x = 0.0f, sum_y = 0.0f;
    for (std::size_t i = 0; i < x.size(); ++i) {
        sum_x += x[i];
        sum_y += y[i];
    }
    const float mx = sum_x / n, my = sum_y / n;
    float sxy = 0.0f, sxx = 0.0f;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const float dx = x[i] - mx;
        sxy += dx * (y[i] - my);
        sxx += dx * dx;
    }
    // For x = {1, 2, 3} and y = {2, 4, 6}: sxx = 2, sxy = 4, so slope = 2 and the returned scale
    // is half the given one.
    const float slope = std::fabs(sxx) < kFlatSlope ? 0.0f : sxy / sxx;
    if (!usable_slope(slope)) return ShiftScale{shift, scale};
    return ShiftScale{shift - scale * (my - mx * slope) / slope, scale / slope};
}

// The slope is the median over every pair of sampled points; the intercept is the median over all
// n points, sampled or not.
Outcome<ShiftScale> theil_sen(std::span<const float> x, std::span<const float> y,
                              std::uint64_t max_points, std::optional<std::uint64_t> seed,
                              float shift, float scale) {
    if (x.size() != y.size())
        return std::unexpected(fmt::format("theil_sen: length mismatch {} vs {}", x.size(), y.size()));
    const std::size_t n = x.size();

    std::vector<std::size_t> points;
    // max_points of zero, or at least n, uses every point in order.
    if (max_points != 0 && max_points < n) {
        // A fresh generator per call: the same inputs always pick the same sample.
        if (seed) {
            ChaCha12Rng rng = ChaCha12Rng::from_seed(*seed);
            points = reservoir_sample(n, max_points, rng);
        } else {
            points = reservoir_sample(n, max_points, unseeded_rng());
        }
    } else {
        points.resize(n);
        for (std::size_t i = 0; i < n; ++i) points[i] = i;
    }

    // The points side by side, so that each point's slopes to the later ones are one loop over
    // contiguous values, which the compiler turns into vector divisions. Pairs with dx == 0 have
    // no slope; they are rare, so a row is squeezed only when it has one.
    const std::size_t m = points.size();
    std::vector<float> px(m), py(m);
    for (std::size_t i = 0; i < m; ++i) {
        px[i] = x[points[i]];
        py[i] = y[points[i]];
    }
    // Room for m(m - 1) / 2 pair slopes; each row is written at the running count and compacted in
    // place, so count advances only by the slopes kept.
    std::vector<float> slopes(m * (m > 0 ? m - 1 : 0) / 2);
    std::size_t count = 0;
    for (std::size_t a = 0; a + 1 < m; ++a) {
        const float xa = px[a], ya = py[a];
        const float* bx = px.data() + a + 1;
        const float* by = py.data() + a + 1;
        const std::size_t len = m - a - 1;
        float* row = slopes.data() + count;
        std::size_t flat = 0;
        for (std::size_t j = 0; j < len; ++j) {
            const float dx = bx[j] - xa;
            // A pair with dx == 0 yields an infinity or NaN here; the squeeze below removes it
            // before the median.
            row[j] = (by[j] - ya) / dx;
            flat += dx == 0.0f ? 1 : 0;
        }
        if (flat != 0) {
            std::size_t kept = 0;
            for (std::size_t j = 0; j < len; ++j)
                if (bx[j] - xa != 0.0f) row[kept++] = row[j];
        }
        count += len - flat;
    }
    slopes.resize(count);
    // Reached when fewer than two points were taken or every pair shares its x value.
    if (slopes.empty()) return std::unexpected("theil_sen: all slopes are zero");

    const float slope = median_via_select(slopes);
    if (!usable_slope(slope)) return ShiftScale{shift, scale};

    std::vector<float> intercepts(n);
    for (std::size_t i = 0; i < n; ++i) intercepts[i] = y[i] - slope * x[i];
    const float intercept = median_via_select(intercepts);
    return ShiftScale{shift - scale * (intercept / slope), scale * (1.0f / slope)};
}

// The trim is dropped when it would leave no levels, e.g. 10 levels with trim 5. Midpoints past
// the end of the signal are skipped without using up the trim, so observed can hold fewer values
// than expected; each side's quantiles are taken on its own, so the lengths need not match.
Outcome<ShiftScale> rough_rescale(std::span<const float> signal,
                                  std::span<const std::uint64_t> map,
                                  std::span<const float> levels, const RoughRescaleConfig& config) {
    const std::size_t count_levels = levels.size();
    std::size_t trim = config.trim;
    if (count_levels / 2 < trim || count_levels <= 2 * trim) trim = 0;
    const std::size_t count = count_levels - 2 * trim;

    // The signal at each base's midpoint, with the same number of bases skipped at the front.
    std::vector<float> observed;
    observed.reserve(count);
    std::size_t to_skip = trim;
    for (std::size_t i = 0; i + 1 < map.size() && observed.size() < count; ++i) {
        const std::uint64_t mid = midpoint_floor(map[i], map[i + 1]);
        if (mid >= signal.size()) continue;
        if (to_skip > 0) {
            --to_skip;
            continue;
        }
        observed.push_back(signal[mid]);
    }
    const auto expected = levels.subspan(trim, count);

    auto q_obs = calculate_quantiles(observed, config.quantiles);
    if (!q_obs) return std::unexpected(std::move(q_obs.error()));
    auto q_exp = calculate_quantiles(expected, config.quantiles);
    if (!q_exp) return std::unexpected(std::move(q_exp.error()));
    // Quantile pairs are fitted from identity parameters, so the result is an absolute shift and
    // scale.
    return least_squares(*q_obs, *q_exp, 0.0f, 1.0f);
}

// diff is regressed on sample position; adding drift_slope times each midpoint removes that linear
// part before the robust fit. The fit's shift and scale are returned with the drift adjusted by
// drift_slope.
Outcome<RescaleParams> theil_sen_with_drift(std::span<const float> observed,
                                            std::span<const float> expected,
                                            std::span<const float> midpoints,
                                            const RescaleParams& params,
                                            const RescaleConfig& config) {
    const std::size_t k = observed.size();
    // The part of the misfit that grows linearly along the read is the drift correction.
    std::vector<float> diff(k);
    float sum_mid = 0.0f, sum_diff = 0.0f;
    for (std::size_t i = 0; i < k; ++i) {
        diff[i] = expected[i] - observed[i];
        sum_mid += midpoints[i];
        sum_diff += diff[i];
    }
    const float mean_mid = sum_mid / static_cast<float>(k);
    const float mean_diff = sum_diff / static_cast<float>(k);
    float sxy = 0.0f, sxx = 0.0f;
    for (std::size_t i = 0; i < k; ++i) {
        const float dm = midpoints[i] - mean_mid;
        sxy += dm * (diff[i] - mean_diff);
        sxx += dm * dm;
    }
    const float drift_slope = std::fabs(sxx) < kFlatSlope ? 0.0f : sxy / sxx;

    std::vector<float> detrended(k);
    for (std::size_t i = 0; i < k; ++i) detrended[i] = observed[i] + drift_slope * midpoints[i];
    auto fit = theil_sen(detrended, expected, config.max_points, config.seed, params.shift,
                         params.scale);
    if (!fit) return std::unexpected(std::move(fit.error()));
    return RescaleParams{fit->shift, fit->scale, params.drift - drift_slope * fit->scale};
}

Outcome<RescaleParams> rescale_to_levels(std::span<const float> signal,
                                         std::span<const std::uint64_t> map,
                                         std::span<const float> levels,
                                         const RescaleParams& params,
                                         const RescaleConfig& config) {
    const auto bases = static_cast<std::int64_t>(map.size()) - 1;
    if (static_cast<std::int64_t>(levels.size()) != bases)
        return std::unexpected(
            fmt::format("rescale: levels length {} != map_len - 1 ({})", levels.size(), bases));
    const std::size_t n = levels.size();

    std::vector<float> dwell(n);
    for (std::size_t i = 0; i < n; ++i)
        dwell[i] = static_cast<float>(static_cast<std::int64_t>(map[i + 1] - map[i]));

    const std::uint64_t trunc = config.truncation;
    if (n < config.min_filtered)
        return std::unexpected(fmt::format("rescale: too few bases ({}) for min_filtered ({})", n,
                                           config.min_filtered));
    // Checked before the subtraction below, which would otherwise wrap: n = 10 with truncation 3
    // leaves 4 bases to compare with min_filtered.
    if (n / 2 < trunc)
        return std::unexpected(
            fmt::format("rescale: too few bases ({}) for truncation ({})", n, trunc));
    if (n - 2 * trunc < config.min_filtered)
        return std::unexpected(fmt::format(
            "rescale: too few bases after truncation ({}) for min_filtered ({})", n - 2 * trunc,
            config.min_filtered));

    // Only the first two dwell quantiles are read, as the open lower and upper bounds.
    auto dwell_bounds = calculate_quantiles(dwell, config.dwell_quantiles);
    if (!dwell_bounds) return std::unexpected(std::move(dwell_bounds.error()));
    const float d_lo = (*dwell_bounds)[0], d_hi = (*dwell_bounds)[1];

    float level_sum = 0.0f;
    for (const float level : levels) level_sum += level;
    const float mean_level = level_sum / static_cast<float>(n);

    // Keep bases of ordinary dwell whose level is far enough from the mean to carry scale
    // information; average each one's samples.
    std::vector<float> observed, expected, midpoints;
    for (std::size_t i = trunc; i < n - trunc; ++i) {
        // Strict bounds exclude bases whose dwell equals either quantile; the negated forms also
        // drop NaN.
        if (!(d_lo < dwell[i] && dwell[i] < d_hi)) continue;
        if (!(std::fabs(levels[i] - mean_level) > config.level_threshold)) continue;
        // Clamped to the signal so that a map reaching past it reads no samples beyond the end.
        const std::size_t from = std::min<std::uint64_t>(map[i], signal.size());
        const std::size_t to = std::min<std::uint64_t>(map[i + 1], signal.size());
        float sum = 0.0f;
        for (std::size_t t = from; t < to; ++t) sum += signal[t];
        observed.push_back(sum / dwell[i]);
        expected.push_back(levels[i]);
        midpoints.push_back(
            static_cast<float>((static_cast<double>(map[i]) + static_cast<double>(map[i + 1])) / 2.0));
    }
    if (observed.size() < config.min_filtered)
        return std::unexpected(
            fmt::format("rescale: too few bases passed filtering ({}) for min_filtered ({})",
                        observed.size(), config.min_filtered));

    // Puts each average in the space of the current normalisation, the same affine form with drift
    // applied at the base's midpoint.
    for (std::size_t i = 0; i < observed.size(); ++i)
        observed[i] = ((observed[i] - params.shift) - params.drift * midpoints[i]) / params.scale;
    return theil_sen_with_drift(observed, expected, midpoints, params, config);
}

}  // namespace orvalune::signal
