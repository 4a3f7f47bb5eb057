// Advanced SIMD copies of the penalised fill's kernels (see kernels.hpp), for aarch64. Advanced
// SIMD is part of every ARMv8-A core, so the library is built with it and resolve_backend takes
// these kernels there without asking the CPU.
//
// The scheme is the AVX2 one of fill_simd.cpp: blocks of eight cells (two registers of four
// floats, four of two doubles), every candidate of a cell weighed while the cell's best value and
// trace stay in registers, one store per cell and one byte of reached bits per block. Advanced
// SIMD has no masked load: a block whose eight loads would cross an end of an array (the
// previous row, the prefix sums, the sub-row) loads the eight elements next to that end and
// moves them into place with a table lookup (see load_words); the lanes with no valid segment
// are masked away.
//
// Bit-identity with the scalar kernels: every lane performs exactly the scalar operations in the
// scalar order (double subtraction, conversion to float rounding to nearest as the scalar
// conversion does, then the two float additions as parenthesised there, then a strict less-than
// that is false when either side is NaN). Products and sums are separate instructions: the fused
// multiply-add intrinsics would round once where the scalar code rounds twice, and the project's
// -ffp-contract=off keeps the compiler from fusing the separate ones.

#include <algorithm>
#include <climits>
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

// Advanced SIMD has no masked load. A block at an end of an array loads the eight elements
// that end (or start) there instead, and a table lookup moves each into the lane that wants it:
// lane l gets base[first + l] whenever 0 <= first + l < n, the other lanes get zero (they are
// never valid, and masked away). For each shift s = -7 .. 7 (lane l takes window lane l + s) and
// element size, the byte indices of the lookup; 0xFF gives zero.
template <int Bytes>
struct ShiftTable {
    std::uint8_t index[15][8 * Bytes];
};

template <int Bytes>
constexpr ShiftTable<Bytes> make_shift_table() {
    ShiftTable<Bytes> t{};
    for (int s = -7; s <= 7; ++s)
        for (int b = 0; b < 8 * Bytes; ++b) {
            const int from = b / Bytes + s;
            t.index[s + 7][b] = from >= 0 && from < 8 ? static_cast<std::uint8_t>(from * Bytes + b % Bytes) : 0xFF;
        }
    return t;
}

constexpr ShiftTable<4> kShift4 = make_shift_table<4>();
constexpr ShiftTable<8> kShift8 = make_shift_table<8>();

// The window of eight elements inside [0, n) nearest to `first`, and the shift from it to
// `first`; false when the lanes cannot be had that way (n < 8, or no lane lies inside).
inline bool window(std::int64_t first, std::int64_t n, std::int64_t& start, int& shift) {
    if (n < 8) return false;
    start = std::clamp<std::int64_t>(first, 0, n - 8);
    const std::int64_t s = first - start;
    shift = static_cast<int>(s);
    return s >= -7 && s <= 7;
}

// Lane by lane, for rows narrower than a block.
template <class T>
inline void gather(T (&lanes)[8], const T* base, std::int64_t first, std::int64_t n) {
    for (int l = 0; l < 8; ++l) lanes[l] = first + l >= 0 && first + l < n ? base[first + l] : T{};
}

// Eight 4-byte elements (float or uint32): lanes 0-3 and 4-7.
struct Words {
    uint8x16_t lo, hi;
};

inline Words load_words(const void* base_bytes, std::int64_t first, std::int64_t n) {
    const auto* base = static_cast<const std::uint32_t*>(base_bytes);
    if (first >= 0 && first + 8 <= n) {
        const auto* at = reinterpret_cast<const std::uint8_t*>(base + first);
        return {vld1q_u8(at), vld1q_u8(at + 16)};
    }
    std::int64_t start;
    int shift;
    if (window(first, n, start, shift)) {
        const auto* at = reinterpret_cast<const std::uint8_t*>(base + start);
        const uint8x16x2_t w = {vld1q_u8(at), vld1q_u8(at + 16)};
        const std::uint8_t* index = kShift4.index[shift + 7];
        return {vqtbl2q_u8(w, vld1q_u8(index)), vqtbl2q_u8(w, vld1q_u8(index + 16))};
    }
    std::uint32_t lanes[8];
    gather(lanes, base, first, n);
    return {vreinterpretq_u8_u32(vld1q_u32(lanes)), vreinterpretq_u8_u32(vld1q_u32(lanes + 4))};
}

