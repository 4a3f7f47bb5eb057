// The two row fills. Both read the previous row's scores and write one row of scores and
// traces; neither allocates once the context's buffers are as wide as the row.

#include <algorithm>
#include <cstdint>
#include <limits>

#include "orvalune/signal/resquiggle/dp.hpp"
#include "kernels.hpp"

namespace orvalune::signal {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// One more sample of the same base. A base that starts at its band start keeps saying so.
inline std::uint32_t extend_trace(std::uint32_t trace) {
    return trace == TRACE_START_MARKER ? TRACE_START_MARKER : trace + 1;
}

void scalar_residuals(float* cost, const float* values, float level, std::size_t w) {
    for (std::size_t j = 0; j < w; ++j) {
        const float r = level - values[j];
        cost[j] = r * r;
    }
}

// Written branch-free over restrict pointers so that the compiler may vectorise it for the
// baseline instruction set; the wider sets have their own copies in fill_simd.cpp.
void scalar_relax_segments(float* __restrict cell, std::uint32_t* __restrict cell_tr,
                           const float* __restrict prev, const double* __restrict seg_begin,
                           const double* __restrict seg_end, float pen, std::uint32_t tr,
                           std::size_t count) {
    for (std::size_t m = 0; m < count; ++m) {
        const float value = pen + (prev[m] + static_cast<float>(seg_end[m] - seg_begin[m]));
        const float old = cell[m];
        const bool better = value < old;  // ties keep the shorter segment
        const std::uint32_t keep = static_cast<std::uint32_t>(better) - 1u;  // all ones: keep
        cell[m] = better ? value : old;
        cell_tr[m] = (cell_tr[m] & keep) | (tr & ~keep);
    }
}

// The reference order: all cells start unreached, segment lengths one after the other over the
// whole row, then the long dwells.
void scalar_candidates(const dp_kernels::PenalisedRow& row, float* best, std::uint32_t* best_tr,
                       std::uint32_t* reached) {
    const std::size_t w = row.w, max_dwell = row.max_dwell;
    std::fill(best, best + w, row.initial);
    std::fill(best_tr, best_tr + w, TRACE_START_MARKER);

    // Segments of i + 1 samples covering cells k .. k + i, the previous base ending on
    // previous cell k + offset - 1. For a fixed i every k writes its own cell, so the inner
    // loop has no dependence between iterations.
    const auto w_signed = static_cast<std::int64_t>(w);
    for (std::size_t i = 0; i < max_dwell; ++i) {
        const auto seg = static_cast<std::int64_t>(i);
        const std::int64_t last_k = std::min(w_signed - 1 - seg, row.room);
        if (w_signed - 1 - seg < row.first_k) break;  // longer segments fit even less
        if (last_k < row.first_k) continue;
        scalar_relax_segments(best + row.first_k + seg, best_tr + row.first_k + seg,
                              row.prev + (row.first_k + row.offset - 1), row.prefix + row.first_k,
                              row.prefix + row.first_k + seg + 1, row.penalty[i],
                              static_cast<std::uint32_t>(i),
                              static_cast<std::size_t>(last_k - row.first_k + 1));
    }

    const std::size_t short_end = std::min(row.reach_end, max_dwell);
    for (std::size_t c = 0; c < short_end; ++c) reached[c] = best_tr[c] != TRACE_START_MARKER;
    for (std::size_t c = max_dwell; c < row.reach_end; ++c) {
        const std::size_t f = c - max_dwell;
        const float long_dwell =
            row.sub[f] + static_cast<float>(row.prefix[c + 1] - row.prefix[f + 1]);
        const bool better = long_dwell < best[c];
        reached[c] = (better || best_tr[c] != TRACE_START_MARKER) ? 1u : 0u;
        if (better) {
            best[c] = long_dwell;
            best_tr[c] = row.sub_tr[f] == TRACE_START_MARKER
                             ? TRACE_START_MARKER
                             : static_cast<std::uint32_t>(max_dwell) + row.sub_tr[f];
        }
    }
}

}  // namespace

namespace dp_kernels {

const PenalisedKernels& scalar_kernels() {
    static constexpr PenalisedKernels kernels{scalar_residuals, scalar_candidates};
    return kernels;
}

}  // namespace dp_kernels

float dp_step_buffered(std::span<float> scores, std::span<std::uint32_t> traces,
                       std::span<const float> previous, std::span<const float> values,
                       float level, std::size_t offset, ViterbiBuffers& buffers) {
    const std::size_t w = values.size();
    const std::size_t p_len = previous.size();
    if (w == 0) return kInf;
    buffers.ensure(w);
    float* cost = buffers.cost.data();
    float* diag = buffers.diag.data();

    for (std::size_t j = 0; j < w; ++j) {
        const float r = level - values[j];
        cost[j] = r * r;
    }

    // diag[j]: the previous base ends on the sample before cell j (previous cell j + offset - 1).
    if (offset == 0) {
        diag[0] = p_len > 0 ? previous[p_len - 1] + ROW_ENTRY_FALLBACK_COST : kInf;
    } else {
        diag[0] = offset - 1 < p_len ? previous[offset - 1] + cost[0] : kInf;
    }
    const std::size_t last_diag = p_len >= offset ? std::min(w - 1, p_len - offset) : 0;
    for (std::size_t j = 1; j <= last_diag; ++j) diag[j] = previous[offset + j - 1] + cost[j];
    std::fill(diag + last_diag + 1, diag + w, kInf);

    scores[0] = diag[0];
    traces[0] = offset == 0 ? TRACE_START_MARKER : 0;
    for (std::size_t j = 1; j < w; ++j) {
        const float stay = scores[j - 1] + cost[j];
        if (diag[j] <= stay) {  // ties start a new base
            scores[j] = diag[j];
            traces[j] = 0;
        } else {
            scores[j] = stay;
            traces[j] = extend_trace(traces[j - 1]);
        }
    }
    return scores[w - 1];
}

