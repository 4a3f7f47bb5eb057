#include <algorithm>
#include <cmath>
#include <limits>

#include "orvalune/signal/resquiggle/dp.hpp"

namespace orvalune::signal {

namespace {

// ceil(T) clamped to [4, 256]; a target that is not positive counts as 0.
std::uint32_t max_dwell_for(float target) {
    std::uint32_t ceiling = 0;
    if (target >= 256.0f) ceiling = 256;
    else if (target > 0.0f) ceiling = static_cast<std::uint32_t>(std::ceil(target));
    return std::min<std::uint32_t>(std::max<std::uint32_t>(ceiling, 4), 256);
}

}  // namespace

void ViterbiBuffers::ensure(std::size_t width) {
    if (cost.size() < width) cost.resize(width, 0.0f);
    if (diag.size() < width) diag.resize(width, std::numeric_limits<float>::infinity());
}

StepBuffers::StepBuffers(const DwellPenalty& dwell, std::size_t capacity)
    : max_dwell(max_dwell_for(dwell.target_dwell)) {
    const float target = dwell.target_dwell, weight = dwell.weight;
    for (std::size_t i = 0; i < penalty.size(); ++i) {
        const auto extra = static_cast<float>(i);  // samples after the segment's first
        if (target > extra) {
            penalty[i] = weight * (target - extra) * (target - extra);
        } else if (i == 0) {
            // ln(0 / T + 1) = 0 for any T; written out so that a zero target gives no NaN.
            penalty[i] = 0.0f;
        } else {
            penalty[i] = weight * std::log(extra / target + 1.0f);
        }
    }
    ensure(capacity);
}

void StepBuffers::ensure(std::size_t width) {
    plain.ensure(width);
    if (sub_scores.size() < width) {
        sub_scores.resize(width);
        sub_starts.resize(width);
        // Room for whole vectors past the last cell: the vector kernels store full blocks.
        best.resize(width + 16);
        best_traces.resize(width + 16);
        reached.resize((width + 16) / 8 + 8);
    }
    if (prefix.size() < width + 1) prefix.resize(width + 1);
}

}  // namespace orvalune::signal