// Eight doubles, two per register.
struct Doubles {
    float64x2_t q[4];
};

inline Doubles load_doubles(const double* base, std::int64_t first, std::int64_t n) {
    if (first >= 0 && first + 8 <= n) {
        const double* at = base + first;
        return {{vld1q_f64(at), vld1q_f64(at + 2), vld1q_f64(at + 4), vld1q_f64(at + 6)}};
    }
    std::int64_t start;
    int shift;
    if (window(first, n, start, shift)) {
        const auto* at = reinterpret_cast<const std::uint8_t*>(base + start);
        const uint8x16x4_t w = {vld1q_u8(at), vld1q_u8(at + 16), vld1q_u8(at + 32), vld1q_u8(at + 48)};
        const std::uint8_t* index = kShift8.index[shift + 7];
        Doubles d;
        for (int q = 0; q < 4; ++q) d.q[q] = vreinterpretq_f64_u8(vqtbl4q_u8(w, vld1q_u8(index + 16 * q)));
        return d;
    }
    double lanes[8];
    gather(lanes, base, first, n);
    return {{vld1q_f64(lanes), vld1q_f64(lanes + 2), vld1q_f64(lanes + 4), vld1q_f64(lanes + 6)}};
}

// float(end[l] - begin[l]) for the eight lanes: lanes 0-3 in lo, 4-7 in hi.
struct Floats {
    float32x4_t lo, hi;
};

inline Floats differences(const Doubles& end, const Doubles& begin) {
    const float64x2_t d0 = vsubq_f64(end.q[0], begin.q[0]);
    const float64x2_t d1 = vsubq_f64(end.q[1], begin.q[1]);
    const float64x2_t d2 = vsubq_f64(end.q[2], begin.q[2]);
    const float64x2_t d3 = vsubq_f64(end.q[3], begin.q[3]);
    return {vcvt_high_f32_f64(vcvt_f32_f64(d0), d1), vcvt_high_f32_f64(vcvt_f32_f64(d2), d3)};
}

