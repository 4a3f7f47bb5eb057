#include "orvalune/signal/stats.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace orvalune::signal {

namespace {

constexpr float kMadToSigma = 1.4826f;

// Maps a float to an integer whose signed order is the IEEE 754 total order:
// -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
inline std::int32_t total_order_key(float x) {
    const auto bits = std::bit_cast<std::int32_t>(x);
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

struct TotalLess {
    bool operator()(float a, float b) const { return total_order_key(a) < total_order_key(b); }
};

// Spans that every present output has room for; callers size the outputs to
// the span count, and a shorter output must not be written past its end.
std::size_t writable_spans(const SpanStatsOutputs& out, std::size_t spans) {
    std::size_t n = std::min({spans, out.dwell.size(), out.mean.size(), out.std.size()});
    for (const auto* opt : {&out.median, &out.range, &out.skew, &out.kurtosis}) {
        if (*opt) n = std::min(n, (*opt)->size());
    }
    return n;
}

void fill_present(const SpanStatsOutputs& out, float value) {
    std::ranges::fill(out.dwell, value);
    std::ranges::fill(out.mean, value);
    std::ranges::fill(out.std, value);
    for (const auto* opt : {&out.median, &out.range, &out.skew, &out.kurtosis}) {
        if (*opt) std::ranges::fill(**opt, value);
    }
}

// Shift and scale of the working values x' = (x - shift) / scale.
struct Normalisation {
    double shift = 0.0;
    double scale = 1.0;
};

Normalisation robust_normalisation(std::span<const float> signal, float min_mad,
                                   std::vector<float>& copy) {
    copy.assign(signal.begin(), signal.end());
    const float shift = median_via_select(copy);
    for (float& x : copy) x = std::fabs(x - shift);
    const float mad = median_via_select(copy);
    // A NaN MAD fails the comparison and falls back to unit scale.
    const float scale = mad > min_mad ? mad * kMadToSigma : 1.0f;
    return {static_cast<double>(shift), static_cast<double>(scale)};
}

// The span a kept span covers, or nothing when the span is dropped.
struct Kept {
    bool kept = false;
    std::int64_t s = 0;
    std::int64_t e = 0;
};

Kept keep_span(const SampleSpan& span, std::int64_t len, bool clamp) {
    if (clamp) {
        const std::int64_t s = std::max<std::int64_t>(span.start, 0);
        const std::int64_t e = std::min<std::int64_t>(span.end, len);
        return {s < e, s, e};
    }
    const bool kept = span.start >= 0 && span.start < span.end && span.end <= len;
    return {kept, span.start, span.end};
}

// Population moments of one span's 32-bit values (two passes, 64-bit sums).
void write_moments(std::span<const float> v, std::size_t j, const SpanStatsOutputs& out) {
    const double n = static_cast<double>(v.size());
    double sum = 0.0;
    for (float x : v) sum += x;
    const double mu = sum / n;
    double m2 = 0.0, m3 = 0.0, m4 = 0.0;
    for (float x : v) {
        const double d = x - mu;
        const double d2 = d * d;
        m2 += d2;
        m3 += d2 * d;
        m4 += d2 * d2;
    }
    m2 /= n;
    m3 /= n;
    m4 /= n;
    double skew = 0.0, kurt = 0.0;
    if (!(m2 <= 0.0)) {  // a NaN m2 takes this branch and propagates
        skew = m3 / (m2 * std::sqrt(m2));
        kurt = m4 / (m2 * m2) - 3.0;
    }
    if (out.skew) (*out.skew)[j] = static_cast<float>(skew);
    if (out.kurtosis) (*out.kurtosis)[j] = static_cast<float>(kurt);
}

float span_range(std::span<const float> v) {
    float lo = v[0], hi = v[0];
    for (float x : v) {
        if (std::isnan(x)) return std::numeric_limits<float>::quiet_NaN();
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    return hi - lo;
}

}  // namespace

float SpanFill::resolve() const {
    switch (kind) {
        case Kind::Nan: return std::numeric_limits<float>::quiet_NaN();
        case Kind::Zero: return 0.0f;
        case Kind::Value: return value;
    }
    return 0.0f;
}

namespace {

// Unsigned keys in the order of the IEEE 754 total order, and back.
inline std::uint32_t order_key(float v) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    return bits ^ ((bits >> 31) != 0 ? 0xFFFFFFFFu : 0x80000000u);
}

inline float from_order_key(std::uint32_t key) {
    return std::bit_cast<float>(key ^ ((key >> 31) != 0 ? 0x80000000u : 0xFFFFFFFFu));
}

void select_key_ranks(std::span<std::uint32_t> keys, std::span<const std::size_t> ranks,
                      std::uint32_t* out);

// A median, or another pair of nearby ranks, among many keys: a sorted sample of the keys
// brackets the ranks, one pass counts the keys below the bracket and gathers those inside it
// (about an eighth of them), and the ranks are selected among those. Heavy-tailed keys, such as
// the slopes of a robust fit, would otherwise spread the radix bins over their outliers and
// leave most keys in the wanted bin. Returns false, having written nothing, when the bracket
// misses a rank or holds most of the keys; the sample's margin makes a miss very unlikely.
bool select_nearby_ranks(std::span<const std::uint32_t> keys,
                         std::span<const std::size_t> ranks, std::uint32_t* out) {
    constexpr std::size_t kSample = 1024;
    // A sampled rank's standard deviation is at most 16 places: the margin is four of them.
    constexpr std::size_t kMargin = 64;
    const std::size_t n = keys.size();
    std::array<std::uint32_t, kSample> sample;
    for (std::size_t i = 0; i < kSample; ++i) sample[i] = keys[i * n / kSample];
    const double to_sample = static_cast<double>(kSample) / static_cast<double>(n);
    const auto lo_pos = static_cast<std::size_t>(
        std::max(0.0, std::floor(static_cast<double>(ranks.front()) * to_sample) - kMargin));
    const auto hi_pos = static_cast<std::size_t>(std::min(
        static_cast<double>(kSample - 1),
        std::ceil(static_cast<double>(ranks.back()) * to_sample) + kMargin));
    std::nth_element(sample.begin(), sample.begin() + lo_pos, sample.end());
    // An open end where the bracket reaches the sample's end: no key lies outside it there.
    const std::uint32_t a = lo_pos == 0 ? 0 : sample[lo_pos];
    // The rest of the sample lies at or above a; its own order gives the upper end.
    std::nth_element(sample.begin() + lo_pos + 1, sample.begin() + hi_pos, sample.end());
    const std::uint32_t b =
        hi_pos == kSample - 1 ? std::numeric_limits<std::uint32_t>::max() : sample[hi_pos];
    // Every key is written and only those inside advance the count: no branch per key.
    const auto inside = std::make_unique_for_overwrite<std::uint32_t[]>(n + 1);
    std::size_t below = 0, count = 0;
    for (const std::uint32_t k : keys) {
        below += k < a ? 1 : 0;
        inside[count] = k;
        count += (k >= a && k <= b) ? 1 : 0;
    }
    if (below > ranks.front() || below + count <= ranks.back() || count > n / 2) return false;
    std::array<std::size_t, 2> shifted{};
    for (std::size_t i = 0; i < ranks.size(); ++i) shifted[i] = ranks[i] - below;
    select_key_ranks(std::span(inside.get(), count), std::span(shifted).first(ranks.size()), out);
    return true;
}

// Writes the keys of ranks[i] (ascending, relative to `keys`) to out[i]; reorders keys. Each
// pass bins the keys by their leading bits above the smallest key and keeps only the bins that
// hold a wanted rank, so a pass shrinks the key range by 2^11 and the values to look at to
// those of the wanted bins.
void select_key_ranks(std::span<std::uint32_t> keys, std::span<const std::size_t> ranks,
                      std::uint32_t* out) {
    constexpr unsigned kBinBits = 11;
    constexpr std::size_t kBins = std::size_t{1} << kBinBits;
    if (keys.size() <= 64) {
        std::sort(keys.begin(), keys.end());
        for (std::size_t i = 0; i < ranks.size(); ++i) out[i] = keys[ranks[i]];
        return;
    }
    if (ranks.size() <= 2 && keys.size() >= 8192 && ranks.back() - ranks.front() < keys.size() / 64 &&
        select_nearby_ranks(keys, ranks, out))
        return;
    std::uint32_t lo = keys[0], hi = keys[0];
    for (const std::uint32_t k : keys) {
        lo = std::min(lo, k);
        hi = std::max(hi, k);
    }
    if (lo == hi) {
        std::fill(out, out + ranks.size(), lo);
        return;
    }
    const auto width = static_cast<unsigned>(std::bit_width(hi - lo));
    const unsigned shift = width > kBinBits ? width - kBinBits : 0;
    // start[b]: keys in bins below b (start[kBins] = all of them). Keys are counted into four
    // tables in turn: values that cluster (a slope near the fit's, a signal level) put long
    // runs of keys into one bin, and one table would make each count wait for the last.
    std::vector<std::size_t> start(kBins + 1, 0);
    const std::size_t n = keys.size();
    if (n < (std::size_t{1} << 34)) {
        // No table counts more than a quarter of the keys and the last three: 32 bits suffice.
        std::vector<std::uint32_t> counts(4 * kBins, 0);
        std::uint32_t* c = counts.data();
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            ++c[(keys[i] - lo) >> shift];
            ++c[kBins + ((keys[i + 1] - lo) >> shift)];
            ++c[2 * kBins + ((keys[i + 2] - lo) >> shift)];
            ++c[3 * kBins + ((keys[i + 3] - lo) >> shift)];
        }
        for (; i < n; ++i) ++c[(keys[i] - lo) >> shift];
        for (std::size_t b = 0; b < kBins; ++b)
            start[b + 1] = start[b] + c[b] + c[kBins + b] + c[2 * kBins + b] + c[3 * kBins + b];
    } else {
        for (const std::uint32_t k : keys) ++start[((k - lo) >> shift) + 1];
        for (std::size_t b = 1; b <= kBins; ++b) start[b] += start[b - 1];
    }

    // The wanted bins, in order, each with its ranks and its place in `picked`.
    struct Wanted {
        std::size_t bin, first_rank, end_rank, offset;
    };
    std::vector<Wanted> wanted;
    std::vector<std::int32_t> slot(kBins, -1);
    std::size_t picked_size = 0;
    for (std::size_t i = 0; i < ranks.size(); ++i) {
        const auto bin = static_cast<std::size_t>(
            std::upper_bound(start.begin(), start.end(), ranks[i]) -
            start.begin() - 1);
        if (!wanted.empty() && wanted.back().bin == bin) {
            wanted.back().end_rank = i + 1;
            continue;
        }
        slot[bin] = static_cast<std::int32_t>(wanted.size());
        wanted.push_back({bin, i, i + 1, picked_size});
        picked_size += start[bin + 1] - start[bin];
    }
    // One pass gathers the keys of every wanted bin. With one bin (a median, mostly), every key
    // is written and only those of the bin advance the count: no branch, no count in memory.
    std::vector<std::uint32_t> picked(picked_size + 1);
    if (wanted.size() == 1) {
        const std::size_t bin = wanted[0].bin;
        std::size_t m = 0;
        for (const std::uint32_t k : keys) {
            picked[m] = k;
            m += static_cast<std::size_t>(((k - lo) >> shift) == bin);
        }
    } else {
        std::vector<std::size_t> fill(wanted.size());
        for (std::size_t w = 0; w < wanted.size(); ++w) fill[w] = wanted[w].offset;
        for (const std::uint32_t k : keys) {
            const std::int32_t s = slot[(k - lo) >> shift];
            if (s >= 0) picked[fill[static_cast<std::size_t>(s)]++] = k;
        }
    }
    std::vector<std::size_t> shifted(ranks.size());
    for (const Wanted& w : wanted) {
        const std::size_t count = start[w.bin + 1] - start[w.bin];
        for (std::size_t i = w.first_rank; i < w.end_rank; ++i) shifted[i] = ranks[i] - start[w.bin];
        select_key_ranks(std::span(picked).subspan(w.offset, count),
                         std::span<const std::size_t>(shifted).subspan(w.first_rank, w.end_rank - w.first_rank),
                         out + w.first_rank);
    }
}

}  // namespace

