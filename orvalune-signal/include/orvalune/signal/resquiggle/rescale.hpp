#pragma once
// Estimators that express the prepared signal in the units of the k-mer level table: quantile
// matching before the first alignment, robust line fits after each one.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvalune/signal/resquiggle/types.hpp"

namespace orvalune::signal {

// The 19 quantiles 0.05, 0.10, ..., 0.95 used to match signal and level distributions.
std::vector<float> default_rescale_quantiles();

// The rough rescale made once before the first alignment.
struct RoughRescaleConfig {
    std::uint64_t trim = 10;  // bases ignored at each end (none when the read is too short)
    std::vector<float> quantiles = default_rescale_quantiles();
};

// The rescale made after every alignment.
struct RescaleConfig {
    std::optional<std::uint64_t> seed = 42;       // Theil-Sen subsampling; none: OS-seeded
    std::uint64_t truncation = 10;                // bases ignored at each end
    std::uint64_t min_filtered = 10;              // fewest bases a fit may use
    std::array<float, 2> dwell_quantiles = {0.1f, 0.9f};  // dwells outside are not trusted
    float level_threshold = 0.2f;                 // levels this close to the mean carry no scale
    std::uint64_t max_points = 200;               // Theil-Sen sample size; 0: every point
};

// NumPy's default (linear interpolation) quantiles of `data`, one per entry of `quantiles`.
Outcome<std::vector<float>> calculate_quantiles(std::span<const float> data,
                                                std::span<const float> quantiles);

// Ordinary least-squares fit y ~ a + b x turned into an update of (shift, scale); shallow or
// non-finite slopes leave the pair unchanged.
Outcome<ShiftScale> least_squares(std::span<const float> x, std::span<const float> y, float shift,
                                  float scale);

// Theil-Sen (median of pairwise slopes) fit turned into an update of (shift, scale). With
// max_points > 0 and fewer than the points given, the slopes come from a reservoir sample
// drawn from `seed`; the intercept always uses every point.
Outcome<ShiftScale> theil_sen(std::span<const float> x, std::span<const float> y,
                              std::uint64_t max_points, std::optional<std::uint64_t> seed,
                              float shift, float scale);

// Quantile matching of the signal at base midpoints against the expected levels.
Outcome<ShiftScale> rough_rescale(std::span<const float> signal,
                                  std::span<const std::uint64_t> map,
                                  std::span<const float> levels, const RoughRescaleConfig& config);

// Fits shift, scale and a drift along the read from the kept bases: observed (already
// normalised with `params`) and expected levels, and each base's midpoint sample.
Outcome<RescaleParams> theil_sen_with_drift(std::span<const float> observed,
                                            std::span<const float> expected,
                                            std::span<const float> midpoints,
                                            const RescaleParams& params,
                                            const RescaleConfig& config);

// Re-estimates the normalisation from an alignment: `map` holds n + 1 absolute boundaries into
// `signal` (the prepared signal, not a normalised copy) and `levels` the n expected levels.
Outcome<RescaleParams> rescale_to_levels(std::span<const float> signal,
                                         std::span<const std::uint64_t> map,
                                         std::span<const float> levels,
                                         const RescaleParams& params,
                                         const RescaleConfig& config);

}  // namespace orvalune::signal
