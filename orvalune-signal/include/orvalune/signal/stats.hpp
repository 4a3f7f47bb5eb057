#pragma once
// Per-base level statistics over many sample spans of one signal, and the two
// median helpers shared with read normalisation and the rescaling estimators.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvalune::signal {

// Half-open sample range [start, end). May be empty, inverted or reach outside
// the signal; span_stats decides what to keep from SpanStatsSettings.
struct SampleSpan {
    std::int64_t start = 0;
    std::int64_t end = 0;
};

// Value written to every output of a span that yields no data.
struct SpanFill {
    enum class Kind : std::uint8_t { Nan, Zero, Value };
    Kind kind = Kind::Zero;
    float value = 0.0f;  // used only by Kind::Value

    static constexpr SpanFill Nan() { return {Kind::Nan, 0.0f}; }
    static constexpr SpanFill Zero() { return {Kind::Zero, 0.0f}; }
    static constexpr SpanFill Value(float v) { return {Kind::Value, v}; }
    float resolve() const;
};

struct SpanStatsSettings {
    // Present: statistics (dwell aside) are computed on the median/MAD
    // normalised signal and this is the MAD floor. Absent: raw signal.
    std::optional<float> normalize_min_mad;
    SpanFill fill = SpanFill::Zero();
    // true: intersect each span with [0, L); false: keep only spans already inside.
    bool clamp_spans = true;
    // true: per-span median by median_numpy; false: by median_via_select.
    bool numpy_median = true;
    // Present: the prefix sums start at this sample (when it lies before the first kept span)
    // instead of at the first kept span. A span's mean and std depend on where the running sums
    // start, through their rounding; a call over a few spans of a read given the start of the
    // call over all its spans reproduces that call's values exactly.
    std::optional<std::int64_t> prefix_start;
};

// Caller-owned outputs, one element per span (at least). Absent optional
// outputs are neither computed nor written.
struct SpanStatsOutputs {
    std::span<float> dwell;
    std::span<float> mean;
    std::span<float> std;
    std::optional<std::span<float>> median;
    std::optional<std::span<float>> range;
    std::optional<std::span<float>> skew;
    std::optional<std::span<float>> kurtosis;
};

// Reused buffers so that span_stats never allocates per span. Contents carry
// no meaning between calls.
struct SpanScratch {
    std::vector<float> normalized;     // copy of the signal, normalisation only
    std::vector<double> prefix_sum;    // running sum of working values
    std::vector<double> prefix_sq;     // running sum of squared working values
    std::vector<std::size_t> boundaries;  // where those sums are kept, when not everywhere
    std::vector<float> span_values;    // one span's values for median/range/moments
};

void span_stats(std::span<const float> signal, std::span<const SampleSpan> spans,
                const SpanStatsSettings& settings, SpanScratch& scratch,
                const SpanStatsOutputs& outputs);

// Median in the IEEE 754 total order, found by selection (may reorder values).
// Empty input gives 0.0.
float median_via_select(std::span<float> values);

// The values of ranks `ranks` (ascending, each below values.size()) of `values` in the IEEE 754
// total order (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN), written to out[i] for ranks[i],
// bit for bit as a full sort would place them. Linear in the number of values: a few passes of
// radix selection narrow each wanted rank down to a handful of values.
void select_ranks(std::span<const float> values, std::span<const std::size_t> ranks,
                  std::span<float> out);

// Median with NumPy's conventions: sorts values, NaN propagates, empty gives NaN.
float median_numpy(std::span<float> values);

struct PerBaseStats {
    std::vector<float> mean;
    std::vector<float> median;
    std::vector<float> std;
    std::vector<float> range;
    std::vector<float> skew;
    std::vector<float> kurtosis;
};

// Six per-base statistics for B = len(map) - 1 bases (0 for an empty map),
// computed with the read pipeline's settings: raw signal, zero fill, clamped
// spans, NumPy median.
PerBaseStats compute_per_base_stats(std::span<const float> signal,
                                    std::span<const std::int64_t> seq_to_sig_map);

}  // namespace orvalune::signal
