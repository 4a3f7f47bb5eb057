// Advanced SIMD copies of the penalised fill's kernels (see kernels.hpp), for aarch64. Advanced
// SIMD is part of every ARMv8-A core, so the library is built with it and resolve_backend takes
// these kernels there without asking the CPU.
//
// The scheme is the AVX2 one of fill_simd.cpp: blocks of eight cells (two registers of four
// floats, four of two doubles), every candidate of a cell weighed while the cell's best value and
// trace stay in registers, one store per cell and one byte of reached bits per block. Advanced
// SIMD has no masked load: blocks at the edges of the band, where some lanes have no valid
// segment, gather their valid lanes into a zeroed buffer instead (the other lanes' results are
// masked away).
//
// Bit-identity with the scalar kernels: every lane performs exactly the scalar operations in the
// scalar order (double subtraction, conversion to float rounding to nearest as the scalar
// conversion does, then the two float additions as parenthesised there, then a strict less-than
// that is false when either side is NaN). Products and sums are separate instructions: the fused
// multiply-add intrinsics would round once where the scalar code rounds twice, and the project's
// -ffp-contract=off keeps the compiler from fusing the separate ones.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "orvalune/signal/resquiggle/dp.hpp"
#include "kernels.hpp"

#if defined(__aarch64__) && defined(__ARM_NEON) && defined(__GNUC__) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#include <arm_neon.h>
#define ORVALUNE_DP_NEON 1
#endif

