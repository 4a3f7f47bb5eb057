#include "orvalune/signal/chunk/prepare.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "orvalune/signal/mapping.hpp"
#include "orvalune/signal/resquiggle/kmer_levels.hpp"
#include "orvalune/signal/stats.hpp"
#include "refine_stage.hpp"

namespace orvalune::signal {

namespace {

constexpr float kMadToSigma = 1.4826f;
constexpr float kMinScale = 1e-10f;

// Map arithmetic wraps instead of overflowing: the inputs come from callers
// unchecked, and a wrapped entry is simply out of range for every consumer.
std::int64_t wrapping_sub(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

// Sample position of every move (entries equal to 1), relative to the first
// trimmed sample, then the closing entry num_samples - trim_offset. Both loops
// are branch-free: the count vectorises, and every entry's position is written
// to the next free slot, which only a move keeps.
void moves_to_map(const RawReadInput& in, std::vector<std::int64_t>& map) {
    std::size_t moves = 0;
    for (const std::uint8_t m : in.move_table) moves += m == 1;
    map.resize(moves + 1);
    const auto stride = static_cast<std::int64_t>(in.stride);
    std::size_t k = 0;
    for (std::size_t l = 0; l < in.move_table.size(); ++l) {
        map[k] = stride * static_cast<std::int64_t>(l);  // slot `moves` is the closing entry's
        k += in.move_table[l] == 1;
    }
    map[moves] = wrapping_sub(static_cast<std::int64_t>(in.num_samples), in.trim_offset);
}

void reverse_map(std::vector<std::int64_t>& map, std::int64_t n) {
    std::ranges::reverse(map);
    for (std::int64_t& x : map) x = wrapping_sub(n, x);
}

// Element-wise passes over a read's samples, written once and compiled twice: for the baseline
// instruction set and, chosen at run time, for AVX2 (twice the lanes of the baseline's SSE2, so
// the conversion and the division run about twice as fast). The bodies are plain loops that
// vectorise without a branch inside, inlined into a wrapper per instruction set; every lane
// computes what the scalar expression computes, so both give the same bits.
[[gnu::always_inline]] inline std::pair<std::int16_t, std::int16_t> value_range_body(
    const std::int16_t* src, std::size_t n) {
    std::int16_t lo = src[0], hi = src[0];
    for (std::size_t i = 0; i < n; ++i) {  // not minmax_element: this vectorises
        const std::int16_t x = src[i];     // by value: min and max of a reference into the
        lo = std::min(lo, x);              // array do not vectorise
        hi = std::max(hi, x);
    }
    return {lo, hi};
}

[[gnu::always_inline]] inline void convert_body(const std::int16_t* src, std::size_t n, bool reverse,
                                                float* dst) {
    if (reverse) {
        for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(src[n - 1 - i]);
    } else {
        for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i]);
    }
}

// x - median for a flat signal, (x - median) / scale otherwise: four loops so that none has a
// branch inside.
[[gnu::always_inline]] inline void normalise_body(const std::int16_t* src, std::size_t n, bool reverse,
                                                  float median, float scale, float* dst) {
    const bool flat = scale < kMinScale;
    if (reverse && flat) {
        for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(src[n - 1 - i]) - median;
    } else if (reverse) {
        for (std::size_t i = 0; i < n; ++i) dst[i] = (static_cast<float>(src[n - 1 - i]) - median) / scale;
    } else if (flat) {
        for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i]) - median;
    } else {
        for (std::size_t i = 0; i < n; ++i) dst[i] = (static_cast<float>(src[i]) - median) / scale;
    }
}

std::pair<std::int16_t, std::int16_t> value_range_baseline(const std::int16_t* src, std::size_t n) {
    return value_range_body(src, n);
}
void convert_baseline(const std::int16_t* src, std::size_t n, bool reverse, float* dst) {
    convert_body(src, n, reverse, dst);
}
void normalise_baseline(const std::int16_t* src, std::size_t n, bool reverse, float median,
                        float scale, float* dst) {
    normalise_body(src, n, reverse, median, scale, dst);
}

