#pragma once
// Signal-map refinement: align the prepared signal to the expected level of every base inside a
// band around the current map, re-estimate the normalisation from the alignment, repeat.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvalune/signal/resquiggle/dp.hpp"
#include "orvalune/signal/resquiggle/rescale.hpp"
#include "orvalune/signal/resquiggle/types.hpp"

namespace orvalune::signal {

enum class BandMode {
    AroundMap,  // the band follows the current map, half_bandwidth bases either side
};

struct RefineSettings {
    RescaleConfig rescale;
    BandMode band_mode = BandMode::AroundMap;
    std::optional<RoughRescaleConfig> rough_rescale_config = RoughRescaleConfig{};
    std::uint32_t scale_iters = 2;      // rescale rounds; at least one alignment runs
    std::uint64_t half_bandwidth = 5;   // bases either side of the current map
    std::uint64_t min_step = 2;         // separation of consecutive band starts and ends
    // target_dwell <= 0 means: the median dwell of the input map.
    std::optional<DwellPenalty> dwell_penalty = DwellPenalty{0.0f, 0.5f};
};

// The settings read preparation passes for every read: its seed, half bandwidth and number of
// rescale rounds; every other field at the values above.
RefineSettings read_preparation_refine_settings(std::optional<std::uint64_t> seed,
                                                std::uint64_t half_bandwidth,
                                                std::uint32_t scale_iters);

struct RefineResult {
    std::vector<std::uint64_t> map;  // n + 1 absolute positions; first and last as given
    float shift = 0.0f;
    float scale = 1.0f;
    float drift = 0.0f;
};

// Refines `map` (n + 1 positions into `signal`, map[0] < map[n] <= signal length) against the
// n expected `levels`.
Outcome<RefineResult> refine_signal_map(const RefineSettings& settings,
                                        std::span<const float> signal,
                                        std::span<const std::uint64_t> map,
                                        std::span<const float> levels);

// Buffers of a refinement that a caller keeps from read to read (see AlignWorkspace). A copy
// starts empty: the buffers never hold a result.
struct RefineWorkspace {
    AlignWorkspace align;
    std::vector<float> normalised;

    RefineWorkspace() = default;
    RefineWorkspace(const RefineWorkspace&) {}
    RefineWorkspace& operator=(const RefineWorkspace&) { return *this; }
    RefineWorkspace(RefineWorkspace&&) = default;
    RefineWorkspace& operator=(RefineWorkspace&&) = default;
};

// The same with `workspace`'s buffers.
Outcome<RefineResult> refine_signal_map(const RefineSettings& settings,
                                        std::span<const float> signal,
                                        std::span<const std::uint64_t> map,
                                        std::span<const float> levels, RefineWorkspace& workspace);

}  // namespace orvalune::signal
