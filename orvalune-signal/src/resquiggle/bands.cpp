#include "orvalune/signal/resquiggle/bands.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace orvalune::signal {

namespace {

// The bases a sample of base j may belong to end below this (n bases, half bandwidth h).
std::uint64_t band_upper(std::uint64_t j, std::uint64_t h, std::uint64_t n) {
    return std::min(j + 1 + std::min(h, n), n);
}

// A sequence band before its rows are placed: every row spans the whole stretch.
Band unplaced_sequence_band(std::uint64_t n, std::uint64_t num_samples) {
    Band band;
    band.orientation = BandOrientation::Sequence;
    band.start.assign(n, 0);
    band.end.assign(n, num_samples);
    return band;
}

}  // namespace

Outcome<Band> signal_band_from_map(std::span<const std::uint64_t> relative_map,
                                   std::uint64_t num_samples, std::uint64_t half_bandwidth) {
    if (half_bandwidth == 0) return std::unexpected("half_bandwidth must be > 0");
    const std::uint64_t n = relative_map.empty() ? 0 : relative_map.size() - 1;
    const std::uint64_t h = half_bandwidth;

    Band band;
    band.orientation = BandOrientation::Signal;
    auto& lower = band.start;
    auto& upper = band.end;
    lower.assign(num_samples, 0);
    upper.assign(num_samples, n);

    for (std::uint64_t j = 0; j < n; ++j) {
        const std::uint64_t from = relative_map[j];
        const std::uint64_t to = std::min(relative_map[j + 1], num_samples);
        const std::uint64_t hi = band_upper(j, h, n);
        for (std::uint64_t t = from; t < to; ++t) {
            upper[t] = hi;
            if (j >= h) lower[t] = j - h;
        }
    }
    for (std::uint64_t t = 1; t < num_samples; ++t) lower[t] = std::max(lower[t - 1], lower[t]);
    for (std::uint64_t t = num_samples; t-- > 1;) upper[t - 1] = std::min(upper[t - 1], upper[t]);

    if (num_samples == 0 || lower[0] != 0) return std::unexpected("signal band start[0] != 0");
    if (upper[num_samples - 1] != n) return std::unexpected("signal band end[last] != seq_len");
    for (std::uint64_t t = 0; t < num_samples; ++t) {
        if (upper[t] <= lower[t])
            return std::unexpected(fmt::format("signal band has zero-length region at index {}", t));
    }
    return band;
}

namespace {

// The band starts and ends are placed; make them monotone, spread them by min_step and check.
Outcome<Band> finish_sequence_band(Band band, std::uint64_t n, std::uint64_t big_n, std::uint64_t k) {
    auto& start = band.start;
    auto& end = band.end;
    for (std::uint64_t b = 1; b < n; ++b) start[b] = std::max(start[b], start[b - 1]);
    for (std::uint64_t b = n; b-- > 1;) end[b - 1] = std::min(end[b - 1], end[b]);

    if (n > 0) {
        // Spread the starts backwards by min_step, keep base 0 at the first sample and make the
        // leading starts strictly increasing again.
        const std::uint64_t first_start = start[0];
        for (std::uint64_t b = n - 1; b-- > 0;)
            start[b] = std::min(start[b], start[b + 1] > k ? start[b + 1] - k : 0);
        start[0] = first_start;
        for (std::uint64_t b = 1; b < n && start[b] <= start[b - 1]; ++b) start[b] = start[b - 1] + 1;

        // The same for the ends, mirrored.
        const std::uint64_t last_end = end[n - 1];
        for (std::uint64_t b = 0; b + 1 < n; ++b) end[b + 1] = std::max(end[b + 1], end[b] + k);
        end[n - 1] = last_end;
        for (std::uint64_t b = n - 1; b-- > 0 && end[b] >= end[b + 1];)
            end[b] = end[b + 1] > 0 ? end[b + 1] - 1 : 0;
    }

    if (n == 0 || start[0] != 0) return std::unexpected("sequence band start[0] != 0");
    if (end[n - 1] != big_n) return std::unexpected("sequence band end[last] != signal_len");
    for (std::uint64_t b = 0; b < n; ++b) {
        if (end[b] <= start[b])
            return std::unexpected(fmt::format("sequence band has zero-length region at index {}", b));
    }
    return band;
}

}  // namespace

