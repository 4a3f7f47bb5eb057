/*
 * Builds the rows that chunks are cut from: one row of B values per listed feature channel,
 * indexed by base, and one row per signal channel, indexed by sample. Base values come from the
 * signal map, span_stats over each base's samples, and the expected levels. read_rows without
 * positions computes every base. The overload with motif positions sizes each row to B but writes
 * feature values only for bases in the merged feature windows, reusing RowScratch buffers. Signal
 * rows are filled whole in both.
 */
#include "orvalune/signal/chunk/rows.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "orvalune/signal/stats.hpp"

namespace orvalune::signal {

namespace {

// This is added before log and division so that a zero dwell or zero rolling mean stays finite:
// log(0 + 1e-6) is about -13.8.
constexpr float kDwellEps = 1e-6f;
// An expected level at or below this magnitude counts as unknown, and its samples keep a residual
// of 0.
constexpr float kLevelEps = 1e-12f;

// Which channels are listed, by identifier.
struct Wanted {
    bool feature[FeatureChannel::COUNT] = {};
    bool residual_signal = false;

    bool any(std::initializer_list<FeatureChannel::Id> ids) const {
        return std::ranges::any_of(ids, [&](auto id) { return feature[id]; });
    }
};

Wanted wanted_channels(const ChunkSpec& chunk_spec) {
    Wanted w;
    for (FeatureChannel c : chunk_spec.feature_channels) w.feature[c.id()] = true;
    w.residual_signal = std::ranges::find(chunk_spec.signal_channels, SignalChannel::Residual) !=
                        chunk_spec.signal_channels.end();
    return w;
}

using F = FeatureChannel;

// Level statistics of every base; optional outputs only when listed.
struct LevelStats {
    std::vector<float> mean, std, median, range, skew, kurtosis;
};

// Builds one span [map[j], map[j+1]) per base and calls span_stats once over all of them. Mean and
// std are always produced. Median, range, skew and kurtosis get buffers only when listed and are
// otherwise passed as nullopt.
LevelStats level_stats(const ProcessedRead& read, std::size_t bases, const Wanted& w) {
    LevelStats st;
    const auto& map = read.seq_to_sig_map;
    std::vector<SampleSpan> spans(bases);
    for (std::size_t j = 0; j < bases; ++j) spans[j] = {map[j], map[j + 1]};

    std::vector<float> dwell(bases, 0.0f);  // dwell comes from the map instead
    st.mean.assign(bases, 0.0f);
    st.std.assign(bases, 0.0f);
    SpanStatsOutputs out{.dwell = dwell, .mean = st.mean, .std = st.std, .median = {}, .range = {},
                         .skew = {}, .kurtosis = {}};
    auto optional_output = [&](bool listed, std::vector<float>& v) -> std::optional<std::span<float>> {
        if (!listed) return std::nullopt;
        v.assign(bases, 0.0f);
        return std::span<float>(v);
    };
    out.median = optional_output(w.feature[F::LevelMedian], st.median);
    out.range = optional_output(w.feature[F::LevelRange], st.range);
    out.skew = optional_output(w.feature[F::LevelSkew], st.skew);
    out.kurtosis = optional_output(w.feature[F::LevelKurtosis], st.kurtosis);

    SpanScratch scratch;
    span_stats(read.signal, spans, SpanStatsSettings{}, scratch, out);
    return st;
}

// Example: map[j] = 8 and map[j+1] = 5 give -3.
float dwell_at(const std::vector<std::int64_t>& map, std::size_t j) {
    // Wrapping difference: a corrupt map must not overflow.
    return static_cast<float>(static_cast<std::int64_t>(static_cast<std::uint64_t>(map[j + 1]) -
                                                        static_cast<std::uint64_t>(map[j])));
}

std::vector<float> dwell_of(const std::vector<std::int64_t>& map, std::size_t bases) {
    std::vector<float> d(bases);
    for (std::size_t j = 0; j < bases; ++j) d[j] = dwell_at(map, j);
    return d;
}

// Rolling mean and population std at base j of the dwells dwell_at(0 .. b - 1) over a window
// of `window` bases, padded at both ends by repeating the end values (left = W/2 before, the
// rest after). Padding is indexed, not materialised. b and window are at least 1.
template <class DwellAt>
void rolling_at(DwellAt&& dwell_at, std::size_t b, std::uint64_t window, std::size_t j, float& mean,
                float& std) {
    // For base j, the window spans bases j - W/2 .. j - W/2 + W - 1, each clamped into 0 .. b - 1.
    // For W = 4, b = 10 and j = 0, the indices -2, -1, 0, 1 clamp to 0, 0, 0, 1, so the first
    // dwell counts three times.
    const auto left = static_cast<std::int64_t>(window / 2);
    const auto last = static_cast<std::int64_t>(b) - 1;
    const auto w = static_cast<float>(window);
    auto padded = [&](std::int64_t p) {
        return dwell_at(static_cast<std::size_t>(std::clamp<std::int64_t>(p - left, 0, last)));
    };
    const auto first = static_cast<std::int64_t>(j);
    float sum = 0.0f;
    for (std::uint64_t k = 0; k < window; ++k) sum += padded(first + static_cast<std::int64_t>(k));
    // The mean is taken first, then the deviations are summed in a second pass; the std divides by
    // W.
    const float m = sum / w;
    float ss = 0.0f;
    for (std::uint64_t k = 0; k < window; ++k) {
        const float dv = padded(first + static_cast<std::int64_t>(k)) - m;
        ss += dv * dv;
    }
    mean = m;
    std = std::sqrt(ss / w);
}

void rolling_dwell(const std::vector<float>& d, std::uint64_t window, std::vector<float>& mean,
                   std::vector<float>& std) {
    const std::size_t b = d.size();
    mean.assign(b, 0.0f);
    std.assign(b, 0.0f);
    // An empty read or a zero window leaves b zeros in each row.
    if (b == 0 || window == 0) return;
    for (std::size_t j = 0; j < b; ++j) {
        rolling_at([&](std::size_t i) { return d[i]; }, b, window, j, mean[j], std[j]);
    }
}

// Expected level per base as 32-bit floats; 0 where the read has none.
std::vector<float> expected_per_base(const ProcessedRead& read, std::size_t bases) {
    std::vector<float> e(bases, 0.0f);
    if (!read.expected_levels) return e;
    // Bases beyond the sequence or the levels keep 0, which fill_residual_row treats as unknown.
    const std::size_t n = std::min({bases, read.sequence.size(), read.expected_levels->size()});
    for (std::size_t j = 0; j < n; ++j) e[j] = static_cast<float>((*read.expected_levels)[j]);
    return e;
}

// Each sample of base j becomes signal minus that base's level, with spans clamped to the signal.
// Samples in no span, or in a base with unknown level, stay 0, and where spans overlap the later
// base wins. e must not hold more entries than the map has bases.
void fill_residual_row(const ProcessedRead& read, const std::vector<float>& e, std::vector<float>& row) {
    const auto& sig = read.signal;
    const auto& map = read.seq_to_sig_map;
    const auto len = static_cast<std::int64_t>(sig.size());
    row.assign(sig.size(), 0.0f);
    for (std::size_t j = 0; j < e.size(); ++j) {
        const float x = e[j];
        if (!(std::fabs(x) > kLevelEps)) continue;  // unknown (0) or NaN level
        const std::int64_t s = std::max<std::int64_t>(map[j], 0);
        const std::int64_t t = std::min(std::max<std::int64_t>(map[j + 1], 0), len);
        for (std::int64_t k = s; k < t; ++k) {
            row[static_cast<std::size_t>(k)] = sig[static_cast<std::size_t>(k)] - x;
        }
    }
}

// Every signal row in full, into reused buffers.
void fill_signal_rows(const ProcessedRead& read, const ChunkSpec& chunk_spec, std::size_t bases,
                      const std::vector<float>& expected, ReadRows& rows) {
    rows.signal_rows.resize(chunk_spec.signal_channels.size());
    for (std::size_t c = 0; c < chunk_spec.signal_channels.size(); ++c) {
        std::vector<float>& row = rows.signal_rows[c];
        if (chunk_spec.signal_channels[c] == SignalChannel::Signal) {
            row.resize(read.signal.size());
            if (!row.empty()) std::memcpy(row.data(), read.signal.data(), row.size() * sizeof(float));
        } else if (bases > 0) {
            fill_residual_row(read, expected, row);
        } else {
            row.assign(read.signal.size(), 0.0f);
        }
    }
}

// These groups decide which intermediates are computed. The k-mer residual channels appear in two
// groups because they need both the level mean and the expected level.
const std::initializer_list<FeatureChannel::Id> kLevelChannels = {
    F::LevelMean, F::LevelMedian, F::LevelStd, F::LevelRange, F::LevelSkew, F::LevelKurtosis,
    F::KmerResidual, F::KmerResidualAbs};
const std::initializer_list<FeatureChannel::Id> kDwellChannels = {
    F::Dwell, F::DwellLog, F::DwellMean, F::DwellStd, F::DwellRatio};
const std::initializer_list<FeatureChannel::Id> kExpectedChannels = {
    F::KmerExpected, F::KmerResidual, F::KmerResidualAbs};

// The feature windows of the motif positions inside the read, clipped to it, sorted and merged.
void feature_windows(std::size_t bases, const ChunkSpec& spec,
                     std::span<const std::int64_t> motif_positions, std::vector<BaseRange>& out) {
    using i128 = __int128;
    out.clear();
    for (const std::int64_t p : motif_positions) {
        if (p < 0 || static_cast<std::uint64_t>(p) >= bases) continue;  // yields no chunk
        // The window of p is [p + feature_start, p + feature_end + 1), clipped to the read. For
        // example, p = 3, start -2 and end 2 give [1, 6).
        const i128 lo = std::clamp<i128>(static_cast<i128>(p) + spec.feature_start, 0, bases);
        const i128 hi = std::clamp<i128>(static_cast<i128>(p) + spec.feature_end + 1, 0, bases);
        if (lo < hi) out.push_back({static_cast<std::size_t>(lo), static_cast<std::size_t>(hi)});
    }
    std::ranges::sort(out, {}, &BaseRange::begin);
    std::size_t kept = 0;
    for (const BaseRange& r : out) {
        // Ranges that overlap or touch are merged, e.g. [1, 6) and [6, 9) become [1, 9), which
        // leaves disjoint ascending ranges.
        if (kept > 0 && r.begin <= out[kept - 1].end) {
            out[kept - 1].end = std::max(out[kept - 1].end, r.end);
        } else {
            out[kept++] = r;
        }
    }
    out.resize(kept);
}

// Where span_stats starts its running sums in a call over every base of the read: at the first
// sample of the first base that keeps any sample once clamped to the signal.
std::int64_t whole_read_prefix_start(const ProcessedRead& read, std::size_t bases) {
    const auto& map = read.seq_to_sig_map;
    const auto len = static_cast<std::int64_t>(read.signal.size());
    std::int64_t lo = len;
    for (std::size_t j = 0; j < bases; ++j) {
        const std::int64_t s = std::max<std::int64_t>(map[j], 0);
        const std::int64_t e = std::min<std::int64_t>(map[j + 1], len);
        // Bases whose clamped span is empty are skipped. If every span is empty, the result is the
        // signal length.
        if (s < e) lo = std::min(lo, s);
    }
    return lo;
}

}  // namespace

// Computes each intermediate once over the whole read, and only when a listed channel needs it.
// Rows are then built in list order, so base_rows[c] matches feature_channels[c]. With B = 0,
// every feature row is empty.
ReadRows read_rows(const ProcessedRead& read, const ChunkSpec& chunk_spec) {
    const Wanted w = wanted_channels(chunk_spec);
    const auto& map = read.seq_to_sig_map;
    const std::size_t bases = map.empty() ? 0 : map.size() - 1;

    const bool need_levels = w.any(kLevelChannels);
    LevelStats lv;
    if (need_levels && bases > 0) lv = level_stats(read, bases, w);

    std::vector<float> dwell;
    if (bases > 0 && w.any(kDwellChannels)) {
        dwell = dwell_of(map, bases);
    }
    std::vector<float> roll_mean, roll_std;
    // When B = 0, dwell is empty and the rolling rows come back empty too.
    if (w.any({F::DwellMean, F::DwellStd, F::DwellRatio})) {
        rolling_dwell(dwell, chunk_spec.dwell_window, roll_mean, roll_std);
    }
    std::vector<float> expected;
    if (bases > 0 && (w.any(kExpectedChannels) || w.residual_signal)) {
        expected = expected_per_base(read, bases);
    }

    ReadRows rows;
    rows.base_rows.reserve(chunk_spec.feature_channels.size());
    for (FeatureChannel c : chunk_spec.feature_channels) {
        std::vector<float> row;
        switch (c.id()) {
            case F::Dwell: row = dwell; break;
            case F::DwellLog:
                row.resize(dwell.size());
                for (std::size_t j = 0; j < dwell.size(); ++j) row[j] = std::log(dwell[j] + kDwellEps);
                break;
            case F::DwellMean: row = roll_mean; break;
            case F::DwellStd: row = roll_std; break;
            case F::DwellRatio:
                row.resize(dwell.size());
                // roll_mean has the same length as dwell, because listing DwellRatio makes both
                // get computed.
                for (std::size_t j = 0; j < dwell.size(); ++j) row[j] = dwell[j] / (roll_mean[j] + kDwellEps);
                break;
            case F::LevelMean: row = lv.mean; break;
            case F::LevelMedian: row = lv.median; break;
            case F::LevelStd: row = lv.std; break;
            case F::LevelRange: row = lv.range; break;
            case F::LevelSkew: row = lv.skew; break;
            case F::LevelKurtosis: row = lv.kurtosis; break;
            case F::KmerExpected: row = expected; break;
            case F::KmerResidual:
            case F::KmerResidualAbs: {
                const bool abs = c.id() == F::KmerResidualAbs;
                // n is B, or 0 when the read has no bases.
                const std::size_t n = std::min(lv.mean.size(), expected.size());
                row.resize(n);
                for (std::size_t j = 0; j < n; ++j) {
                    const float r = lv.mean[j] - expected[j];
                    row[j] = abs ? std::fabs(r) : r;
                }
                break;
            }
        }
        rows.base_rows.push_back(std::move(row));
    }

    fill_signal_rows(read, chunk_spec, bases, expected, rows);
    return rows;
}

// Produces the same row layout as the other read_rows, but computes feature values only for bases
// inside the merged windows of motif_positions. This call writes only those entries of base_rows.
void read_rows(const ProcessedRead& read, const ChunkSpec& chunk_spec,
               std::span<const std::int64_t> motif_positions, RowScratch& scratch, ReadRows& out) {
    const Wanted w = wanted_channels(chunk_spec);
    const auto& map = read.seq_to_sig_map;
    const std::size_t bases = map.empty() ? 0 : map.size() - 1;
    // With B >= 1 every listed channel has a row of B entries (read_rows computes each of them);
    // with B = 0 every row is empty.
    out.base_rows.resize(chunk_spec.feature_channels.size());
    for (auto& row : out.base_rows) row.resize(bases);

    std::vector<float> expected;
    if (bases > 0 && (w.any(kExpectedChannels) || w.residual_signal)) expected = expected_per_base(read, bases);
    // Signal rows are filled before the early returns below, so they are complete even when no
    // feature value is needed.
    fill_signal_rows(read, chunk_spec, bases, expected, out);
    if (bases == 0 || chunk_spec.feature_channels.empty()) return;

    std::vector<BaseRange>& needed = scratch.needed;
    feature_windows(bases, chunk_spec, motif_positions, needed);
    std::size_t count = 0;
    for (const BaseRange& r : needed) count += r.end - r.begin;
    // count is the number of needed bases. It is 0 when no position lies inside the read or every
    // window was clipped away.
    if (count == 0) return;

    // Level statistics of the needed bases only, with the running sums started where the call
    // over the whole read starts them, so that every value rounds the same way.
    const bool need_levels = w.any(kLevelChannels);
    if (need_levels) {
        scratch.spans.clear();
        for (const BaseRange& r : needed) {
            // Spans are pushed in the order of the needed ranges. slot walks the same order below,
            // so span_stats output i belongs to the i-th needed base.
            for (std::size_t j = r.begin; j < r.end; ++j) scratch.spans.push_back({map[j], map[j + 1]});
        }
        auto output = [&](bool listed, std::vector<float>& v) -> std::optional<std::span<float>> {
            if (!listed) return std::nullopt;
            v.resize(count);
            return std::span<float>(v);
        };
        scratch.dwell.resize(count);
        scratch.mean.resize(count);
        scratch.std.resize(count);
        SpanStatsOutputs stats{.dwell = scratch.dwell, .mean = scratch.mean, .std = scratch.std,
                               .median = output(w.feature[F::LevelMedian], scratch.median),
                               .range = output(w.feature[F::LevelRange], scratch.range),
                               .skew = output(w.feature[F::LevelSkew], scratch.skew),
                               .kurtosis = output(w.feature[F::LevelKurtosis], scratch.kurtosis)};
        SpanStatsSettings settings;
        settings.prefix_start = whole_read_prefix_start(read, bases);
        span_stats(read.signal, scratch.spans, settings, scratch.span, stats);
    }

    const bool need_rolling = w.any({F::DwellMean, F::DwellStd, F::DwellRatio});
    const std::uint64_t window = chunk_spec.dwell_window;
    // Rolling values are read straight from the map through d_at, with no dwell row built. The
    // window may reach bases outside the needed ranges.
    auto d_at = [&](std::size_t i) { return dwell_at(map, i); };
    std::size_t slot = 0;  // index of base j among the needed bases (span_stats outputs)
    for (const BaseRange& r : needed) {
        for (std::size_t j = r.begin; j < r.end; ++j, ++slot) {
            const float d = dwell_at(map, j);
            float roll_mean = 0.0f, roll_std = 0.0f;
            // bases > 0 holds here, which rolling_at requires; a zero window leaves both values at
            // 0.
            if (need_rolling && window > 0) rolling_at(d_at, bases, window, j, roll_mean, roll_std);
            const float e = expected.empty() ? 0.0f : expected[j];
            for (std::size_t c = 0; c < chunk_spec.feature_channels.size(); ++c) {
                float v = 0.0f;
                switch (chunk_spec.feature_channels[c].id()) {
                    case F::Dwell: v = d; break;
                    case F::DwellLog: v = std::log(d + kDwellEps); break;
                    case F::DwellMean: v = roll_mean; break;
                    case F::DwellStd: v = roll_std; break;
                    case F::DwellRatio: v = d / (roll_mean + kDwellEps); break;
                    case F::LevelMean: v = scratch.mean[slot]; break;
                    // The median, range, skew and kurtosis buffers are sized only when listed, and
                    // each case is reached only for a listed channel.
                    case F::LevelMedian: v = scratch.median[slot]; break;
                    case F::LevelStd: v = scratch.std[slot]; break;
                    case F::LevelRange: v = scratch.range[slot]; break;
                    case F::LevelSkew: v = scratch.skew[slot]; break;
                    case F::LevelKurtosis: v = scratch.kurtosis[slot]; break;
                    case F::KmerExpected: v = e; break;
                    case F::KmerResidual: v = scratch.mean[slot] - e; break;
                    case F::KmerResidualAbs: v = std::fabs(scratch.mean[slot] - e); break;
                }
                out.base_rows[c][j] = v;
            }
        }
    }
}

}  // namespace orvalune::signal
