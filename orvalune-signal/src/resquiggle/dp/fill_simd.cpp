// AVX2 and AVX-512 copies of the penalised fill's kernels (see kernels.hpp). Each function is
// compiled for its instruction set through a target attribute, so the rest of the library keeps
// the baseline one and runs anywhere; resolve_backend picks a set only when the CPU has it.
//
// Bit-identity with the scalar kernels: every lane performs exactly the scalar operations in
// the scalar order (double subtraction, conversion to float with the same rounding, then the
// two float additions as parenthesised there, then a strict ordered less-than). Nothing here
// multiplies and adds in one expression except the residual square, and the whole project is
// built with -ffp-contract=off, so no fused multiply-add appears even where the target has FMA.

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "orvalune/signal/resquiggle/dp.hpp"
#include "kernels.hpp"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// GCC's own AVX-512 conversion intrinsics pass a deliberately undefined vector as the
// pass-through operand, which its flow analysis then reports as possibly uninitialised.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#define ORVALUNE_DP_SIMD 1
#endif

namespace orvalune::signal::dp_kernels {

#ifdef ORVALUNE_DP_SIMD

namespace {

// ---- AVX2: eight cells per step, a scalar tail -------------------------------------------

#define ORVALUNE_AVX2 __attribute__((target("avx2")))

ORVALUNE_AVX2 void avx2_residuals(float* cost, const float* values, float level, std::size_t w) {
    const __m256 lv = _mm256_set1_ps(level);
    std::size_t j = 0;
    for (; j + 8 <= w; j += 8) {
        const __m256 r = _mm256_sub_ps(lv, _mm256_loadu_ps(values + j));
        _mm256_storeu_ps(cost + j, _mm256_mul_ps(r, r));
    }
    for (; j < w; ++j) {
        const float r = level - values[j];
        cost[j] = r * r;
    }
}

// Cells are taken eight at a time and every candidate of a cell is weighed while the cell's
// best value and trace stay in registers: one store per cell, and no load of a value that an
// earlier step just stored at another alignment (which would stall on store forwarding).
ORVALUNE_AVX2 inline __m256i avx2_lanes_within(__m256i cells, std::int64_t lo, std::int64_t hi) {
    // lo <= cell <= hi, with the bounds clamped into the 32-bit range of the lanes.
    const auto lo32 = static_cast<int>(std::clamp<std::int64_t>(lo, INT32_MIN + 1, INT32_MAX));
    const auto hi32 = static_cast<int>(std::clamp<std::int64_t>(hi, INT32_MIN, INT32_MAX - 1));
    return _mm256_andnot_si256(
        _mm256_or_si256(_mm256_cmpgt_epi32(_mm256_set1_epi32(lo32), cells),
                        _mm256_cmpgt_epi32(cells, _mm256_set1_epi32(hi32))),
        _mm256_set1_epi32(-1));
}

// float(end[m] - begin[m]) for the eight lanes, loading only the lanes of `mask`.
ORVALUNE_AVX2 inline __m256 avx2_differences(const double* end, const double* begin,
                                             __m256i mask) {
    const __m256i lo = _mm256_cvtepi32_epi64(_mm256_castsi256_si128(mask));
    const __m256i hi = _mm256_cvtepi32_epi64(_mm256_extracti128_si256(mask, 1));
    const __m128 d_lo =
        _mm256_cvtpd_ps(_mm256_sub_pd(_mm256_maskload_pd(end, lo), _mm256_maskload_pd(begin, lo)));
    const __m128 d_hi = _mm256_cvtpd_ps(
        _mm256_sub_pd(_mm256_maskload_pd(end + 4, hi), _mm256_maskload_pd(begin + 4, hi)));
    return _mm256_set_m128(d_hi, d_lo);
}

// Lanes [from, to] of eight, as a 32-bit lane mask (bounds may lie outside the block).
ORVALUNE_AVX2 inline __m256i avx2_lane_range(std::int64_t from, std::int64_t to) {
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return avx2_lanes_within(lane, from, to);
}

ORVALUNE_AVX2 void avx2_candidates(const PenalisedRow& row_ref, float* best,
                                   std::uint32_t* best_tr, std::uint8_t* reached) {
    // A copy: the stores below cannot alias it, so its fields stay in registers.
    const PenalisedRow row = row_ref;
    const auto w = static_cast<std::int64_t>(row.w);
    const auto max_dwell = static_cast<std::int64_t>(row.max_dwell);
    const auto reach_end = static_cast<std::int64_t>(row.reach_end);
    const __m256i marker = _mm256_set1_epi32(-1);
    const __m256 initial = _mm256_set1_ps(row.initial);
    for (std::int64_t c0 = 0; c0 < w; c0 += 8) {
        const std::int64_t last = std::min(c0 + 7, w - 1);
        const __m256i in_row = avx2_lane_range(0, last - c0);
        __m256 b = initial;
        __m256i t = marker;
        // Segment lengths that end on some cell of the block: c - i within [first_k, room].
        const std::int64_t i_begin = std::max<std::int64_t>(0, c0 - row.room);
        const std::int64_t i_end = std::min(max_dwell - 1, last - row.first_k);
        // prefix[c + 1] of the block's cells, shared by all its segments.
        const __m256i row_lo = _mm256_cvtepi32_epi64(_mm256_castsi256_si128(in_row));
        const __m256i row_hi = _mm256_cvtepi32_epi64(_mm256_extracti128_si256(in_row, 1));
        const __m256d end_lo = _mm256_maskload_pd(row.prefix + c0 + 1, row_lo);
        const __m256d end_hi = _mm256_maskload_pd(row.prefix + c0 + 5, row_hi);
        // Inside the row, every lane takes every segment length: plain loads, no lane bounds.
        const bool whole = last == c0 + 7 && row.first_k + i_end <= c0 && row.room + i_begin >= c0 + 7;
        if (whole) {
            for (std::int64_t i = i_begin; i <= i_end; ++i) {
                const double* begin = row.prefix + (c0 - i);
                const __m128 d_lo = _mm256_cvtpd_ps(_mm256_sub_pd(end_lo, _mm256_loadu_pd(begin)));
                const __m128 d_hi = _mm256_cvtpd_ps(_mm256_sub_pd(end_hi, _mm256_loadu_pd(begin + 4)));
                const __m256 prev = _mm256_loadu_ps(row.prev + (c0 - i + row.offset - 1));
                const __m256 value = _mm256_add_ps(_mm256_set1_ps(row.penalty[i]),
                                                   _mm256_add_ps(prev, _mm256_set_m128(d_hi, d_lo)));
                const __m256 better = _mm256_cmp_ps(value, b, _CMP_LT_OQ);
                b = _mm256_blendv_ps(b, value, better);
                t = _mm256_blendv_epi8(t, _mm256_set1_epi32(static_cast<int>(i)), _mm256_castps_si256(better));
            }
        } else {
            for (std::int64_t i = i_begin; i <= i_end; ++i) {
                const __m256i valid = _mm256_and_si256(
                    in_row, avx2_lane_range(row.first_k + i - c0, row.room + i - c0));
                const __m256 prev = _mm256_maskload_ps(row.prev + (c0 - i + row.offset - 1), valid);
                const __m256 d = avx2_differences(row.prefix + c0 + 1, row.prefix + (c0 - i), valid);
                const __m256 value = _mm256_add_ps(_mm256_set1_ps(row.penalty[i]), _mm256_add_ps(prev, d));
                const __m256i better =
                    _mm256_and_si256(_mm256_castps_si256(_mm256_cmp_ps(value, b, _CMP_LT_OQ)), valid);
                b = _mm256_blendv_ps(b, value, _mm256_castsi256_ps(better));
                t = _mm256_blendv_epi8(t, _mm256_set1_epi32(static_cast<int>(i)), better);
            }
        }
        // The long dwell, for cells max_dwell <= c < reach_end.
        const __m256i in_reach = avx2_lane_range(0, reach_end - 1 - c0);
        const __m256i in_long = _mm256_and_si256(in_reach, avx2_lane_range(max_dwell - c0, 7));
        __m256i long_won = _mm256_setzero_si256();
        if (!_mm256_testz_si256(in_long, in_long)) {
            const std::int64_t f = c0 - max_dwell;
            const __m256 value = _mm256_add_ps(
                _mm256_maskload_ps(row.sub + f, in_long),
                avx2_differences(row.prefix + c0 + 1, row.prefix + f + 1, in_long));
            long_won = _mm256_and_si256(_mm256_castps_si256(_mm256_cmp_ps(value, b, _CMP_LT_OQ)),
                                        in_long);
            // c - sub_start[c - D]; the marker stays the marker.
            const __m256i s_start =
                _mm256_maskload_epi32(reinterpret_cast<const int*>(row.sub_start + f), in_long);
            const __m256i cells = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(c0)),
                                                   _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
            const __m256i long_tr = _mm256_blendv_epi8(_mm256_sub_epi32(cells, s_start), s_start,
                                                       _mm256_cmpeq_epi32(s_start, marker));
            b = _mm256_blendv_ps(b, value, _mm256_castsi256_ps(long_won));
            t = _mm256_blendv_epi8(t, long_tr, long_won);
        }
        // Reached: a trace other than the marker, or the long dwell won.
        const __m256i is_reached =
            _mm256_or_si256(long_won, _mm256_xor_si256(_mm256_cmpeq_epi32(t, marker), marker));
        _mm256_storeu_ps(best + c0, b);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(best_tr + c0), t);
        reached[c0 / 8] = static_cast<std::uint8_t>(
            _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_and_si256(is_reached, in_reach))));
    }
}