namespace orvalune::signal::dp_kernels {

#ifdef ORVALUNE_DP_NEON

namespace {

void neon_residuals(float* cost, const float* values, float level, std::size_t w) {
    const float32x4_t lv = vdupq_n_f32(level);
    std::size_t j = 0;
    for (; j + 8 <= w; j += 8) {
        const float32x4_t r0 = vsubq_f32(lv, vld1q_f32(values + j));
        const float32x4_t r1 = vsubq_f32(lv, vld1q_f32(values + j + 4));
        vst1q_f32(cost + j, vmulq_f32(r0, r0));
        vst1q_f32(cost + j + 4, vmulq_f32(r1, r1));
    }
    for (; j < w; ++j) {
        const float r = level - values[j];
        cost[j] = r * r;
    }
}

// Lanes lo .. hi of a block's eight; empty when hi < lo.
struct Lanes {
    int lo, hi;
    bool empty() const { return hi < lo; }
    bool all() const { return lo == 0 && hi == 7; }
};

// Lanes [from, to] (bounds may lie outside the block).
inline Lanes lane_range(std::int64_t from, std::int64_t to) {
    return {static_cast<int>(std::clamp<std::int64_t>(from, 0, 8)),
            static_cast<int>(std::clamp<std::int64_t>(to, -1, 7))};
}

inline Lanes operator&(Lanes a, Lanes b) { return {std::max(a.lo, b.lo), std::min(a.hi, b.hi)}; }

// All ones in the 32-bit lanes of `r`: lanes 0-3 in lo, 4-7 in hi.
struct Mask {
    uint32x4_t lo, hi;
};

inline Mask lane_mask(Lanes r) {
    const int32x4_t lane_lo = {0, 1, 2, 3}, lane_hi = {4, 5, 6, 7};
    const int32x4_t from = vdupq_n_s32(r.lo), to = vdupq_n_s32(r.hi);
    return {vandq_u32(vcgeq_s32(lane_lo, from), vcleq_s32(lane_lo, to)),
            vandq_u32(vcgeq_s32(lane_hi, from), vcleq_s32(lane_hi, to))};
}

// base[first + l] into lane l for the lanes of `r`, zero in the others: the masked load that
// Advanced SIMD lacks, reading nothing outside the valid lanes.
template <class T>
inline void gather(T (&lanes)[8], const T* base, std::int64_t first, Lanes r) {
    for (T& v : lanes) v = T{};
    for (int l = r.lo; l <= r.hi; ++l) lanes[l] = base[first + l];
}

// float(end[l] - begin[l]) for the eight lanes: lanes 0-3 in lo, 4-7 in hi.
struct Floats {
    float32x4_t lo, hi;
};

inline Floats differences(const float64x2_t (&end)[4], const double* begin) {
    const float64x2_t d0 = vsubq_f64(end[0], vld1q_f64(begin));
    const float64x2_t d1 = vsubq_f64(end[1], vld1q_f64(begin + 2));
    const float64x2_t d2 = vsubq_f64(end[2], vld1q_f64(begin + 4));
    const float64x2_t d3 = vsubq_f64(end[3], vld1q_f64(begin + 6));
    return {vcvt_high_f32_f64(vcvt_f32_f64(d0), d1), vcvt_high_f32_f64(vcvt_f32_f64(d2), d3)};
}

// The block's best values and traces, lanes 0-3 and 4-7.
struct Cells {
    float32x4_t b_lo, b_hi;
    uint32x4_t t_lo, t_hi;
};

// Offers `value` with trace `trace` to the lanes of `valid`; returns the lanes it won.
inline Mask offer(Cells& cells, Floats value, uint32x4_t trace_lo, uint32x4_t trace_hi,
                  Mask valid) {
    const Mask better = {vandq_u32(vcltq_f32(value.lo, cells.b_lo), valid.lo),
                         vandq_u32(vcltq_f32(value.hi, cells.b_hi), valid.hi)};
    cells.b_lo = vbslq_f32(better.lo, value.lo, cells.b_lo);
    cells.b_hi = vbslq_f32(better.hi, value.hi, cells.b_hi);
    cells.t_lo = vbslq_u32(better.lo, trace_lo, cells.t_lo);
    cells.t_hi = vbslq_u32(better.hi, trace_hi, cells.t_hi);
    return better;
}

// pen + (prev + d), lane by lane.
inline Floats segment_values(float pen, Floats prev, Floats d) {
    const float32x4_t p = vdupq_n_f32(pen);
    return {vaddq_f32(p, vaddq_f32(prev.lo, d.lo)), vaddq_f32(p, vaddq_f32(prev.hi, d.hi))};
}

void neon_candidates(const PenalisedRow& row_ref, float* best, std::uint32_t* best_tr,
                     std::uint8_t* reached) {
    // A copy: the stores below cannot alias it, so its fields stay in registers.
    const PenalisedRow row = row_ref;
    const auto w = static_cast<std::int64_t>(row.w);
    const auto max_dwell = static_cast<std::int64_t>(row.max_dwell);
    const auto reach_end = static_cast<std::int64_t>(row.reach_end);
    const std::int64_t p_len = row.room + row.offset;  // cells of the previous row
    const uint32x4_t marker = vdupq_n_u32(TRACE_START_MARKER);
    const float32x4_t initial = vdupq_n_f32(row.initial);
    const Mask everywhere = {marker, marker};
    const uint32x4_t lane_lo = {0, 1, 2, 3}, lane_hi = {4, 5, 6, 7};
    const uint16x8_t bit = {1, 2, 4, 8, 16, 32, 64, 128};
    for (std::int64_t c0 = 0; c0 < w; c0 += 8) {
        const std::int64_t last = std::min(c0 + 7, w - 1);
        const Lanes in_row = lane_range(0, last - c0);
        Cells cells{initial, initial, marker, marker};
        // Segment lengths that end on some cell of the block: c - i within [first_k, room].
        const std::int64_t i_begin = std::max<std::int64_t>(0, c0 - row.room);
        const std::int64_t i_end = std::min(max_dwell - 1, last - row.first_k);
        // prefix[c + 1] of the block's cells, shared by all its segments.
        double end_lanes[8];
        const double* end_at = end_lanes;
        if (in_row.all())
            end_at = row.prefix + c0 + 1;
        else
            gather(end_lanes, row.prefix, c0 + 1, in_row);
        const float64x2_t end[4] = {vld1q_f64(end_at), vld1q_f64(end_at + 2), vld1q_f64(end_at + 4),
                                    vld1q_f64(end_at + 6)};
        // Inside the row, every lane takes every segment length: plain loads, no lane bounds.
        const bool whole = in_row.all() && row.first_k + i_end <= c0 && row.room + i_begin >= c0 + 7;
        if (whole) {
            for (std::int64_t i = i_begin; i <= i_end; ++i) {
                const float* prev = row.prev + (c0 - i + row.offset - 1);
                const Floats value = segment_values(row.penalty[i], {vld1q_f32(prev), vld1q_f32(prev + 4)},
                                                    differences(end, row.prefix + (c0 - i)));
                const uint32x4_t trace = vdupq_n_u32(static_cast<std::uint32_t>(i));
                offer(cells, value, trace, trace, everywhere);
            }
        } else {
            for (std::int64_t i = i_begin; i <= i_end; ++i) {
                const Lanes valid = in_row & lane_range(row.first_k + i - c0, row.room + i - c0);
                if (valid.empty()) continue;
                // Whole loads where all eight lanes lie inside the previous row and the prefix
                // sums (the lanes outside `valid` are masked away below); else only the valid
                // lanes, at the ends of the arrays.
                const std::int64_t prev_first = c0 - i + row.offset - 1, begin_first = c0 - i;
                float prev_lanes[8];
                double begin_lanes[8];
                const float* prev = prev_lanes;
                const double* begin = begin_lanes;
                if (prev_first >= 0 && prev_first + 8 <= p_len && begin_first >= 0 && begin_first + 8 <= w + 1) {
                    prev = row.prev + prev_first;
                    begin = row.prefix + begin_first;
                } else {
                    gather(prev_lanes, row.prev, prev_first, valid);
                    gather(begin_lanes, row.prefix, begin_first, valid);
                }
                const Floats value = segment_values(row.penalty[i], {vld1q_f32(prev), vld1q_f32(prev + 4)},
                                                    differences(end, begin));
                const uint32x4_t trace = vdupq_n_u32(static_cast<std::uint32_t>(i));
                offer(cells, value, trace, trace, lane_mask(valid));
            }
        }
        // The long dwell, for cells max_dwell <= c < reach_end.
        const Lanes in_reach = lane_range(0, reach_end - 1 - c0);
        const Lanes in_long = in_reach & lane_range(max_dwell - c0, 7);
        Mask long_won = {vdupq_n_u32(0), vdupq_n_u32(0)};
        if (!in_long.empty()) {
            const std::int64_t f = c0 - max_dwell;
            // Whole loads where all eight lanes lie inside the sub-row and the prefix sums.
            float sub_lanes[8];
            double begin_lanes[8];
            std::uint32_t start_lanes[8];
            const float* sub = sub_lanes;
            const double* begin = begin_lanes;
            const std::uint32_t* sub_start = start_lanes;
            if (f >= 0 && f + 8 <= w - max_dwell) {
                sub = row.sub + f;
                begin = row.prefix + f + 1;
                sub_start = row.sub_start + f;
            } else {
                gather(sub_lanes, row.sub, f, in_long);
                gather(begin_lanes, row.prefix, f + 1, in_long);
                gather(start_lanes, row.sub_start, f, in_long);
            }
            const Floats d = differences(end, begin);
            const Floats value = {vaddq_f32(vld1q_f32(sub), d.lo), vaddq_f32(vld1q_f32(sub + 4), d.hi)};
            // c - sub_start[c - D]; the marker stays the marker.
            const uint32x4_t s_lo = vld1q_u32(sub_start), s_hi = vld1q_u32(sub_start + 4);
            const uint32x4_t c = vdupq_n_u32(static_cast<std::uint32_t>(c0));
            const uint32x4_t tr_lo = vbslq_u32(vceqq_u32(s_lo, marker), s_lo,
                                               vsubq_u32(vaddq_u32(c, lane_lo), s_lo));
            const uint32x4_t tr_hi = vbslq_u32(vceqq_u32(s_hi, marker), s_hi,
                                               vsubq_u32(vaddq_u32(c, lane_hi), s_hi));
            long_won = offer(cells, value, tr_lo, tr_hi, lane_mask(in_long));
        }
        vst1q_f32(best + c0, cells.b_lo);
        vst1q_f32(best + c0 + 4, cells.b_hi);
        vst1q_u32(best_tr + c0, cells.t_lo);
        vst1q_u32(best_tr + c0 + 4, cells.t_hi);
        // Reached: a trace other than the marker, or the long dwell won; one bit per lane.
        const Mask reach = lane_mask(in_reach);
        const uint32x4_t r_lo = vandq_u32(vorrq_u32(long_won.lo, vmvnq_u32(vceqq_u32(cells.t_lo, marker))), reach.lo);
        const uint32x4_t r_hi = vandq_u32(vorrq_u32(long_won.hi, vmvnq_u32(vceqq_u32(cells.t_hi, marker))), reach.hi);
        const uint16x8_t r = vcombine_u16(vmovn_u32(r_lo), vmovn_u32(r_hi));
        reached[c0 / 8] = static_cast<std::uint8_t>(vaddvq_u16(vandq_u16(r, bit)));
    }
}

}  // namespace

const PenalisedKernels* neon_kernels() {
    static constexpr PenalisedKernels kernels{neon_residuals, wide_enough<neon_candidates>};
    return &kernels;
}

#else

const PenalisedKernels* neon_kernels() { return nullptr; }

#endif

}  // namespace orvalune::signal::dp_kernels
