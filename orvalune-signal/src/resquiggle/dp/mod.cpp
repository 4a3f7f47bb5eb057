#include <cstdlib>
#include <string_view>

#include "orvalune/signal/resquiggle/dp.hpp"

namespace orvalune::signal {

DpBackend backend_cap() {
    // The library's only process-wide value: read once, thread-safe by the static's guard.
    static const DpBackend cap = [] {
        const char* value = std::getenv("ORVALUNE_DP_BACKEND");
        if (value != nullptr && std::string_view(value) == "scalar") return DpBackend::Scalar;
        return DpBackend::Auto;
    }();
    return cap;
}

DpContext::DpContext(std::optional<DwellPenalty> penalty, std::size_t capacity) {
    plain_.ensure(capacity);
    if (penalty) penalised_.emplace(*penalty, capacity);
}

float DpContext::step(std::span<float> scores, std::span<std::uint32_t> traces,
                      std::span<const float> previous, std::span<const float> values, float level,
                      std::size_t offset) {
    // Every backend choice runs the scalar fill; results never depend on it.
    if (penalised_) return step_penalised(scores, traces, previous, values, level, offset);
    return dp_step_buffered(scores, traces, previous, values, level, offset, plain_);
}

}  // namespace orvalune::signal