Outcome<Band> sequence_band_from_signal_band(const Band& signal_band, std::uint64_t num_bases,
                                             std::uint64_t num_samples, std::uint64_t min_step) {
    const std::uint64_t n = num_bases, big_n = num_samples, k = min_step;
    const auto& lower = signal_band.start;
    const auto& upper = signal_band.end;
    if (lower.size() != big_n || upper.size() != big_n)
        return std::unexpected(
            fmt::format("signal band length {} != signal_len ({})", lower.size(), big_n));

    Band band = unplaced_sequence_band(n, big_n);
    auto& start = band.start;
    auto& end = band.end;

    // A base's first sample is where the upper bound moves past it, its last where the lower
    // bound does.
    for (std::uint64_t t = 1; t < big_n; ++t) {
        if (upper[t - 1] != upper[t] && upper[t - 1] < n) start[upper[t - 1]] = t;
    }
    for (std::uint64_t t = 0; t + 1 < big_n; ++t) {
        if (lower[t] != lower[t + 1] && lower[t + 1] != 0 && lower[t + 1] <= n)
            end[lower[t + 1] - 1] = t + 1;
    }
    return finish_sequence_band(std::move(band), n, big_n, k);
}

Outcome<Band> sequence_band_from_map(std::span<const std::uint64_t> relative_map,
                                     std::uint64_t num_samples, std::uint64_t half_bandwidth,
                                     std::uint64_t min_step) {
    const std::uint64_t n = relative_map.empty() ? 0 : relative_map.size() - 1;
    const bool ordered = !relative_map.empty() && relative_map.front() == 0 &&
                         relative_map.back() == num_samples &&
                         std::is_sorted(relative_map.begin(), relative_map.end());
    if (!ordered || half_bandwidth == 0) {
        auto signal_band = signal_band_from_map(relative_map, num_samples, half_bandwidth);
        if (!signal_band) return std::unexpected(std::move(signal_band.error()));
        return sequence_band_from_signal_band(*signal_band, n, num_samples, min_step);
    }
    if (num_samples == 0) return std::unexpected("signal band start[0] != 0");

    // Along an ordered map the signal band is a step function of the base that owns the
    // sample: every sample of base j has lower l(j) and upper u(j) below, and both change only
    // where a base with samples follows another. The signal band's own passes (the running
    // maximum and minimum) change nothing, and u(j) > j >= l(j) leaves no empty region.
    const std::uint64_t h = half_bandwidth;
    const auto lower_of = [&](std::uint64_t j) { return j >= h ? j - h : 0; };
    const auto upper_of = [&](std::uint64_t j) { return band_upper(j, h, n); };

    Band band = unplaced_sequence_band(n, num_samples);
    std::uint64_t first = n, last = n;  // the first and the last base that own samples
    for (std::uint64_t j = 0; j < n; ++j) {
        if (relative_map[j] == relative_map[j + 1]) continue;
        if (first == n) {
            first = j;
        } else {
            // Where base j's samples begin after those of base `last`: the signal band's upper
            // bound moves (the first sample of base u(last)) and so may its lower bound (the
            // last sample of base l(j) - 1 is the one before).
            const std::uint64_t t = relative_map[j];
            const std::uint64_t u_before = upper_of(last), u_here = upper_of(j);
            if (u_before != u_here && u_before < n) band.start[u_before] = t;
            const std::uint64_t l_before = lower_of(last), l_here = lower_of(j);
            if (l_before != l_here && l_here != 0) band.end[l_here - 1] = t;
        }
        last = j;
    }
    if (lower_of(first) != 0) return std::unexpected("signal band start[0] != 0");
    if (upper_of(last) != n) return std::unexpected("signal band end[last] != seq_len");
    return finish_sequence_band(std::move(band), n, num_samples, min_step);
}

}  // namespace orvalune::signal
