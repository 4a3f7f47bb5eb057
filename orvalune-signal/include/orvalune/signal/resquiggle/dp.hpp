#pragma once
// Banded dynamic-programming alignment of a signal stretch to a sequence of expected levels.
//
// The matrix has one row per base; row b holds one cell per sample of the base's band
// [start[b], end[b]). A cell's score is the cost of the best segmentation of the samples up to
// and including it in which base b ends on that sample: squared residuals against the levels,
// plus a dwell penalty per base when one is configured. Rows are stored back to back; a cell's
// trace is the number of earlier samples of the same base (0: the base starts here) or
// TRACE_START_MARKER (the base starts at its band start).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvalune/default_init_allocator.hpp"
#include "orvalune/signal/resquiggle/types.hpp"

namespace orvalune::signal {

namespace dp_kernels {
struct PenalisedKernels;
}

inline constexpr std::uint32_t TRACE_START_MARKER = 0xFFFFFFFFu;

// Cost of entering a row without a preceding sample: the row starts on the same sample as the
// previous one, so the previous base is taken to end at its last cell, at this price.
inline constexpr float ROW_ENTRY_FALLBACK_COST = 100.0f;

// Which row fill runs. The vector fills evaluate the same operations in the same order per cell
// as the scalar one, so results never depend on the choice; the switch exists so a deployment
// can pin the scalar fill without rebuilding.
enum class DpBackend {
    Auto,    // unset, "avx2", or anything unrecognised: the widest fill this CPU runs
    Scalar,  // ORVALUNE_DP_BACKEND=scalar
    Avx2,    // 256-bit vectors
    Avx512,  // 512-bit vectors (AVX-512 F, VL, DQ, BW)
    Neon,    // 128-bit Advanced SIMD vectors (aarch64, where every core has them)
};

// ORVALUNE_DP_BACKEND, read once per process: Scalar or Auto.
DpBackend backend_cap();

// The fill a request runs on this CPU: Auto becomes the widest supported fill, and a fill the
// CPU lacks falls back to the next narrower one (down to Scalar).
DpBackend resolve_backend(DpBackend requested);

// Scratch rows of one plain row fill, grown to the widest row seen.
struct ViterbiBuffers {
    std::vector<float> cost;  // cost[j]: squared residual of cell j
    std::vector<float> diag;  // diag[j]: score when the base starts at cell j

    void ensure(std::size_t width);
};

// Scratch of the dwell-penalised row fill.
struct StepBuffers {
    std::array<float, 256> penalty{};      // penalty[i]: a segment of i + 1 samples
    std::uint32_t max_dwell = 4;           // longest segment priced by the table
    ViterbiBuffers plain;                  // the plain sub-row's buffers
    std::vector<float> sub_scores;         // plain sub-row scores (long dwells)
    // The sub-row cell on which each sub-row cell's base starts, or TRACE_START_MARKER: a
    // running value that entering sets and staying keeps, one instruction per cell.
    std::vector<std::uint32_t> sub_starts;
    std::vector<double> prefix;            // prefix[k]: sum of squared residuals of cells < k
    // The next three hold 16 cells more than the row, so that vector kernels may load and
    // store whole blocks.
    std::vector<float> best;               // best segment ending at each cell
    std::vector<std::uint32_t> best_traces;
    // Bit c (byte c / 8, bit c % 8) is set when some candidate improved on cell c's entry
    // fallback; 8 bytes of room past the row so that it can be read a 64-bit word at a time.
    std::vector<std::uint8_t> reached;

    StepBuffers(const DwellPenalty& penalty, std::size_t capacity);
    void ensure(std::size_t width);
};

// Plain row fill (no dwell penalty). `offset` is this row's band start minus the previous
// row's: cell j of this row and cell j + offset of the previous row lie on the same sample.
// Returns the score of the row's last cell.
float dp_step_buffered(std::span<float> scores, std::span<std::uint32_t> traces,
                       std::span<const float> previous, std::span<const float> values,
                       float level, std::size_t offset, ViterbiBuffers& buffers);

class DpContext {
public:
    // Buffers sized for rows of up to `capacity` cells; they grow if a wider row comes.
    // `backend` is resolved for this CPU (resolve_backend).
    DpContext(std::optional<DwellPenalty> penalty, std::size_t capacity,
              DpBackend backend = backend_cap());

