#pragma once
// Bands that keep the alignment near a prior segmentation: each base may only take samples
// within a few bases of where the prior map put it.

#include <cstdint>
#include <span>

#include "orvalune/signal/resquiggle/types.hpp"

namespace orvalune::signal {

// Signal band (one entry per sample) from a map relative to its first entry: n + 1 entries with
// map[0] = 0 and map[n] = num_samples. Sample t may belong to bases within `half_bandwidth` of
// the base the map gives it.
Outcome<Band> signal_band_from_map(std::span<const std::uint64_t> relative_map,
                                   std::uint64_t num_samples, std::uint64_t half_bandwidth);

// Sequence band (one entry per base) from a signal band; consecutive band starts and ends are
// spread at least `min_step` samples apart where the band allows.
Outcome<Band> sequence_band_from_signal_band(const Band& signal_band, std::uint64_t num_bases,
                                             std::uint64_t num_samples, std::uint64_t min_step);

// The two above in one step: the same sequence band, or the same error. A non-decreasing map
// from 0 to num_samples (as every alignment returns) takes a path whose work grows with the
// bases, not the samples; other maps go through the signal band.
Outcome<Band> sequence_band_from_map(std::span<const std::uint64_t> relative_map,
                                     std::uint64_t num_samples, std::uint64_t half_bandwidth,
                                     std::uint64_t min_step);

}  // namespace orvalune::signal