float DpContext::step_penalised(std::span<float> scores, std::span<std::uint32_t> traces,
                                std::span<const float> previous, std::span<const float> values,
                                float level, std::size_t offset) {
    const std::size_t w = values.size();
    const std::size_t p_len = previous.size();
    if (w == 0) return kInf;
    StepBuffers& sb = *penalised_;
    sb.ensure(w);
    const dp_kernels::PenalisedKernels& k = *kernels_;
    const std::size_t max_dwell = sb.max_dwell;
    const float* prev = previous.data();

    // Squared residuals of the row's cells, shared by every candidate below.
    float* cost = sb.plain.cost.data();
    k.residuals(cost, values.data(), level, w);

    // The plain sub-row over the first w - D cells (the start of every dwell longer than D),
    // as dp_step_buffered fills it, and the prefix sums of the residuals, in double so that
    // long segments stay exact enough. Both are running sums; one loop carries the two chains
    // so that they overlap.
    float* sub = sb.sub_scores.data();
    std::uint32_t* sub_tr = sb.sub_traces.data();
    double* prefix = sb.prefix.data();
    const std::size_t sub_w = max_dwell < w ? w - max_dwell : 0;
    if (sub_w > 0) {
        float* diag = sb.plain.diag.data();
        if (offset == 0) {
            diag[0] = p_len > 0 ? prev[p_len - 1] + ROW_ENTRY_FALLBACK_COST : kInf;
        } else {
            diag[0] = offset - 1 < p_len ? prev[offset - 1] + cost[0] : kInf;
        }
        const std::size_t last_diag = p_len >= offset ? std::min(sub_w - 1, p_len - offset) : 0;
        for (std::size_t j = 1; j <= last_diag; ++j) diag[j] = prev[offset + j - 1] + cost[j];
        std::fill(diag + last_diag + 1, diag + sub_w, kInf);
        sub[0] = diag[0];
        sub_tr[0] = offset == 0 ? TRACE_START_MARKER : 0;
    }
    prefix[0] = 0.0;
    {
        double running = 0.0;
        float score = sub_w > 0 ? sub[0] : 0.0f;
        std::uint32_t trace = sub_w > 0 ? sub_tr[0] : 0;
        const float* diag = sb.plain.diag.data();
        std::size_t j = 0;
        if (sub_w > 0) {
            running += static_cast<double>(cost[0]);
            prefix[1] = running;
            for (j = 1; j < sub_w; ++j) {
                running += static_cast<double>(cost[j]);
                prefix[j + 1] = running;
                const float stay = score + cost[j];
                const bool enter = diag[j] <= stay;  // ties start a new base
                score = enter ? diag[j] : stay;
                trace = enter ? 0u : extend_trace(trace);
                sub[j] = score;
                sub_tr[j] = trace;
            }
        }
        for (; j < w; ++j) {
            running += static_cast<double>(cost[j]);
            prefix[j + 1] = running;
        }
    }

    // Every cell starts as "not reached" (the fallback entry with the start marker), then takes
    // the best segment of at most D samples ending on it. Cells from `reach_end` on lie more
    // than D samples after the previous row's last one: no segment reaches them. Below it,
    // cells of at least D samples also take the long-dwell candidate: the plain path to cell
    // c - D, then D more samples of the same base, with no dwell penalty.
    float* best = sb.best.data();
    std::uint32_t* best_tr = sb.best_traces.data();
    std::uint32_t* reached = sb.reached.data();
    const auto w_signed = static_cast<std::int64_t>(w);
    const std::int64_t unreachable_from =
        static_cast<std::int64_t>(max_dwell) - static_cast<std::int64_t>(offset) +
        static_cast<std::int64_t>(p_len);
    dp_kernels::PenalisedRow row{};
    row.prev = prev;
    row.offset = static_cast<std::int64_t>(offset);
    row.prefix = prefix;
    row.penalty = sb.penalty.data();
    row.max_dwell = static_cast<std::uint32_t>(max_dwell);
    row.first_k = offset == 0 ? 1 : 0;
    row.room = static_cast<std::int64_t>(p_len) - static_cast<std::int64_t>(offset);
    row.sub = sub;
    row.sub_tr = sub_tr;
    row.initial = p_len > 0 ? prev[p_len - 1] + ROW_ENTRY_FALLBACK_COST : kInf;
    row.w = w;
    row.reach_end = static_cast<std::size_t>(std::clamp<std::int64_t>(unreachable_from, 0, w_signed));
    const std::size_t reach_end = row.reach_end;
    k.candidates(row, best, best_tr, reached);

    // A cell no candidate improved still holds the fallback entry, whose score says nothing
    // about this sample: extend the base instead. Keying this to the initial value rather than
    // to a score threshold keeps long reads, whose accumulated scores grow large, on their
    // optimal path.
    // Reached cells take their best candidate as they are (one vector copy); the others extend
    // the base of the cell before them, in order.
    std::copy(best, best + w, scores.data());
    std::copy(best_tr, best_tr + w, traces.data());
    for (std::size_t c = 1; c < reach_end; ++c) {
        if (reached[c]) continue;
        scores[c] = scores[c - 1] + cost[c];
        traces[c] = extend_trace(traces[c - 1]);
    }
    for (std::size_t c = std::max<std::size_t>(reach_end, 1); c < w; ++c) {
        scores[c] = scores[c - 1] + cost[c];
        traces[c] = extend_trace(traces[c - 1]);
    }
    return scores[w - 1];
}

}  // namespace orvalune::signal