#undef ORVALUNE_AVX2

// ---- AVX-512: sixteen cells per step, the tail under a mask ------------------------------

#define ORVALUNE_AVX512 __attribute__((target("avx512f,avx512vl,avx512dq,avx512bw")))

ORVALUNE_AVX512 inline __mmask16 tail_mask(std::size_t left) {
    return left >= 16 ? static_cast<__mmask16>(0xFFFF)
                      : static_cast<__mmask16>((1u << left) - 1u);
}

ORVALUNE_AVX512 void avx512_residuals(float* cost, const float* values, float level,
                                      std::size_t w) {
    const __m512 lv = _mm512_set1_ps(level);
    for (std::size_t j = 0; j < w; j += 16) {
        const __mmask16 k = tail_mask(w - j);
        const __m512 r = _mm512_sub_ps(lv, _mm512_maskz_loadu_ps(k, values + j));
        _mm512_mask_storeu_ps(cost + j, k, _mm512_mul_ps(r, r));
    }
}

// The AVX2 scheme (see above) with sixteen cells per block and mask registers.
// float(end[m] - begin[m]) for sixteen lanes, loading only the lanes of `k`.
ORVALUNE_AVX512 inline __m512 avx512_differences(const double* end, const double* begin,
                                                 __mmask16 k) {
    const auto k_lo = static_cast<__mmask8>(k), k_hi = static_cast<__mmask8>(k >> 8);
    const __m256 lo = _mm512_cvtpd_ps(
        _mm512_sub_pd(_mm512_maskz_loadu_pd(k_lo, end), _mm512_maskz_loadu_pd(k_lo, begin)));
    const __m256 hi = _mm512_cvtpd_ps(_mm512_sub_pd(_mm512_maskz_loadu_pd(k_hi, end + 8),
                                                    _mm512_maskz_loadu_pd(k_hi, begin + 8)));
    return _mm512_insertf32x8(_mm512_zextps256_ps512(lo), hi, 1);
}

