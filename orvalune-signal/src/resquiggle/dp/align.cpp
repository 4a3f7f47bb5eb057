// The stretch driver: one row per base, the first row entered from a virtual row that pins
// base 0 to the first sample, then the traceback.

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "orvalune/signal/resquiggle/dp.hpp"

namespace orvalune::signal {

namespace {

// Rows must cover the stretch, move forward and overlap their predecessor, or the row fills
// would index outside the previous row.
std::optional<std::string> check_band_geometry(const Band& band, std::size_t num_bases,
                                               std::size_t num_samples) {
    if (band.start.size() != num_bases || band.end.size() != num_bases || num_bases == 0)
        return fmt::format("sequence band has {} rows for {} bases", band.start.size(), num_bases);
    for (std::size_t b = 0; b < num_bases; ++b) {
        const bool inside = band.start[b] < band.end[b] && band.end[b] <= num_samples;
        const bool follows =
            b == 0 || (band.start[b - 1] <= band.start[b] && band.start[b] <= band.end[b - 1]);
        if (!inside || !follows)
            return fmt::format("sequence band row {} does not fit the stretch", b);
    }
    if (band.start[0] != 0 || band.end[num_bases - 1] != num_samples)
        return fmt::format("sequence band does not span the stretch of {} samples", num_samples);
    return std::nullopt;
}

}  // namespace

Outcome<StretchAlignment> align_stretch(std::span<const float> stretch,
                                        std::span<const float> levels, const Band& sequence_band,
                                        std::optional<DwellPenalty> penalty,
                                        DpBackend backend) {
    AlignWorkspace workspace;
    return align_stretch(stretch, levels, sequence_band, penalty, workspace, backend);
}

Outcome<StretchAlignment> align_stretch(std::span<const float> stretch,
                                        std::span<const float> levels, const Band& sequence_band,
                                        std::optional<DwellPenalty> penalty,
                                        AlignWorkspace& workspace, DpBackend backend) {
    const std::size_t n = levels.size();
    if (auto problem = check_band_geometry(sequence_band, n, stretch.size()))
        return std::unexpected(std::move(*problem));
    const auto& start = sequence_band.start;
    const auto& end = sequence_band.end;

    const std::vector<std::uint64_t> row_offset = band_row_offsets(sequence_band);
    // Every row fill writes each cell of its row, so the matrix is not initialised first. The
    // padding lets the fill write rows in place.
    const std::size_t cells = row_offset[n];
    workspace.scores.resize(cells + FILL_ROWS_PADDING);
    workspace.traces.resize(cells + FILL_ROWS_PADDING);
    const std::span<float> scores(workspace.scores.data(), cells + FILL_ROWS_PADDING);
    const std::span<std::uint32_t> traces(workspace.traces.data(), cells + FILL_ROWS_PADDING);
    std::uint64_t widest = 0;
    for (std::size_t b = 0; b < n; ++b) widest = std::max(widest, end[b] - start[b]);
    DpContext context(penalty, widest, backend);

    // A virtual previous row whose only finite cell sits one sample before the stretch.
    std::vector<float> virtual_row(end[0], std::numeric_limits<float>::infinity());
    virtual_row[0] = 0.0f;
    context.fill_rows(scores, traces, row_offset, virtual_row, stretch, levels, sequence_band);

    StretchAlignment result;
    result.boundaries.assign(n + 1, 0);
    banded_traceback(result.boundaries, sequence_band, row_offset, traces);
    result.score = scores[cells - 1];
    return result;
}

}  // namespace orvalune::signal