void select_ranks(std::span<const float> values, std::span<const std::size_t> ranks,
                  std::span<float> out) {
    if (ranks.empty()) return;
    std::vector<std::uint32_t> keys(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) keys[i] = order_key(values[i]);
    std::vector<std::uint32_t> found(ranks.size());
    select_key_ranks(keys, ranks, found.data());
    for (std::size_t i = 0; i < ranks.size(); ++i) out[i] = from_order_key(found[i]);
}

// From this many values on, radix selection beats std::nth_element.
constexpr std::size_t kSelectByRadix = 512;

float median_via_select(std::span<float> values) {
    const std::size_t n = values.size();
    if (n == 0) return 0.0f;
    const std::size_t k = n / 2;
    if (n >= kSelectByRadix) {
        // The two middle order statistics by radix selection. The lower half's largest value
        // that is not a NaN (what the loop below finds) is the one just below the middle,
        // unless that is a NaN: a -NaN there means the whole lower half is -NaN, so nothing
        // counts (-inf); a +NaN means the upper middle is a NaN as well, which then decides the
        // result alone. Where the loop could meet -0 and +0 as equal largest values, the sum
        // below does not depend on which it keeps.
        const std::size_t ranks[2] = {k - 1, k};
        float middle[2];
        select_ranks(values, ranks, middle);
        if (n % 2 == 1) return middle[1];
        const float lower = std::isnan(middle[0]) ? -std::numeric_limits<float>::infinity() : middle[0];
        return (lower + middle[1]) * 0.5f;
    }
    const auto kth = values.begin() + static_cast<std::ptrdiff_t>(k);
    // Without NaN or negative zero the total order is the ordinary one, and the plain
    // comparison selects several times faster. Signals converted from integer samples never
    // hold either, so this is the common path.
    const bool plain = std::ranges::none_of(values, [](float x) {
        return std::isnan(x) || std::bit_cast<std::uint32_t>(x) == 0x80000000u;
    });
    if (plain) std::nth_element(values.begin(), kth, values.end());
    else std::nth_element(values.begin(), kth, values.end(), TotalLess{});
    const float upper = values[k];
    if (n % 2 == 1) return upper;
    // Largest of the lower half; NaN never compares greater, so it is ignored.
    float lower = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < k; ++i) {
        if (values[i] > lower) lower = values[i];
    }
    return (lower + upper) * 0.5f;
}

