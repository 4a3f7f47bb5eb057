#include "refine_stage.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace orvalune::signal::detail {

namespace {

// The aligner expects a map it can index the signal with directly.
bool map_is_refinable(const ProcessedRead& read) {
    const auto& map = read.seq_to_sig_map;
    if (map.size() != read.sequence.size() + 1) return false;
    if (std::ranges::any_of(map, [](std::int64_t x) { return x < 0; })) return false;
    if (static_cast<std::uint64_t>(map.back()) > read.signal.size()) return false;
    return map.front() < map.back();
}

}  // namespace

void refine_stage(ProcessedRead& read, const ReadPrepOptions& options) {
    if (!options.refine || read.sequence.empty() || !read.expected_levels) return;
    if (!map_is_refinable(read)) return;

    const RefineOptions& refine = *options.refine;
    std::vector<std::uint64_t> map(read.seq_to_sig_map.begin(), read.seq_to_sig_map.end());
    std::vector<float> levels(read.expected_levels->begin(), read.expected_levels->end());
    (void)refine;

    // REFINE CALL GOES HERE: build the refinement settings from `refine`
    // (seed, half_bandwidth, scale_iters; rescaling quantiles 0.05, 0.10, ...,
    // 0.95) and call refine_signal_map(settings, read.signal, map, levels).
    // On success with a map of map.size() entries, copy it back into
    // read.seq_to_sig_map as int64; on any failure leave the map untouched.
    (void)map;
    (void)levels;
}

}  // namespace orvalune::signal::detail
