#pragma once
// The parts of the dwell-penalised row fill that have no dependence between cells, one set per
// instruction set. Every set performs the same operations in the same order on every cell (no
// reassociation, no fused multiply-add), so all sets give bit-identical rows; they differ only in
// how many cells one instruction handles.

#include <cstddef>
#include <cstdint>

namespace orvalune::signal::dp_kernels {

// One penalised row's candidates: cell c (0 <= c < w) first holds `initial` with the start
// marker; then, for i = 0 .. max_dwell - 1 in order, the segment of i + 1 samples ending on c
// (starting on cell k = c - i, valid when first_k <= k <= room) is offered
//   penalty[i] + (prev[k + offset - 1] + float(prefix[c + 1] - prefix[k]))
// with trace i; then, for max_dwell <= c < reach_end, the long dwell
//   sub[c - D] + float(prefix[c + 1] - prefix[c - D + 1])
// with trace c - sub_start[c - D] (the marker stays the marker), i.e. D more samples than the
// sub-row cell's own trace. A candidate replaces the cell only when strictly smaller, so ties
// keep the earlier one. Bit c of `reached` (byte c / 8) is set when c < reach_end and the
// cell's trace is not the marker or the long dwell won, else clear.
struct PenalisedRow {
    const float* prev;         // previous row's scores
    std::int64_t offset;       // this row's band start minus the previous row's
    const double* prefix;      // w + 1 prefix sums of the residuals
    const float* penalty;      // max_dwell entries
    std::uint32_t max_dwell;
    std::int64_t first_k, room;
    const float* sub;          // plain sub-row (w - max_dwell cells when positive)
    const std::uint32_t* sub_start;  // where each sub-row cell's base starts, or the marker
    float initial;
    std::size_t w, reach_end;
};

struct PenalisedKernels {
    // cost[j] = (level - values[j])^2 for j < w.
    void (*residuals)(float* cost, const float* values, float level, std::size_t w);
    // best, best_tr and the bits of reached (w cells) of one row, as described above. The three
    // arrays have room for 16 cells past w, which a kernel may overwrite.
    void (*candidates)(const PenalisedRow& row, float* best, std::uint32_t* best_tr,
                       std::uint8_t* reached);
};

const PenalisedKernels& scalar_kernels();
// Null when the library was built without them (a compiler without the target attributes, or
// another architecture).
const PenalisedKernels* avx2_kernels();
const PenalisedKernels* avx512_kernels();
const PenalisedKernels* neon_kernels();  // aarch64 (little-endian), where every core runs them

// The vector kernels number cells in 32-bit lanes; rows too wide for that (far beyond any band
// a read produces) take the scalar kernel.
template <void (*Kernel)(const PenalisedRow&, float*, std::uint32_t*, std::uint8_t*)>
void wide_enough(const PenalisedRow& row, float* best, std::uint32_t* best_tr,
                 std::uint8_t* reached) {
    if (row.w >= (std::size_t{1} << 30)) return scalar_kernels().candidates(row, best, best_tr, reached);
    Kernel(row, best, best_tr, reached);
}

}  // namespace orvalune::signal::dp_kernels
