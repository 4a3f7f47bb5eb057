#include "orvalune/signal/resquiggle/dp.hpp"

namespace orvalune::signal {

void banded_traceback(std::span<std::uint64_t> out, const Band& sequence_band,
                      std::span<const std::uint64_t> row_offset,
                      std::span<const std::uint32_t> traces) {
    const std::size_t n = sequence_band.start.size();
    if (n == 0 || out.size() != n + 1 || sequence_band.end.size() != n ||
        row_offset.size() != n + 1 || traces.size() < row_offset[n])
        return;
    const auto& start = sequence_band.start;
    const auto& end = sequence_band.end;

    out[0] = 0;
    out[n] = end[n - 1];
    for (std::size_t b = n - 1; b >= 1; --b) {
        const std::uint64_t next_start = out[b + 1];
        // Base b ends on the sample before the next base starts. Traces of scored paths always
        // land inside base b's band; anything else (a fallback start on the same sample as
        // this row's, or traces of an unreachable region) is clamped instead of reading a cell
        // of another row: an empty base below the band, the band start above it.
        if (next_start <= start[b]) {
            out[b] = next_start;
            continue;
        }
        if (next_start > end[b]) {
            out[b] = start[b];
            continue;
        }
        const std::uint64_t sample = next_start - 1;
        const std::uint64_t cell_in_row = sample - start[b];
        const std::uint32_t trace = traces[row_offset[b] + cell_in_row];
        if (trace == TRACE_START_MARKER || trace > cell_in_row) {
            out[b] = start[b];
        } else {
            out[b] = sample - trace;
        }
    }
}

std::vector<std::uint64_t> band_row_offsets(const Band& sequence_band) {
    const std::size_t n = sequence_band.start.size();
    std::vector<std::uint64_t> offsets(n + 1, 0);
    for (std::size_t b = 0; b < n; ++b) {
        const std::uint64_t width = sequence_band.end[b] > sequence_band.start[b]
                                        ? sequence_band.end[b] - sequence_band.start[b]
                                        : 0;
        offsets[b + 1] = offsets[b] + width;
    }
    return offsets;
}

}  // namespace orvalune::signal
