#include "orvalune/signal/resquiggle/refine.hpp"

#include <algorithm>
#include <new>

#include <fmt/format.h>

#include "orvalune/signal/resquiggle/bands.hpp"
#include "orvalune/signal/resquiggle/dp.hpp"

namespace orvalune::signal {

namespace {

// 16 MiB of scores and traces: the matrix of a read of ~190,000 samples with the default band.
constexpr std::size_t kMaxKeptCells = std::size_t{1} << 21;

// Median of the input map's dwells; the mean of the two middle values for an even count.
float median_dwell(std::span<const std::uint64_t> map) {
    std::vector<std::uint64_t> dwells(map.size() - 1);
    for (std::size_t i = 0; i + 1 < map.size(); ++i) dwells[i] = map[i + 1] - map[i];
    const std::size_t mid = dwells.size() / 2;
    std::nth_element(dwells.begin(), dwells.begin() + mid, dwells.end());
    const std::uint64_t upper = dwells[mid];
    if (dwells.size() % 2 == 1) return static_cast<float>(upper);
    const std::uint64_t lower = *std::max_element(dwells.begin(), dwells.begin() + mid);
    return static_cast<float>(lower + upper) / 2.0f;
}

void normalise_into(std::vector<float>& out, std::span<const float> signal,
                    const RescaleParams& p) {
    out.resize(signal.size());
    for (std::size_t t = 0; t < signal.size(); ++t)
        out[t] = ((signal[t] - p.shift) - p.drift * static_cast<float>(t)) / p.scale;
}

// One alignment of the normalised signal inside the band around `map`; absolute boundaries.
Outcome<std::vector<std::uint64_t>> align_once(const RefineSettings& settings,
                                               std::span<const float> normalised,
                                               std::span<const std::uint64_t> map,
                                               std::span<const float> levels,
                                               const std::optional<DwellPenalty>& penalty,
                                               AlignWorkspace& workspace) {
    if (map.size() != levels.size() + 1)
        return std::unexpected(
            fmt::format("map length {} != seq_len + 1 ({})", map.size(), levels.size() + 1));
    if (settings.half_bandwidth == 0) return std::unexpected("half_bandwidth must be > 0");

    const std::uint64_t first = map.front();
    const std::uint64_t num_samples = map.back() - first;
    std::vector<std::uint64_t> relative(map.size());
    for (std::size_t i = 0; i < map.size(); ++i) relative[i] = map[i] - first;

    auto sequence_band =
        sequence_band_from_map(relative, num_samples, settings.half_bandwidth, settings.min_step);
    if (!sequence_band) return std::unexpected(std::move(sequence_band.error()));

    auto aligned = align_stretch(normalised.subspan(first, num_samples), levels, *sequence_band,
                                 penalty, workspace);
    if (!aligned) return std::unexpected(std::move(aligned.error()));
    for (auto& boundary : aligned->boundaries) boundary += first;
    return std::move(aligned->boundaries);
}

}  // namespace

RefineSettings read_preparation_refine_settings(std::optional<std::uint64_t> seed,
                                                std::uint64_t half_bandwidth,
                                                std::uint32_t scale_iters) {
    RefineSettings settings;
    settings.rescale.seed = seed;
    settings.half_bandwidth = half_bandwidth;
    settings.scale_iters = scale_iters;
    return settings;
}

namespace {

Outcome<RefineResult> refine_rounds(const RefineSettings& settings, std::span<const float> signal,
                                    std::span<const std::uint64_t> map,
                                    std::span<const float> levels, RefineWorkspace& workspace) {
    // Callers promise a non-empty map inside the signal; a broken promise must not read outside
    // it.
    if (map.size() < 2 || map.front() >= map.back() || map.back() > signal.size())
        return std::unexpected(fmt::format("map range does not lie inside the signal of {} samples",
                                           signal.size()));

    RescaleParams params;
    if (settings.rough_rescale_config) {
        auto rough = rough_rescale(signal, map, levels, *settings.rough_rescale_config);
        if (!rough) return std::unexpected(std::move(rough.error()));
        params.shift = rough->shift;
        params.scale = rough->scale;
    }

    std::optional<DwellPenalty> penalty = settings.dwell_penalty;
    if (penalty && penalty->target_dwell <= 0.0f) penalty->target_dwell = median_dwell(map);

    std::vector<std::uint64_t> current(map.begin(), map.end());
    std::vector<float>& normalised = workspace.normalised;
    const std::uint32_t rounds = std::max<std::uint32_t>(settings.scale_iters, 1);
    for (std::uint32_t round = 0; round < rounds; ++round) {
        normalise_into(normalised, signal, params);
        auto next = align_once(settings, normalised, current, levels, penalty, workspace.align);
        if (!next) return std::unexpected(std::move(next.error()));
        if (settings.scale_iters > 0) {
            // A failed rescale keeps the previous normalisation; the new map still counts.
            if (auto rescaled = rescale_to_levels(signal, *next, levels, params, settings.rescale))
                params = *rescaled;
        }
        current = std::move(*next);
    }
    return RefineResult{std::move(current), params.shift, params.scale, params.drift};
}

}  // namespace

Outcome<RefineResult> refine_signal_map(const RefineSettings& settings,
                                        std::span<const float> signal,
                                        std::span<const std::uint64_t> map,
                                        std::span<const float> levels) {
    RefineWorkspace workspace;
    return refine_signal_map(settings, signal, map, levels, workspace);
}

Outcome<RefineResult> refine_signal_map(const RefineSettings& settings,
                                        std::span<const float> signal,
                                        std::span<const std::uint64_t> map,
                                        std::span<const float> levels, RefineWorkspace& workspace) {
    // The matrix holds about (2 * half_bandwidth + 1) cells per sample; an enormous bandwidth
    // on a long read can exceed memory, which must fail this read, not the process.
    try {
        auto result = refine_rounds(settings, signal, map, levels, workspace);
        // A worker keeps its buffers for the next read, but not those of an exceptionally long
        // one: they would stay with the thread for the rest of the process.
        if (workspace.align.scores.capacity() > kMaxKeptCells) workspace.align = {};
        return result;
    } catch (const std::bad_alloc&) {
        return std::unexpected("out of memory for the alignment band");
    }
}

}  // namespace orvalune::signal
