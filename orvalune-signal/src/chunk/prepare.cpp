#include "orvalune/signal/chunk/prepare.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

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
// trimmed sample, then the closing entry num_samples - trim_offset.
std::vector<std::int64_t> moves_to_map(const RawReadInput& in) {
    std::vector<std::int64_t> map;
    map.reserve(static_cast<std::size_t>(std::count(in.move_table.begin(), in.move_table.end(), 1)) + 1);
    const auto stride = static_cast<std::int64_t>(in.stride);
    for (std::size_t l = 0; l < in.move_table.size(); ++l) {
        if (in.move_table[l] == 1) map.push_back(stride * static_cast<std::int64_t>(l));
    }
    map.push_back(wrapping_sub(static_cast<std::int64_t>(in.num_samples), in.trim_offset));
    return map;
}

void reverse_read(std::vector<float>& signal, std::vector<std::int64_t>& map) {
    const auto n = static_cast<std::int64_t>(signal.size());
    std::ranges::reverse(signal);
    std::ranges::reverse(map);
    for (std::int64_t& x : map) x = wrapping_sub(n, x);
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

// Median/MAD normalisation. The signal holds whole DAC values, so both medians come from
// counting the values (a histogram over their range) rather than from a selection over a
// scratch copy: linear in the read length, and exactly the values median_via_select gives,
// because every quantity involved (values, the median, absolute deviations) is a small
// multiple of 0.5 that 32-bit floats represent exactly.
void normalise(std::vector<float>& signal, std::span<const std::int16_t> raw) {
    const std::size_t n = raw.size();
    const auto [lo_it, hi_it] = std::ranges::minmax_element(raw);
    const std::int64_t lo = *lo_it, hi = *hi_it;
    const std::size_t k = n / 2;

    std::vector<std::uint32_t> hist(static_cast<std::size_t>(hi - lo + 1), 0);
    for (std::int16_t x : raw) ++hist[static_cast<std::size_t>(x - lo)];
    const Neighbours med = select_counted(hist, lo, k);
    const float median = counted_median(med, n, 1.0f);

    // Twice the absolute deviation, an integer because the median is a whole or half value.
    const std::int64_t twice_median = n % 2 == 1 ? 2 * med.at : med.below + med.at;
    const std::int64_t max_dev = std::max(std::abs(2 * lo - twice_median), std::abs(2 * hi - twice_median));
    hist.assign(static_cast<std::size_t>(max_dev + 1), 0);
    for (std::int16_t x : raw) ++hist[static_cast<std::size_t>(std::abs(2 * std::int64_t{x} - twice_median))];
    const float scale = counted_median(select_counted(hist, 0, k), n, 0.5f) * kMadToSigma;

    if (scale < kMinScale) {  // flat signal: centre only
        for (float& x : signal) x -= median;
    } else {
        for (float& x : signal) x = (x - median) / scale;
    }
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

std::optional<ProcessedRead> process_read(const RawReadInput& input, const SignalAnchor& anchor,
                                          const ReadPrepOptions& options) {
    const std::uint64_t start = static_cast<std::uint64_t>(std::max<std::int64_t>(input.trim_offset, 0));
    const std::uint64_t end = std::min<std::uint64_t>(input.signal.size(), input.num_samples);
    if (start >= end) return std::nullopt;

    ProcessedRead read;
    read.seq_to_sig_map = moves_to_map(input);
    const auto* basecall = std::get_if<BasecallAnchor>(&anchor);
    // Without a move the basecall anchor has no base: skip the signal work.
    if (basecall && read.seq_to_sig_map.size() < 2) return std::nullopt;

    read.signal.assign(input.signal.begin() + static_cast<std::ptrdiff_t>(start),
                       input.signal.begin() + static_cast<std::ptrdiff_t>(end));
    if (options.reverse_signal) reverse_read(read.signal, read.seq_to_sig_map);
    if (options.normalize) {
        normalise(read.signal, input.signal.subspan(start, end - start));
    }

    if (basecall) {
        read.sequence.assign(basecall->sequence);
    } else {
        const auto& ref = std::get<ReferenceAnchor>(anchor);
        if (!anchor_on_reference(ref, read.signal, read.seq_to_sig_map)) return std::nullopt;
        read.sequence.assign(ref.sequence);
    }

    if (options.kmer_table) {
        read.expected_levels = expected_levels(read.sequence, *options.kmer_table, options.kmer_len,
                                               options.kmer_center_idx);
        detail::refine_stage(read, options);
    }
    if (read.seq_to_sig_map.size() < 2) return std::nullopt;
    return read;
}

}  // namespace orvalune::signal