// Lanes [from, to] of sixteen (bounds may lie outside the block).
ORVALUNE_AVX512 inline __mmask16 avx512_lane_range(std::int64_t from, std::int64_t to) {
    if (to < from || to < 0 || from > 15) return 0;
    const unsigned lo = static_cast<unsigned>(std::max<std::int64_t>(from, 0));
    const unsigned hi = static_cast<unsigned>(std::min<std::int64_t>(to, 15));
    return static_cast<__mmask16>(((2u << hi) - 1u) & ~((1u << lo) - 1u));
}

// The segment of i + 1 samples ending on each valid lane's cell c0 + lane, weighed against the
// lane's best so far; end_lo and end_hi hold prefix[c + 1] of the block's cells.
ORVALUNE_AVX512 __attribute__((always_inline)) inline void avx512_weigh(
    const PenalisedRow& row, std::int64_t c0, std::int64_t i, __mmask16 valid, __m512d end_lo,
    __m512d end_hi, __m512& b, __m512i& t) {
    const double* begin = row.prefix + (c0 - i);
    const auto k_lo = static_cast<__mmask8>(valid), k_hi = static_cast<__mmask8>(valid >> 8);
    const __m256 d_lo = _mm512_cvtpd_ps(_mm512_sub_pd(end_lo, _mm512_maskz_loadu_pd(k_lo, begin)));
    const __m256 d_hi = _mm512_cvtpd_ps(_mm512_sub_pd(end_hi, _mm512_maskz_loadu_pd(k_hi, begin + 8)));
    const __m512 d = _mm512_insertf32x8(_mm512_zextps256_ps512(d_lo), d_hi, 1);
    const __m512 prev = _mm512_maskz_loadu_ps(valid, row.prev + (c0 - i + row.offset - 1));
    const __m512 value = _mm512_add_ps(_mm512_set1_ps(row.penalty[i]), _mm512_add_ps(prev, d));
    const __mmask16 better = _mm512_mask_cmp_ps_mask(valid, value, b, _CMP_LT_OQ);
    b = _mm512_mask_mov_ps(b, better, value);
    t = _mm512_mask_mov_epi32(t, better, _mm512_set1_epi32(static_cast<int>(i)));
}

