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

// Median/MAD normalisation; both medians by selection on one scratch copy.
void normalise(std::vector<float>& signal) {
    std::vector<float> scratch(signal);
    const float median = median_via_select(scratch);
    for (std::size_t i = 0; i < signal.size(); ++i) scratch[i] = std::fabs(signal[i] - median);
    const float scale = median_via_select(scratch) * kMadToSigma;
    if (scale < kMinScale) {  // flat signal: centre only (a NaN scale divides)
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
    if (options.normalize) normalise(read.signal);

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
