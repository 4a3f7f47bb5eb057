// The two row fills. Both read the previous row's scores and write one row of scores and
// traces; neither allocates once the context's buffers are as wide as the row.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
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
                       std::uint8_t* reached) {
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

    std::fill(reached, reached + (w + 7) / 8, std::uint8_t{0});
    auto mark = [&](std::size_t c) { reached[c / 8] |= static_cast<std::uint8_t>(1u << (c % 8)); };
    const std::size_t short_end = std::min(row.reach_end, max_dwell);
    for (std::size_t c = 0; c < short_end; ++c)
        if (best_tr[c] != TRACE_START_MARKER) mark(c);
    for (std::size_t c = max_dwell; c < row.reach_end; ++c) {
        const std::size_t f = c - max_dwell;
        const float long_dwell =
            row.sub[f] + static_cast<float>(row.prefix[c + 1] - row.prefix[f + 1]);
        const bool better = long_dwell < best[c];
        if (better || best_tr[c] != TRACE_START_MARKER) mark(c);
        if (better) {
            best[c] = long_dwell;
            best_tr[c] = row.sub_start[f] == TRACE_START_MARKER
                             ? TRACE_START_MARKER
                             : static_cast<std::uint32_t>(c) - row.sub_start[f];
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

namespace {

// The serial start of a penalised row: the plain sub-row over the first w - D cells (the start
// of every dwell longer than D), as dp_step_buffered fills it but with each cell's base start
// in place of its trace, and the prefix sums of the residuals, in double so that long segments
// stay exact enough. Both are running sums; one loop carries the two chains so that they
// overlap.
void start_penalised_row(StepBuffers& sb, const float* cost, const float* prev, std::size_t p_len,
                         std::size_t w, std::size_t offset) {
    const std::size_t max_dwell = sb.max_dwell;
    float* sub = sb.sub_scores.data();
    std::uint32_t* sub_start = sb.sub_starts.data();
    double* prefix = sb.prefix.data();
    const std::size_t sub_w = max_dwell < w ? w - max_dwell : 0;
    float* diag = sb.plain.diag.data();
    if (sub_w > 0) {
        if (offset == 0) {
            diag[0] = p_len > 0 ? prev[p_len - 1] + ROW_ENTRY_FALLBACK_COST : kInf;
        } else {
            diag[0] = offset - 1 < p_len ? prev[offset - 1] + cost[0] : kInf;
        }
        const std::size_t last_diag = p_len >= offset ? std::min(sub_w - 1, p_len - offset) : 0;
        for (std::size_t j = 1; j <= last_diag; ++j) diag[j] = prev[offset + j - 1] + cost[j];
        std::fill(diag + last_diag + 1, diag + sub_w, kInf);
    }
    prefix[0] = 0.0;
    double running = 0.0;
    std::size_t j = 0;
    if (sub_w > 0) {
        float score = diag[0];
        std::uint32_t start = offset == 0 ? TRACE_START_MARKER : 0;
        sub[0] = score;
        sub_start[0] = start;
        running += static_cast<double>(cost[0]);
        prefix[1] = running;
        for (j = 1; j < sub_w; ++j) {
            running += static_cast<double>(cost[j]);
            prefix[j + 1] = running;
            const float stay = score + cost[j];
            const bool enter = diag[j] <= stay;  // ties start a new base
            score = enter ? diag[j] : stay;
            start = enter ? static_cast<std::uint32_t>(j) : start;
            sub[j] = score;
            sub_start[j] = start;
        }
    }
    for (; j < w; ++j) {
        running += static_cast<double>(cost[j]);
        prefix[j + 1] = running;
    }
}

// Every cell starts as "not reached" (the fallback entry with the start marker), then takes
// the best segment of at most D samples ending on it. Cells from `reach_end` on lie more than
// D samples after the previous row's last one: no segment reaches them. Below it, cells of at
// least D samples also take the long-dwell candidate: the plain path to cell c - D, then D
// more samples of the same base, with no dwell penalty.
void penalised_candidates(StepBuffers& sb, const dp_kernels::PenalisedKernels& k,
                          const float* prev, std::size_t p_len, std::size_t w,
                          std::size_t offset, float* best, std::uint32_t* best_tr) {
    const std::size_t max_dwell = sb.max_dwell;
    const auto w_signed = static_cast<std::int64_t>(w);
    const std::int64_t unreachable_from =
        static_cast<std::int64_t>(max_dwell) - static_cast<std::int64_t>(offset) +
        static_cast<std::int64_t>(p_len);
    dp_kernels::PenalisedRow row{};
    row.prev = prev;
    row.offset = static_cast<std::int64_t>(offset);
    row.prefix = sb.prefix.data();
    row.penalty = sb.penalty.data();
    row.max_dwell = static_cast<std::uint32_t>(max_dwell);
    row.first_k = offset == 0 ? 1 : 0;
    row.room = static_cast<std::int64_t>(p_len) - static_cast<std::int64_t>(offset);
    row.sub = sb.sub_scores.data();
    row.sub_start = sb.sub_starts.data();
    row.initial = p_len > 0 ? prev[p_len - 1] + ROW_ENTRY_FALLBACK_COST : kInf;
    row.w = w;
    row.reach_end = static_cast<std::size_t>(std::clamp<std::int64_t>(unreachable_from, 0, w_signed));
    k.candidates(row, best, best_tr, sb.reached.data());
}

// The serial end of a penalised row, whose cells hold their best candidates. A cell no
// candidate improved still holds the fallback entry, whose score says nothing about this
// sample: extend the base instead. Keying this to the initial value rather than to a score
// threshold keeps long reads, whose accumulated scores grow large, on their optimal path. The
// unreached cells, found 64 at a time in the reached bits, extend the base of the cell before
// them, in order. They are few (about one cell in seven), mostly in runs.
void extend_unreached(const StepBuffers& sb, float* scores, std::uint32_t* traces,
                      const float* cost, std::size_t w) {
    // A run of such cells carries its score and trace in registers, not through the row just
    // stored (which would add a store-to-load round trip to every cell of the run).
    const std::uint8_t* reached = sb.reached.data();
    float score = 0.0f;
    std::uint32_t trace = 0;
    std::size_t next = 0;  // the cell after the last one extended; 0: none yet
    for (std::size_t base = 0; base < w; base += 64) {
        std::uint64_t word;
        std::memcpy(&word, reached + base / 8, sizeof word);
        if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
        std::uint64_t todo = ~word;
        if (base == 0) todo &= ~std::uint64_t{1};  // cell 0 has no cell before it
        if (w - base < 64) todo &= (std::uint64_t{1} << (w - base)) - 1;
        while (todo != 0) {
            const std::size_t c = base + static_cast<std::size_t>(std::countr_zero(todo));
            todo &= todo - 1;
            if (c != next) {
                score = scores[c - 1];
                trace = traces[c - 1];
            }
            score = score + cost[c];
            trace = extend_trace(trace);
            scores[c] = score;
            traces[c] = trace;
            next = c + 1;
        }
    }
}

}  // namespace

void DpContext::penalised_row(float* out, std::uint32_t* out_tr, const float* prev,
                              std::size_t p_len, const float* values, std::size_t w, float level,
                              std::size_t offset, bool in_place) {
    StepBuffers& sb = *penalised_;
    sb.ensure(w);
    // Squared residuals of the row's cells, shared by every candidate below.
    float* cost = sb.plain.cost.data();
    kernels_->residuals(cost, values, level, w);
    start_penalised_row(sb, cost, prev, p_len, w, offset);
    float* best = in_place ? out : sb.best.data();
    std::uint32_t* best_tr = in_place ? out_tr : sb.best_traces.data();
    penalised_candidates(sb, *kernels_, prev, p_len, w, offset, best, best_tr);
    if (!in_place) {
        std::copy(best, best + w, out);
        std::copy(best_tr, best_tr + w, out_tr);
    }
    extend_unreached(sb, out, out_tr, cost, w);
}

float DpContext::step_penalised(std::span<float> scores, std::span<std::uint32_t> traces,
                                std::span<const float> previous, std::span<const float> values,
                                float level, std::size_t offset) {
    const std::size_t w = values.size();
    if (w == 0) return kInf;
    penalised_row(scores.data(), traces.data(), previous.data(), previous.size(), values.data(),
                  w, level, offset, false);
    return scores[w - 1];
}

void DpContext::fill_rows(std::span<float> scores, std::span<std::uint32_t> traces,
                          std::span<const std::uint64_t> row_offset, std::span<const float> entry,
                          std::span<const float> stretch, std::span<const float> levels,
                          const Band& band) {
    const std::size_t n = levels.size();
    if (!penalised_) {
        auto values = [&](std::size_t b) {
            return stretch.subspan(band.start[b], band.end[b] - band.start[b]);
        };
        auto row_scores = [&](std::size_t b) {
            return scores.subspan(row_offset[b], row_offset[b + 1] - row_offset[b]);
        };
        auto row_traces = [&](std::size_t b) {
            return traces.subspan(row_offset[b], row_offset[b + 1] - row_offset[b]);
        };
        step(row_scores(0), row_traces(0), entry, values(0), levels[0], 1);
        for (std::size_t b = 1; b < n; ++b)
            step(row_scores(b), row_traces(b), row_scores(b - 1), values(b), levels[b],
                 band.start[b] - band.start[b - 1]);
        return;
    }
    std::uint64_t widest = 0;
    for (std::size_t b = 0; b < n; ++b) widest = std::max(widest, band.end[b] - band.start[b]);
    penalised_->ensure(widest);
    // Rows with FILL_ROWS_PADDING cells after them in both matrices take their candidates in
    // place: the kernels' whole blocks then only spill into rows not yet filled, or the padding.
    const std::size_t room = std::min(scores.size(), traces.size());
    const float* prev = entry.data();
    std::size_t p_len = entry.size(), offset = 1;
    for (std::size_t b = 0; b < n; ++b) {
        const std::size_t w = band.end[b] - band.start[b];
        if (b > 0) offset = band.start[b] - band.start[b - 1];
        penalised_row(scores.data() + row_offset[b], traces.data() + row_offset[b], prev, p_len,
                      stretch.data() + band.start[b], w, levels[b], offset,
                      row_offset[b] + w + FILL_ROWS_PADDING <= room);
        prev = scores.data() + row_offset[b];
        p_len = w;
    }
}

}  // namespace orvalune::signal