    // Fills one row; with a dwell penalty the penalised fill, else dp_step_buffered.
    float step(std::span<float> scores, std::span<std::uint32_t> traces,
               std::span<const float> previous, std::span<const float> values, float level,
               std::size_t offset);

    // Fills every row of a stretch, rows back to back from row_offset (n + 1 entries): row 0
    // from `entry` at offset 1, row b from row b - 1 at the band's offset; the rows of
    // values come from `stretch` and `band`, one level per row. The same as step() row by row.
    // With FILL_ROWS_PADDING cells of room past the last row in both matrices, the penalised
    // fill writes each row's candidates in place instead of copying them from scratch.
    void fill_rows(std::span<float> scores, std::span<std::uint32_t> traces,
                   std::span<const std::uint64_t> row_offset, std::span<const float> entry,
                   std::span<const float> stretch, std::span<const float> levels,
                   const Band& band);

    // Longest dwell priced by the penalty table (meaningful with a penalty only).
    std::uint32_t max_dwell() const { return penalised_ ? penalised_->max_dwell : 0; }

    // The fill this context runs.
    DpBackend backend() const { return backend_; }

private:
    float step_penalised(std::span<float> scores, std::span<std::uint32_t> traces,
                         std::span<const float> previous, std::span<const float> values,
                         float level, std::size_t offset);
    // One penalised row of w > 0 cells. `in_place`: the kernels may write the row's candidates
    // straight into out and out_tr, in whole blocks of up to 16 cells past the row.
    void penalised_row(float* out, std::uint32_t* out_tr, const float* prev, std::size_t p_len,
                       const float* values, std::size_t w, float level, std::size_t offset,
                       bool in_place);

    ViterbiBuffers plain_;
    std::optional<StepBuffers> penalised_;
    DpBackend backend_ = DpBackend::Scalar;
    const dp_kernels::PenalisedKernels* kernels_ = nullptr;  // the backend's kernels
};

// Cells past the last row that let DpContext::fill_rows write rows in place.
inline constexpr std::size_t FILL_ROWS_PADDING = 16;

// Base starts from the traces: out[0] = 0, out[n] = end[n - 1], base b owns [out[b], out[b+1]).
// `row_offset` has n + 1 entries; traces has row_offset[n].
void banded_traceback(std::span<std::uint64_t> out, const Band& sequence_band,
                      std::span<const std::uint64_t> row_offset,
                      std::span<const std::uint32_t> traces);

// row_offset of a sequence band: row b's first cell, n + 1 entries.
std::vector<std::uint64_t> band_row_offsets(const Band& sequence_band);

struct StretchAlignment {
    std::vector<std::uint64_t> boundaries;  // n + 1 entries relative to the stretch
    float score = 0.0f;                     // score of the last base's last cell
};

// Aligns `stretch` to `levels` (one per base) within `sequence_band`. Base 0 starts at sample 0
// and the last base ends at the last sample. Fails if the band does not fit the stretch or its
// consecutive rows do not overlap.
Outcome<StretchAlignment> align_stretch(std::span<const float> stretch,
                                        std::span<const float> levels, const Band& sequence_band,
                                        std::optional<DwellPenalty> penalty,
                                        DpBackend backend = backend_cap());

// The matrix of an alignment, kept by a caller from call to call: a worker aligning read after
// read then neither allocates nor faults in fresh pages once it has grown to the largest read.
// Its contents carry nothing from one call to the next.
struct AlignWorkspace {
    UninitVector<float> scores;
    UninitVector<std::uint32_t> traces;
};

// The same in `workspace`'s matrix.
Outcome<StretchAlignment> align_stretch(std::span<const float> stretch,
                                        std::span<const float> levels, const Band& sequence_band,
                                        std::optional<DwellPenalty> penalty,
                                        AlignWorkspace& workspace,
                                        DpBackend backend = backend_cap());

}  // namespace orvalune::signal