#if defined(__x86_64__) && defined(__GNUC__)
#define ORVALUNE_AVX2 __attribute__((target("avx2")))
ORVALUNE_AVX2 std::pair<std::int16_t, std::int16_t> value_range_avx2(const std::int16_t* src,
                                                                     std::size_t n) {
    return value_range_body(src, n);
}
ORVALUNE_AVX2 void convert_avx2(const std::int16_t* src, std::size_t n, bool reverse, float* dst) {
    convert_body(src, n, reverse, dst);
}
ORVALUNE_AVX2 void normalise_avx2(const std::int16_t* src, std::size_t n, bool reverse, float median,
                                  float scale, float* dst) {
    normalise_body(src, n, reverse, median, scale, dst);
}
#undef ORVALUNE_AVX2
bool use_avx2() { return __builtin_cpu_supports("avx2"); }
#else
bool use_avx2() { return false; }
#define value_range_avx2 value_range_baseline
#define convert_avx2 convert_baseline
#define normalise_avx2 normalise_baseline
#endif

// Smallest and largest sample of a non-empty read.
std::pair<std::int16_t, std::int16_t> value_range(std::span<const std::int16_t> raw) {
    return use_avx2() ? value_range_avx2(raw.data(), raw.size())
                      : value_range_baseline(raw.data(), raw.size());
}

void convert_samples(const std::int16_t* src, std::size_t n, bool reverse, float* dst) {
    use_avx2() ? convert_avx2(src, n, reverse, dst) : convert_baseline(src, n, reverse, dst);
}

void normalise_samples(const std::int16_t* src, std::size_t n, bool reverse, float median,
                       float scale, float* dst) {
    use_avx2() ? normalise_avx2(src, n, reverse, median, scale, dst)
               : normalise_baseline(src, n, reverse, median, scale, dst);
}

// The k-th and (k-1)-th smallest of the values counted in `hist` (value = index + base).
struct Neighbours {
    std::int64_t below = 0;  // (k-1)-th smallest, meaningful when k > 0
    std::int64_t at = 0;     // k-th smallest
};

Neighbours select_counted(const std::vector<std::uint32_t>& hist, std::int64_t base, std::size_t k) {
    Neighbours out;
    std::size_t seen = 0;
    bool have_below = k == 0;
    for (std::size_t v = 0; v < hist.size(); ++v) {
        if (hist[v] == 0) continue;
        const std::size_t next = seen + hist[v];
        if (!have_below && next >= k) {  // holds the (k-1)-th smallest
            out.below = static_cast<std::int64_t>(v) + base;
            have_below = true;
        }
        if (next > k) {
            out.at = static_cast<std::int64_t>(v) + base;
            return out;
        }
        seen = next;
    }
    return out;
}

// Median of the counted values with the midpoint rule of median_via_select, as a float.
float counted_median(const Neighbours& nb, std::size_t n, float unit) {
    const float upper = static_cast<float>(nb.at) * unit;
    if (n % 2 == 1) return upper;
    return (static_cast<float>(nb.below) * unit + upper) * 0.5f;
}

// Counts of the values in [0, bins) produced by value_of(x) for every x in raw. Four
// interleaved tables: a slowly varying signal hits the same bin again and again, and a single
// table would make every increment wait for the previous one.
template <class ValueOf>
void count_values(std::span<const std::int16_t> raw, std::size_t bins, ValueOf&& value_of,
                  std::vector<std::uint32_t>& hist) {
    hist.assign(4 * bins, 0);
    std::uint32_t* h0 = hist.data();
    std::uint32_t* h1 = h0 + bins;
    std::uint32_t* h2 = h1 + bins;
    std::uint32_t* h3 = h2 + bins;
    const std::size_t n = raw.size();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        ++h0[value_of(raw[i])];
        ++h1[value_of(raw[i + 1])];
        ++h2[value_of(raw[i + 2])];
        ++h3[value_of(raw[i + 3])];
    }
    for (; i < n; ++i) ++h0[value_of(raw[i])];
    for (std::size_t v = 0; v < bins; ++v) h0[v] += h1[v] + h2[v] + h3[v];
    hist.resize(bins);
}

// Median and scale of the normalisation. The signal holds whole DAC values, so both medians
// come from counting the values (a histogram over their range) rather than from a selection
// over a scratch copy: linear in the read length, and exactly the values median_via_select
// gives, because every quantity involved (values, the median, absolute deviations) is a small
// multiple of 0.5 that 32-bit floats represent exactly.
struct Normalisation {
    float median = 0.0f;
    float scale = 0.0f;
};