inline Floats as_floats(Words w) { return {vreinterpretq_f32_u8(w.lo), vreinterpretq_f32_u8(w.hi)}; }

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
    // Elements of the arrays the loads may touch: the previous row, the prefix sums, the sub-row.
    const std::int64_t p_len = row.room + row.offset, prefix_len = w + 1;
    const std::int64_t sub_len = std::max<std::int64_t>(w - max_dwell, 0);
    // A segment of i + 1 samples ending on cell c starts on k = c - i, valid for
    // first_k <= k <= room: u = k - first_k lies in [0, span] as an unsigned number (a negative
    // u wraps far above it; cells lie below 2^30, so a span clamped to 2^31 - 1 loses nothing).
    const bool any_segment = row.room >= row.first_k;
    const uint32x4_t span = vdupq_n_u32(static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(row.room - row.first_k, 0, INT32_MAX)));
    const uint32x4_t marker = vdupq_n_u32(TRACE_START_MARKER);
    const float32x4_t initial = vdupq_n_f32(row.initial);
    const uint32x4_t lane_lo = {0, 1, 2, 3}, lane_hi = {4, 5, 6, 7};
    const uint32x4_t one = vdupq_n_u32(1);
    const uint16x8_t bit = {1, 2, 4, 8, 16, 32, 64, 128};
    for (std::int64_t c0 = 0; c0 < w; c0 += 8) {
        const std::int64_t last = std::min(c0 + 7, w - 1);
        const Lanes in_row = lane_range(0, last - c0);
        const Mask row_mask = lane_mask(in_row);
        Cells cells{initial, initial, marker, marker};
        // prefix[c + 1] of the block's cells, shared by all its segments.
        const Doubles end = load_doubles(row.prefix, c0 + 1, prefix_len);
        // Segment lengths that end on some cell of the block, in order: c - i within
        // [first_k, room]. Those for which every lane of a full block is valid form one run
        // in the middle: plain loads, no lane bounds. Before and after it, each lane checks.
        const std::int64_t i_begin = std::max<std::int64_t>(0, c0 - row.room);
        const std::int64_t i_end = any_segment ? std::min(max_dwell - 1, last - row.first_k) : -1;
        std::int64_t whole_from = std::max(i_begin, c0 + 7 - row.room);
        std::int64_t whole_to = std::min(i_end, c0 - row.first_k);
        if (!in_row.all() || whole_from > whole_to) {  // no such run: all of them check
            whole_from = i_end + 1;
            whole_to = i_end;
        }
        // Inlined, so that the block's cells stay in registers.
        const auto partial = [&](std::int64_t from, std::int64_t to) __attribute__((always_inline)) {
            if (from > to) return;
            const uint32x4_t c_minus = vdupq_n_u32(static_cast<std::uint32_t>(c0 - row.first_k - from));
            uint32x4_t u_lo = vaddq_u32(c_minus, lane_lo), u_hi = vaddq_u32(c_minus, lane_hi);
            for (std::int64_t i = from; i <= to; ++i) {
                const Mask valid = {vandq_u32(vcleq_u32(u_lo, span), row_mask.lo),
                                    vandq_u32(vcleq_u32(u_hi, span), row_mask.hi)};
                const Floats prev = as_floats(load_words(row.prev, c0 - i + row.offset - 1, p_len));
                const Floats value = segment_values(row.penalty[i], prev,
                                                    differences(end, load_doubles(row.prefix, c0 - i, prefix_len)));
                const uint32x4_t trace = vdupq_n_u32(static_cast<std::uint32_t>(i));
                offer(cells, value, trace, trace, valid);
                u_lo = vsubq_u32(u_lo, one);
                u_hi = vsubq_u32(u_hi, one);
            }
        };
        partial(i_begin, whole_from - 1);
        for (std::int64_t i = whole_from; i <= whole_to; ++i) {
            const float* prev = row.prev + (c0 - i + row.offset - 1);
            const double* begin = row.prefix + (c0 - i);
            const Doubles b = {{vld1q_f64(begin), vld1q_f64(begin + 2), vld1q_f64(begin + 4), vld1q_f64(begin + 6)}};
            const Floats value = segment_values(row.penalty[i], {vld1q_f32(prev), vld1q_f32(prev + 4)},
                                                differences(end, b));
            const uint32x4_t trace = vdupq_n_u32(static_cast<std::uint32_t>(i));
            const Mask everywhere = {marker, marker};
            offer(cells, value, trace, trace, everywhere);
        }
        partial(std::max(whole_to + 1, i_begin), i_end);
        // The long dwell, for cells max_dwell <= c < reach_end.
        const Lanes in_reach = lane_range(0, reach_end - 1 - c0);
        const Lanes in_long = in_reach & lane_range(max_dwell - c0, 7);
        Mask long_won = {vdupq_n_u32(0), vdupq_n_u32(0)};
        if (!in_long.empty()) {
            const std::int64_t f = c0 - max_dwell;
            const Floats sub = as_floats(load_words(row.sub, f, sub_len));
            const Floats d = differences(end, load_doubles(row.prefix, f + 1, prefix_len));
            const Floats value = {vaddq_f32(sub.lo, d.lo), vaddq_f32(sub.hi, d.hi)};
            // c - sub_start[c - D]; the marker stays the marker.
            const Words start = load_words(row.sub_start, f, sub_len);
            const uint32x4_t s_lo = vreinterpretq_u32_u8(start.lo), s_hi = vreinterpretq_u32_u8(start.hi);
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