float median_numpy(std::span<float> values) {
    const std::size_t n = values.size();
    if (n == 0) return std::numeric_limits<float>::quiet_NaN();
    // NumPy's median propagates NaN; without NaN the two middle values are found by selection
    // (insertion sort for the few samples of a typical base), never by a full sort.
    if (std::ranges::any_of(values, [](float x) { return std::isnan(x); })) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    if (n <= 32) {
        for (std::size_t i = 1; i < n; ++i) {
            const float x = values[i];
            std::size_t j = i;
            for (; j > 0 && x < values[j - 1]; --j) values[j] = values[j - 1];
            values[j] = x;
        }
        if (n % 2 == 1) return values[n / 2];
        return (values[n / 2 - 1] + values[n / 2]) * 0.5f;
    }
    const auto mid = values.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(values.begin(), mid, values.end());
    if (n % 2 == 1) return *mid;
    const float lower = *std::max_element(values.begin(), mid);
    return (lower + *mid) * 0.5f;
}

void span_stats(std::span<const float> signal, std::span<const SampleSpan> spans,
                const SpanStatsSettings& settings, SpanScratch& scratch,
                const SpanStatsOutputs& out) {
    fill_present(out, settings.fill.resolve());
    if (signal.empty()) return;
    spans = spans.first(writable_spans(out, spans.size()));
    const auto len = static_cast<std::int64_t>(signal.size());

    Normalisation norm;
    if (settings.normalize_min_mad) {
        norm = robust_normalisation(signal, *settings.normalize_min_mad, scratch.normalized);
    }
    auto working = [&](std::int64_t k) {
        return (static_cast<double>(signal[static_cast<std::size_t>(k)]) - norm.shift) / norm.scale;
    };

    // Bounds of the kept spans: prefix sums cover only [lo, hi).
    std::int64_t lo = len, hi = 0;
    for (const SampleSpan& span : spans) {
        const Kept k = keep_span(span, len, settings.clamp_spans);
        if (!k.kept) continue;
        lo = std::min(lo, k.s);
        hi = std::max(hi, k.e);
    }
    if (lo >= hi) return;
    if (settings.prefix_start) lo = std::clamp<std::int64_t>(*settings.prefix_start, 0, lo);

    const auto width = static_cast<std::size_t>(hi - lo);
    // Without normalisation the working value is the sample itself ((x - 0) / 1 is exact), and
    // the running sums need no division per sample.
    const bool identity = !settings.normalize_min_mad;

    // The running sums are needed only where a kept span starts or ends. When those places are
    // few against the samples (a few bases of a long read), only they are recorded: the sums
    // themselves are formed in the same order either way, so every value is the same.
    std::vector<std::size_t>& at = scratch.boundaries;
    at.clear();
    for (const SampleSpan& span : spans) {
        const Kept k = keep_span(span, len, settings.clamp_spans);
        if (!k.kept) continue;
        at.push_back(static_cast<std::size_t>(k.s - lo));
        at.push_back(static_cast<std::size_t>(k.e - lo));
    }
    const bool sparse = at.size() * 8 < width;
    if (sparse) {
        std::ranges::sort(at);
        at.erase(std::unique(at.begin(), at.end()), at.end());
    } else {
        at.clear();
    }
    const std::size_t slots = sparse ? at.size() : width + 1;
    scratch.prefix_sum.resize(slots);
    scratch.prefix_sq.resize(slots);
    double* P = scratch.prefix_sum.data();
    double* Q = scratch.prefix_sq.data();
    {
        double p = 0.0, q = 0.0;
        std::size_t i = 0;
        // Adds samples [i, stop) to the running sums, recording them after every sample when
        // `every` (P and Q then hold slot k + 1 for k samples).
        auto run_to = [&](std::size_t stop, bool every) {
            const float* x = signal.data() + lo;
            for (; i < stop; ++i) {
                const double v = identity ? static_cast<double>(x[i]) : working(lo + static_cast<std::int64_t>(i));
                p += v;
                q += v * v;
                if (every) {
                    P[i + 1] = p;
                    Q[i + 1] = q;
                }
            }
        };
        if (sparse) {
            for (std::size_t r = 0; r < at.size(); ++r) {
                run_to(at[r], false);
                P[r] = p;
                Q[r] = q;
            }
        } else {
            P[0] = Q[0] = 0.0;
            run_to(width, true);
        }
    }
    // Slot of the running sums after `offset` samples.
    auto slot = [&](std::int64_t offset) {
        const auto o = static_cast<std::size_t>(offset);
        if (!sparse) return o;
        return static_cast<std::size_t>(std::ranges::lower_bound(at, o) - at.begin());
    };

    const bool want_values = out.median || out.range || out.skew || out.kurtosis;
    for (std::size_t j = 0; j < spans.size(); ++j) {
        const Kept k = keep_span(spans[j], len, settings.clamp_spans);
        if (!k.kept) continue;
        const std::size_t a = slot(k.s - lo);
        const std::size_t b = slot(k.e - lo);
        const auto n = static_cast<double>(k.e - k.s);

        out.dwell[j] = static_cast<float>(n);
        const double mean = (P[b] - P[a]) / n;
        out.mean[j] = static_cast<float>(mean);
        const double var = (Q[b] - Q[a]) / n - mean * mean;
        // Rounding can leave a constant span slightly negative; NaN propagates.
        out.std[j] = var <= 0.0 ? 0.0f : static_cast<float>(std::sqrt(var));

        if (!want_values) continue;
        scratch.span_values.resize(static_cast<std::size_t>(k.e - k.s));
        if (identity) {
            std::copy(signal.begin() + k.s, signal.begin() + k.e, scratch.span_values.begin());
        } else {
            for (std::int64_t i = k.s; i < k.e; ++i) {
                scratch.span_values[static_cast<std::size_t>(i - k.s)] = static_cast<float>(working(i));
            }
        }
        const std::span<float> v(scratch.span_values);
        if (out.skew || out.kurtosis) write_moments(v, j, out);
        if (out.range) (*out.range)[j] = span_range(v);
        if (out.median) {
            (*out.median)[j] = settings.numpy_median ? median_numpy(v) : median_via_select(v);
        }
    }
}

PerBaseStats compute_per_base_stats(std::span<const float> signal,
                                    std::span<const std::int64_t> seq_to_sig_map) {
    PerBaseStats stats;
    const std::size_t bases = seq_to_sig_map.empty() ? 0 : seq_to_sig_map.size() - 1;
    if (bases == 0) return stats;

    std::vector<SampleSpan> spans(bases);
    for (std::size_t j = 0; j < bases; ++j) spans[j] = {seq_to_sig_map[j], seq_to_sig_map[j + 1]};

    std::vector<float> dwell(bases, 0.0f);
    for (auto* v : {&stats.mean, &stats.median, &stats.std, &stats.range, &stats.skew,
                    &stats.kurtosis}) {
        v->assign(bases, 0.0f);
    }
    SpanScratch scratch;
    span_stats(signal, spans, SpanStatsSettings{}, scratch,
               SpanStatsOutputs{dwell, stats.mean, stats.std, stats.median, stats.range,
                                stats.skew, stats.kurtosis});
    return stats;
}

}  // namespace orvalune::signal
