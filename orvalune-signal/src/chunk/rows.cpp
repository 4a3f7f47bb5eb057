#include "orvalune/signal/chunk/rows.hpp"

#include <algorithm>
#include <cmath>

#include "orvalune/signal/stats.hpp"

namespace orvalune::signal {

namespace {

constexpr float kDwellEps = 1e-6f;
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

std::vector<float> dwell_of(const std::vector<std::int64_t>& map, std::size_t bases) {
    std::vector<float> d(bases);
    for (std::size_t j = 0; j < bases; ++j) {
        // Wrapping difference: a corrupt map must not overflow.
        d[j] = static_cast<float>(static_cast<std::int64_t>(static_cast<std::uint64_t>(map[j + 1]) -
                                                            static_cast<std::uint64_t>(map[j])));
    }
    return d;
}

// Rolling mean and population std of d over a window of `window` bases,
// padded at both ends by repeating the end values (left = W/2 before, the
// rest after). Padding is indexed, not materialised.
void rolling_dwell(const std::vector<float>& d, std::uint64_t window, std::vector<float>& mean,
                   std::vector<float>& std) {
    const std::size_t b = d.size();
    mean.assign(b, 0.0f);
    std.assign(b, 0.0f);
    if (b == 0 || window == 0) return;
    const auto left = static_cast<std::int64_t>(window / 2);
    const auto last = static_cast<std::int64_t>(b) - 1;
    const auto w = static_cast<float>(window);
    auto padded = [&](std::int64_t p) {
        return d[static_cast<std::size_t>(std::clamp<std::int64_t>(p - left, 0, last))];
    };
    for (std::size_t j = 0; j < b; ++j) {
        const auto first = static_cast<std::int64_t>(j);
        float sum = 0.0f;
        for (std::uint64_t k = 0; k < window; ++k) sum += padded(first + static_cast<std::int64_t>(k));
        const float m = sum / w;
        float ss = 0.0f;
        for (std::uint64_t k = 0; k < window; ++k) {
            const float dv = padded(first + static_cast<std::int64_t>(k)) - m;
            ss += dv * dv;
        }
        mean[j] = m;
        std[j] = std::sqrt(ss / w);
    }
}

// Expected level per base as 32-bit floats; 0 where the read has none.
std::vector<float> expected_per_base(const ProcessedRead& read, std::size_t bases) {
    std::vector<float> e(bases, 0.0f);
    if (!read.expected_levels) return e;
    const std::size_t n = std::min({bases, read.sequence.size(), read.expected_levels->size()});
    for (std::size_t j = 0; j < n; ++j) e[j] = static_cast<float>((*read.expected_levels)[j]);
    return e;
}

std::vector<float> residual_row(const ProcessedRead& read, const std::vector<float>& e) {
    const auto& sig = read.signal;
    const auto& map = read.seq_to_sig_map;
    const auto len = static_cast<std::int64_t>(sig.size());
    std::vector<float> row(sig.size(), 0.0f);
    for (std::size_t j = 0; j < e.size(); ++j) {
        const float x = e[j];
        if (!(std::fabs(x) > kLevelEps)) continue;  // unknown (0) or NaN level
        const std::int64_t s = std::max<std::int64_t>(map[j], 0);
        const std::int64_t t = std::min(std::max<std::int64_t>(map[j + 1], 0), len);
        for (std::int64_t k = s; k < t; ++k) {
            row[static_cast<std::size_t>(k)] = sig[static_cast<std::size_t>(k)] - x;
        }
    }
    return row;
}

}  // namespace

ReadRows read_rows(const ProcessedRead& read, const ChunkSpec& chunk_spec) {
    const Wanted w = wanted_channels(chunk_spec);
    const auto& map = read.seq_to_sig_map;
    const std::size_t bases = map.empty() ? 0 : map.size() - 1;

    const bool need_levels = w.any({F::LevelMean, F::LevelMedian, F::LevelStd, F::LevelRange,
                                    F::LevelSkew, F::LevelKurtosis, F::KmerResidual,
                                    F::KmerResidualAbs});
    LevelStats lv;
    if (need_levels && bases > 0) lv = level_stats(read, bases, w);

    std::vector<float> dwell;
    if (bases > 0 && w.any({F::Dwell, F::DwellLog, F::DwellMean, F::DwellStd, F::DwellRatio})) {
        dwell = dwell_of(map, bases);
    }
    std::vector<float> roll_mean, roll_std;
    if (w.any({F::DwellMean, F::DwellStd, F::DwellRatio})) {
        rolling_dwell(dwell, chunk_spec.dwell_window, roll_mean, roll_std);
    }
    std::vector<float> expected;
    if (bases > 0 && (w.any({F::KmerExpected, F::KmerResidual, F::KmerResidualAbs}) || w.residual_signal)) {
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

    rows.signal_rows.reserve(chunk_spec.signal_channels.size());
    for (SignalChannel c : chunk_spec.signal_channels) {
        if (c == SignalChannel::Signal) {
            rows.signal_rows.push_back(read.signal);
        } else {
            rows.signal_rows.push_back(bases > 0 ? residual_row(read, expected)
                                                 : std::vector<float>(read.signal.size(), 0.0f));
        }
    }
    return rows;
}

}  // namespace orvalune::signal