Normalisation normalisation_of(std::span<const std::int16_t> raw) {
    const std::size_t n = raw.size();
    const auto [lo_v, hi_v] = value_range(raw);
    const std::int64_t lo = lo_v, hi = hi_v;
    const std::size_t k = n / 2;

    std::vector<std::uint32_t> hist;
    count_values(raw, static_cast<std::size_t>(hi - lo + 1),
                 [lo](std::int16_t x) { return static_cast<std::size_t>(x - lo); }, hist);
    const Neighbours med = select_counted(hist, lo, k);
    const float median = counted_median(med, n, 1.0f);

    // Twice the absolute deviation, an integer because the median is a whole or half value.
    const std::int64_t twice_median = n % 2 == 1 ? 2 * med.at : med.below + med.at;
    const std::int64_t max_dev = std::max(std::abs(2 * lo - twice_median), std::abs(2 * hi - twice_median));
    // The deviations' counts follow from the values' counts: no second pass over the samples.
    std::vector<std::uint32_t> dev_hist(static_cast<std::size_t>(max_dev + 1), 0);
    for (std::size_t v = 0; v < hist.size(); ++v) {
        const std::int64_t twice_value = 2 * (static_cast<std::int64_t>(v) + lo);
        dev_hist[static_cast<std::size_t>(std::abs(twice_value - twice_median))] += hist[v];
    }
    const float scale = counted_median(select_counted(dev_hist, 0, k), n, 0.5f) * kMadToSigma;
    return {median, scale};
}

// The prepared signal in one pass over the raw samples: converted to float, in reverse order
// when asked, and normalised: x - median for a flat signal, (x - median) / scale otherwise.
void prepare_signal(std::span<const std::int16_t> raw, bool reverse, bool normalize,
                    std::vector<float>& out) {
    const std::size_t n = raw.size();
    out.resize(n);
    if (!normalize) {
        convert_samples(raw.data(), n, reverse, out.data());
        return;
    }
    const Normalisation norm = normalisation_of(raw);
    normalise_samples(raw.data(), n, reverse, norm.median, norm.scale, out.data());
}

// Re-expresses the map in reference positions and crops the signal to the
// reference's span. False when nothing of the reference lies on the signal.
bool anchor_on_reference(const ReferenceAnchor& ref, std::vector<float>& signal,
                         std::vector<std::int64_t>& map) {
    // An alignment spanning more reference positions than the reference holds
    // is inconsistent, and a huge one would otherwise allocate without bound.
    if (aligned_reference_length(ref.cigar) > ref.sequence.size()) return false;
    map = ref_to_signal(map, ref.cigar);
    if (map.size() < 2) return false;
    const auto n = static_cast<std::int64_t>(signal.size());
    const std::int64_t w = std::max<std::int64_t>(map.front(), 0);
    const std::int64_t v = std::min<std::int64_t>(map.back(), n);
    if (w >= v) return false;
    signal.erase(signal.begin() + v, signal.end());
    signal.erase(signal.begin(), signal.begin() + w);
    for (std::int64_t& x : map) x = wrapping_sub(x, w);
    return true;
}

}  // namespace

bool process_read(const RawReadInput& input, const SignalAnchor& anchor, const ReadPrepOptions& options,
                  ProcessedRead& read) {
    const std::uint64_t start = static_cast<std::uint64_t>(std::max<std::int64_t>(input.trim_offset, 0));
    const std::uint64_t end = std::min<std::uint64_t>(input.signal.size(), input.num_samples);
    if (start >= end) return false;

    moves_to_map(input, read.seq_to_sig_map);
    const auto* basecall = std::get_if<BasecallAnchor>(&anchor);
    // Without a move the basecall anchor has no base: skip the signal work.
    if (basecall && read.seq_to_sig_map.size() < 2) return false;

    const std::span<const std::int16_t> trimmed = input.signal.subspan(start, end - start);
    prepare_signal(trimmed, options.reverse_signal, options.normalize, read.signal);
    if (options.reverse_signal) reverse_map(read.seq_to_sig_map, static_cast<std::int64_t>(trimmed.size()));

    if (basecall) {
        read.sequence.assign(basecall->sequence);
    } else {
        const auto& ref = std::get<ReferenceAnchor>(anchor);
        if (!anchor_on_reference(ref, read.signal, read.seq_to_sig_map)) return false;
        read.sequence.assign(ref.sequence);
    }

    read.expected_levels.reset();
    if (options.kmer_table) {
        read.expected_levels = expected_levels(read.sequence, *options.kmer_table, options.kmer_len,
                                               options.kmer_center_idx);
        detail::refine_stage(read, options);
    }
    return read.seq_to_sig_map.size() >= 2;
}

std::optional<ProcessedRead> process_read(const RawReadInput& input, const SignalAnchor& anchor,
                                          const ReadPrepOptions& options) {
    ProcessedRead read;
    if (!process_read(input, anchor, options, read)) return std::nullopt;
    return read;
}

}  // namespace orvalune::signal
