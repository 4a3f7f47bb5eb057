// The two row fills. Both read the previous row's scores and write one row of scores and
// traces; neither allocates once the context's buffers are as wide as the row.

#include <algorithm>
#include <cstdint>
#include <limits>

#include "orvalune/signal/resquiggle/dp.hpp"

namespace orvalune::signal {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// One more sample of the same base. A base that starts at its band start keeps saying so.
inline std::uint32_t extend_trace(std::uint32_t trace) {
    return trace == TRACE_START_MARKER ? TRACE_START_MARKER : trace + 1;
}

// The hot loop of the penalised fill: segments of one length ending on `count` consecutive
// cells. cell[m] covers the segment from prefix index seg_begin[m] to seg_end[m]; the previous
// base ends on prev[m]. Written branch-free over restrict pointers so that it vectorises; the
// cost model is raised for this function alone because the default one at -O2 refuses the
// mixed double/float widths.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("vect-cost-model=dynamic")))
#endif
void relax_segments(float* __restrict cell, std::uint32_t* __restrict cell_tr,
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

}  // namespace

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
    const std::size_t max_dwell = sb.max_dwell;

    // Plain scores of the first w - D cells: the start of every dwell longer than D.
    const float* sub = sb.sub_scores.data();
    const std::uint32_t* sub_tr = sb.sub_traces.data();
    if (max_dwell < w) {
        const std::size_t sub_w = w - max_dwell;
        dp_step_buffered(std::span(sb.sub_scores.data(), sub_w),
                         std::span(sb.sub_traces.data(), sub_w), previous, values.first(sub_w),
                         level, offset, sb.plain);
    }

    // prefix[k]: residual sum of cells [0, k), in double so long segments stay exact enough.
    double* prefix = sb.prefix.data();
    prefix[0] = 0.0;
    for (std::size_t k = 0; k < w; ++k) {
        const float r = values[k] - level;
        prefix[k + 1] = prefix[k] + static_cast<double>(r * r);
    }

    // Every cell starts as "not reached": the fallback entry with the start marker.
    float* best = sb.best.data();
    std::uint32_t* best_tr = sb.best_traces.data();
    const float initial = p_len > 0 ? previous[p_len - 1] + ROW_ENTRY_FALLBACK_COST : kInf;
    std::fill(best, best + w, initial);
    std::fill(best_tr, best_tr + w, TRACE_START_MARKER);

    // Segments of i + 1 samples covering cells k .. k + i, the previous base ending on
    // previous cell k + offset - 1. For a fixed i every k writes its own cell, so the inner
    // loop has no dependence between iterations.
    const std::int64_t first_k = offset == 0 ? 1 : 0;
    const auto w_signed = static_cast<std::int64_t>(w);
    const std::int64_t room = static_cast<std::int64_t>(p_len) - static_cast<std::int64_t>(offset);
    for (std::size_t i = 0; i < max_dwell; ++i) {
        const auto seg = static_cast<std::int64_t>(i);
        const std::int64_t last_k = std::min(w_signed - 1 - seg, room);
        if (w_signed - 1 - seg < first_k) break;  // longer segments fit even less
        if (last_k < first_k) continue;
        relax_segments(best + first_k + seg, best_tr + first_k + seg,
                       previous.data() + (first_k + static_cast<std::int64_t>(offset) - 1),
                       prefix + first_k, prefix + first_k + seg + 1, sb.penalty[i],
                       static_cast<std::uint32_t>(i), static_cast<std::size_t>(last_k - first_k + 1));
    }

    scores[0] = best[0];
    traces[0] = best_tr[0];
    const std::int64_t unreachable_from =
        static_cast<std::int64_t>(max_dwell) - static_cast<std::int64_t>(offset) +
        static_cast<std::int64_t>(p_len);
    for (std::size_t c = 1; c < w; ++c) {
        const float r = values[c] - level;
        const float stay = scores[c - 1] + r * r;
        if (static_cast<std::int64_t>(c) >= unreachable_from) {
            // No segment of at most D samples reaches back to the previous row.
            scores[c] = stay;
            traces[c] = extend_trace(traces[c - 1]);
            continue;
        }
        float value = best[c];
        std::uint32_t trace = best_tr[c];
        bool reached = trace != TRACE_START_MARKER;
        if (c >= max_dwell) {
            // Plain path to cell c - D, then D more samples of the same base: dwells longer than
            // the table carry no penalty.
            const std::size_t from = c - max_dwell;
            const float long_dwell =
                sub[from] + static_cast<float>(prefix[c + 1] - prefix[from + 1]);
            if (long_dwell < value) {
                value = long_dwell;
                trace = sub_tr[from] == TRACE_START_MARKER
                            ? TRACE_START_MARKER
                            : static_cast<std::uint32_t>(max_dwell) + sub_tr[from];
                reached = true;
            }
        }
        // A cell no candidate improved still holds the fallback entry, whose score says
        // nothing about this sample: extend the base instead. Keying this to the initial value
        // rather than to a score threshold keeps long reads, whose accumulated scores grow
        // large, on their optimal path.
        if (!reached) {
            scores[c] = stay;
            traces[c] = extend_trace(traces[c - 1]);
        } else {
            scores[c] = value;
            traces[c] = trace;
        }
    }
    return scores[w - 1];
}

}  // namespace orvalune::signal
