#include <cstdlib>
#include <string_view>

#include "orvalune/signal/resquiggle/dp.hpp"
#include "kernels.hpp"

namespace orvalune::signal {

namespace {

const dp_kernels::PenalisedKernels* kernels_for(DpBackend backend) {
    switch (backend) {
        case DpBackend::Avx512: return dp_kernels::avx512_kernels();
        case DpBackend::Avx2: return dp_kernels::avx2_kernels();
        case DpBackend::Neon: return dp_kernels::neon_kernels();
        default: return &dp_kernels::scalar_kernels();
    }
}

}  // namespace

DpBackend backend_cap() {
    // The library's only process-wide value: read once, thread-safe by the static's guard.
    static const DpBackend cap = [] {
        const char* value = std::getenv("ORVALUNE_DP_BACKEND");
        if (value != nullptr && std::string_view(value) == "scalar") return DpBackend::Scalar;
        return DpBackend::Auto;
    }();
    return cap;
}

DpBackend resolve_backend(DpBackend requested) {
    // The CPU's answers do not change while the process runs; ask once.
    static const DpBackend widest = [] {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
        __builtin_cpu_init();
        if (dp_kernels::avx512_kernels() && __builtin_cpu_supports("avx512f") &&
            __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
            __builtin_cpu_supports("avx512bw"))
            return DpBackend::Avx512;
        if (dp_kernels::avx2_kernels() && __builtin_cpu_supports("avx2")) return DpBackend::Avx2;
#endif
        // Built only where every core runs it (aarch64).
        if (dp_kernels::neon_kernels()) return DpBackend::Neon;
        return DpBackend::Scalar;
    }();
    // By width: Scalar < Neon (128 bits) < Avx2 < Avx512. A CPU has fills of one family only,
    // so a request from the other family falls back to the widest fill it has up to that width.
    switch (requested) {
        case DpBackend::Scalar: return DpBackend::Scalar;
        case DpBackend::Neon: return widest == DpBackend::Neon ? DpBackend::Neon : DpBackend::Scalar;
        case DpBackend::Avx2: return widest == DpBackend::Avx512 ? DpBackend::Avx2 : widest;
        default: return widest;  // Auto, or Avx512 (the widest there is)
    }
}

DpContext::DpContext(std::optional<DwellPenalty> penalty, std::size_t capacity, DpBackend backend)
    : backend_(resolve_backend(backend)), kernels_(kernels_for(backend_)) {
    plain_.ensure(capacity);
    if (penalty) penalised_.emplace(*penalty, capacity);
}

float DpContext::step(std::span<float> scores, std::span<std::uint32_t> traces,
                      std::span<const float> previous, std::span<const float> values, float level,
                      std::size_t offset) {
    // Only the penalised fill has vector kernels: it carries almost all of the work.
    if (penalised_) return step_penalised(scores, traces, previous, values, level, offset);
    return dp_step_buffered(scores, traces, previous, values, level, offset, plain_);
}

}  // namespace orvalune::signal