ORVALUNE_AVX512 void avx512_candidates(const PenalisedRow& row_ref, float* best,
                                       std::uint32_t* best_tr, std::uint8_t* reached) {
    // A copy: the stores below cannot alias it, so its fields stay in registers.
    const PenalisedRow row = row_ref;
    const auto w = static_cast<std::int64_t>(row.w);
    const auto max_dwell = static_cast<std::int64_t>(row.max_dwell);
    const auto reach_end = static_cast<std::int64_t>(row.reach_end);
    const __m512i marker = _mm512_set1_epi32(-1);
    const __m512 initial = _mm512_set1_ps(row.initial);
    for (std::int64_t c0 = 0; c0 < w; c0 += 16) {
        const std::int64_t last = std::min(c0 + 15, w - 1);
        const __mmask16 in_row = avx512_lane_range(0, last - c0);
        __m512 b = initial;
        __m512i t = marker;
        // prefix[c + 1] of the block's cells, shared by all its segments.
        const auto row_lo = static_cast<__mmask8>(in_row), row_hi = static_cast<__mmask8>(in_row >> 8);
        const __m512d end_lo = _mm512_maskz_loadu_pd(row_lo, row.prefix + c0 + 1);
        const __m512d end_hi = _mm512_maskz_loadu_pd(row_hi, row.prefix + c0 + 9);
        // Segment lengths that end on some cell of the block: c - i within [first_k, room].
        const std::int64_t i_begin = std::max<std::int64_t>(0, c0 - row.room);
        const std::int64_t i_end = std::min(max_dwell - 1, last - row.first_k);
        // Inside the row, every lane takes every segment length: no lane bounds to work out.
        const bool whole = in_row == 0xFFFF && row.first_k + i_end <= c0 && row.room + i_begin >= c0 + 15;
        if (whole) {
            for (std::int64_t i = i_begin; i <= i_end; ++i) avx512_weigh(row, c0, i, 0xFFFF, end_lo, end_hi, b, t);
        } else {
            for (std::int64_t i = i_begin; i <= i_end; ++i)
                avx512_weigh(row, c0, i, in_row & avx512_lane_range(row.first_k + i - c0, row.room + i - c0),
                             end_lo, end_hi, b, t);
        }
        // The long dwell, for cells max_dwell <= c < reach_end.
        const __mmask16 in_reach = avx512_lane_range(0, reach_end - 1 - c0);
        const __mmask16 in_long = in_reach & avx512_lane_range(max_dwell - c0, 15);
        __mmask16 long_won = 0;
        if (in_long != 0) {
            const std::int64_t f = c0 - max_dwell;
            const __m512 value = _mm512_add_ps(
                _mm512_maskz_loadu_ps(in_long, row.sub + f),
                avx512_differences(row.prefix + c0 + 1, row.prefix + f + 1, in_long));
            long_won = _mm512_mask_cmp_ps_mask(in_long, value, b, _CMP_LT_OQ);
            // c - sub_start[c - D]; the marker stays the marker.
            const __m512i s_start = _mm512_maskz_loadu_epi32(in_long, row.sub_start + f);
            const __m512i cells = _mm512_add_epi32(
                _mm512_set1_epi32(static_cast<int>(c0)),
                _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
            const __m512i long_tr = _mm512_mask_mov_epi32(_mm512_sub_epi32(cells, s_start),
                                                          _mm512_cmpeq_epi32_mask(s_start, marker),
                                                          s_start);
            b = _mm512_mask_mov_ps(b, long_won, value);
            t = _mm512_mask_mov_epi32(t, long_won, long_tr);
        }
        // Reached: a trace other than the marker, or the long dwell won.
        const __mmask16 is_reached = long_won | _mm512_cmpneq_epi32_mask(t, marker);
        _mm512_storeu_ps(best + c0, b);
        _mm512_storeu_si512(best_tr + c0, t);
        const auto bits = static_cast<std::uint16_t>(is_reached & in_reach);
        std::memcpy(reached + c0 / 8, &bits, sizeof bits);
    }
}

#undef ORVALUNE_AVX512

}  // namespace

const PenalisedKernels* avx2_kernels() {
    static constexpr PenalisedKernels kernels{avx2_residuals, wide_enough<avx2_candidates>};
    return &kernels;
}

const PenalisedKernels* avx512_kernels() {
    static constexpr PenalisedKernels kernels{avx512_residuals, wide_enough<avx512_candidates>};
    return &kernels;
}

#else

const PenalisedKernels* avx2_kernels() { return nullptr; }
const PenalisedKernels* avx512_kernels() { return nullptr; }

#endif

}  // namespace orvalune::signal::dp_kernels
