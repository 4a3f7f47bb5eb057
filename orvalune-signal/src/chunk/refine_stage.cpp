/*
 * Runs signal-map refinement on a prepared read when it is enabled and the map passes a shape
 * check. The refined boundaries are written back only when refinement succeeds and returns the
 * same number of entries.
 */
#include "refine_stage.hpp"

#include "orvalune/signal/resquiggle/refine.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace orvalune::signal::detail {

namespace {

// The aligner expects a map it can index the signal with directly.
bool map_is_refinable(const ProcessedRead& read) {
    // All entries must be non-negative and the last must lie within the signal, so the unsigned
    // copy loses nothing. front < back rules out an empty span.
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
    // The aligner takes unsigned boundaries and float levels, so both are copied.
    std::vector<std::uint64_t> map(read.seq_to_sig_map.begin(), read.seq_to_sig_map.end());
    std::vector<float> levels(read.expected_levels->begin(), read.expected_levels->end());

    const RefineSettings settings = read_preparation_refine_settings(
        refine.seed, refine.half_bandwidth, refine.scale_iters);
    auto refined = refine_signal_map(settings, read.signal, map, levels, read.refine_workspace);
    if (!refined || refined->map.size() != map.size()) return;
    std::ranges::transform(refined->map, read.seq_to_sig_map.begin(),
                           [](std::uint64_t x) { return static_cast<std::int64_t>(x); });
}

}  // namespace orvalune::signal::detail
