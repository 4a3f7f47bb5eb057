// The banded aligner and the signal-map refinement on one core.
//
//  1. Aligner: the dwell-penalised fill of a 20,000-base stretch, in segment candidates per
//     second, for every row fill this CPU runs (checked identical first). Two limits are timed
//     over the very same cells: a plain loop that evaluates every candidate (prefix-sum
//     difference, penalty, previous score, running minimum) and nothing else, and a plain loop
//     computing one squared residual per cell.
//  2. Refinement: refine_signal_map with read preparation's settings (and, as there, buffers
//     kept from read to read) on synthetic reads of
//     ~20,000 samples (dwell 5 x (1 + Poisson(1)) samples, as the Python benchmarks write them),
//     in ms per read, against the candidate loop over the cells that refining those reads
//     visits in all its alignment rounds (goal: at most 1.2 times the loop).
//
// Every figure is the median of 7 rounds after a warm-up round, the contenders interleaved
// round by round; thread CPU time is reported beside wall time because the machine is shared.
// Built by `make bench` as build/cpp/bench/bench_dp. `bench_dp --profile N` refines N reads
// once and exits (a fixed workload for callgrind or perf).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "orvalune/signal/resquiggle/bands.hpp"
#include "orvalune/signal/resquiggle/dp.hpp"
#include "orvalune/signal/resquiggle/refine.hpp"

using namespace orvalune::signal;

namespace {

struct Read {
    std::vector<float> signal;  // in normalised units, offset and scaled away from the levels
    std::vector<float> levels;
    std::vector<std::uint64_t> map;
};

Read synthetic_read(std::mt19937& gen, std::size_t bases) {
    std::normal_distribution<float> level(0.0f, 1.0f), noise(0.0f, 0.15f);
    std::poisson_distribution<int> extra_strides(1.0);
    Read r;
    r.map.push_back(0);
    for (std::size_t b = 0; b < bases; ++b) {
        r.levels.push_back(level(gen));
        const int dwell = 5 * (1 + extra_strides(gen));
        for (int k = 0; k < dwell; ++k) r.signal.push_back(1.3f * (r.levels.back() + noise(gen)) + 0.2f);
        r.map.push_back(r.signal.size());
    }
    return r;
}

double thread_cpu_now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

double wall_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Timing {
    double cpu = 0, wall = 0;  // medians, seconds
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// One warm-up round, then `rounds` rounds in which every contender runs once, in turn.
std::vector<Timing> interleaved(const std::vector<std::function<void()>>& contenders, int rounds = 7) {
    for (const auto& fn : contenders) fn();
    std::vector<std::vector<double>> cpu(contenders.size()), wall(contenders.size());
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t i = 0; i < contenders.size(); ++i) {
            const double c0 = thread_cpu_now(), w0 = wall_now();
            contenders[i]();
            cpu[i].push_back(thread_cpu_now() - c0);
            wall[i].push_back(wall_now() - w0);
        }
    }
    std::vector<Timing> out;
    for (std::size_t i = 0; i < contenders.size(); ++i) out.push_back({median(cpu[i]), median(wall[i])});
    return out;
}

const char* backend_name(DpBackend b) {
    switch (b) {
        case DpBackend::Scalar: return "scalar";
        case DpBackend::Avx2: return "avx2";
        case DpBackend::Avx512: return "avx512";
        case DpBackend::Neon: return "neon";
        default: return "auto";
    }
}

// The fills this CPU runs, narrowest first.
std::vector<DpBackend> runnable_backends() {
    std::vector<DpBackend> out = {DpBackend::Scalar};
    for (DpBackend b : {DpBackend::Avx2, DpBackend::Avx512, DpBackend::Neon})
        if (resolve_backend(b) == b) out.push_back(b);
    return out;
}

// The cells of banded alignments, as the candidate limit sweeps them: each row's prefix sums of
// squared residuals, previous-row scores, and the longest priced dwell with its penalties.
struct CellRows {
    std::uint32_t max_dwell = 4;
    std::vector<float> pen;
    std::vector<std::size_t> width;  // cells per row
    std::vector<double> prefix;      // width + 1 entries per row
    std::vector<float> prev;         // width entries per row
    double cells = 0;

    void set_dwell(std::uint32_t d) {
        max_dwell = d;
        pen.resize(d);
        for (std::uint32_t i = 0; i < d; ++i)
            pen[i] = i < 10 ? 0.5f * (10.0f - i) * (10.0f - i) : 0.5f * std::log(i / 10.0f + 1.0f);
    }
    void add_band(std::span<const float> y, std::span<const float> levels, const Band& band) {
        for (std::size_t b = 0; b < levels.size(); ++b) {
            double s = 0;
            prefix.push_back(0);
            for (auto t = band.start[b]; t < band.end[b]; ++t) {
                const float r = y[t] - levels[b];
                prefix.push_back(s += static_cast<double>(r * r));
                prev.push_back(0.25f);
            }
            width.push_back(band.end[b] - band.start[b]);
            cells += static_cast<double>(width.back());
        }
    }
};

// The candidate limit: every (cell, segment length) pair evaluated with the same prefix sums,
// penalties and previous-row scores, kept as a running minimum and nothing else.
float candidate_loop(const std::vector<CellRows>& sets) {
    float total = 0;
    for (const CellRows& rows : sets) {
        const std::uint32_t max_dwell = rows.max_dwell;
        for (std::size_t b = 0, p = 0, q = 0; b < rows.width.size(); ++b) {
            const std::size_t w = rows.width[b];
            const double* s = rows.prefix.data() + p;
            const float* pv = rows.prev.data() + q;
            for (std::size_t c = 0; c < w; ++c) {
                float best = 1e30f;
                const std::size_t reach = std::min<std::size_t>(max_dwell, c + 1);
                for (std::size_t i = 0; i < reach; ++i)
                    best = std::min(best, rows.pen[i] + (pv[c - i] + static_cast<float>(s[c + 1] - s[c - i])));
                total += best;
            }
            p += w + 1;
            q += w;
        }
    }
    return total;
}

RefineSettings settings() { return read_preparation_refine_settings(42, 5, 2); }

int profile(int reads) {
    std::mt19937 gen(7);
    double sink = 0;
    RefineWorkspace workspace;  // kept from read to read, as read preparation keeps it
    for (int i = 0; i < reads; ++i) {
        const Read r = synthetic_read(gen, 2000);
        const auto refined = refine_signal_map(settings(), r.signal, r.map, r.levels, workspace);
        sink += refined ? static_cast<double>(refined->map[1000]) : -1.0;
    }
    std::printf("refined %d reads (checksum %g)\n", reads, sink);
    return 0;
}

void aligner_bench() {
    std::mt19937 gen(1);
    const std::size_t bases = 20000;
    const Read read = synthetic_read(gen, bases);
    // Aligned in the units of the levels, as after the rough rescale.
    std::vector<float> y(read.signal.size());
    for (std::size_t t = 0; t < y.size(); ++t) y[t] = (read.signal[t] - 0.2f) / 1.3f;
    const auto signal_band = signal_band_from_map(read.map, y.size(), 5);
    const auto band = sequence_band_from_signal_band(*signal_band, bases, y.size(), 2);
    const auto offsets = band_row_offsets(*band);
    const DwellPenalty penalty{10.0f, 0.5f};
    const std::uint32_t max_dwell = DpContext(penalty, 1).max_dwell();
    const double cells = static_cast<double>(offsets[bases]);
    const double candidates = cells * max_dwell;  // D segment lengths per cell

    const auto backends = runnable_backends();
    const auto reference = align_stretch(y, read.levels, *band, penalty, DpBackend::Scalar);
    for (DpBackend b : backends) {
        const auto got = align_stretch(y, read.levels, *band, penalty, b);
        if (got->boundaries != reference->boundaries ||
            std::memcmp(&got->score, &reference->score, sizeof(float)) != 0) {
            std::printf("the %s fill differs from the scalar fill\n", backend_name(b));
            std::exit(1);
        }
    }

    std::vector<CellRows> limit(1);
    limit[0].set_dwell(max_dwell);
    limit[0].add_band(y, read.levels, *band);

    float sink = 0;
    std::vector<std::function<void()>> contenders;
    for (DpBackend b : backends)
        contenders.push_back([&, b] { sink += align_stretch(y, read.levels, *band, penalty, b)->score; });
    contenders.push_back([&] { sink += candidate_loop(limit); });
    contenders.push_back([&] {
        double total = 0;
        for (std::size_t b = 0; b < bases; ++b)
            for (auto t = band->start[b]; t < band->end[b]; ++t) {
                const float r = y[t] - read.levels[b];
                total += r * r;
            }
        sink += static_cast<float>(total);
    });
    const auto t = interleaved(contenders);

    std::printf("aligner: %zu bases, %zu samples, %.0f cells, max_dwell %u, %.2f M candidates\n",
                bases, y.size(), cells, max_dwell, candidates / 1e6);
    const Timing& loop = t[backends.size()];
    const Timing& stream = t[backends.size() + 1];
    for (std::size_t i = 0; i < backends.size(); ++i) {
        std::printf("  %-7s fill %7.2f ms CPU (%7.2f wall): %6.0f M candidates/s, %5.2f ns/cell; "
                    "%.1fx the candidate loop, %.1fx the residual loop\n",
                    backend_name(backends[i]), t[i].cpu * 1e3, t[i].wall * 1e3,
                    candidates / t[i].cpu / 1e6, t[i].cpu / cells * 1e9, t[i].cpu / loop.cpu,
                    t[i].cpu / stream.cpu);
    }
    std::printf("  candidate loop %7.2f ms CPU: %6.0f M candidates/s; residual loop %.2f ms CPU\n",
                loop.cpu * 1e3, candidates / loop.cpu / 1e6, stream.cpu * 1e3);
    std::printf("  (checksum %g; the auto fill here is %s)\n", static_cast<double>(sink),
                backend_name(resolve_backend(backend_cap())));
}

// Median dwell of a map, as refinement takes its dwell target.
float median_dwell(const std::vector<std::uint64_t>& map) {
    std::vector<std::uint64_t> d(map.size() - 1);
    for (std::size_t i = 0; i + 1 < map.size(); ++i) d[i] = map[i + 1] - map[i];
    const std::size_t m = d.size() / 2;
    std::nth_element(d.begin(), d.begin() + m, d.end());
    const std::uint64_t upper = d[m];
    if (d.size() % 2) return static_cast<float>(upper);
    return static_cast<float>(*std::max_element(d.begin(), d.begin() + m) + upper) / 2.0f;
}

// The cells that refining `r` visits: one band per alignment round, around the map that round
// starts from (the input map, then each round's result).
void add_refinement_cells(std::vector<CellRows>& sets, const Read& r) {
    const RefineSettings base = settings();
    CellRows rows;
    rows.set_dwell(DpContext(DwellPenalty{median_dwell(r.map), 0.5f}, 1).max_dwell());
    std::vector<std::uint64_t> map = r.map;
    for (std::uint32_t round = 0; round < std::max<std::uint32_t>(base.scale_iters, 1); ++round) {
        std::vector<std::uint64_t> relative(map.size());
        for (std::size_t i = 0; i < map.size(); ++i) relative[i] = map[i] - map.front();
        const auto band = sequence_band_from_map(relative, map.back() - map.front(), base.half_bandwidth,
                                                 base.min_step);
        rows.add_band(std::span(r.signal).subspan(map.front()), r.levels, *band);
        // The map the next round starts from: refinement stopped after this round.
        RefineSettings upto = base;
        upto.scale_iters = round + 1;
        map = refine_signal_map(upto, r.signal, r.map, r.levels)->map;
    }
    sets.push_back(std::move(rows));
}

constexpr double kRefineGoal = 1.2;  // refinement CPU per read / the candidate loop over its cells

void refine_bench() {
    std::mt19937 gen(3);
    std::vector<Read> reads;
    std::vector<CellRows> visited;
    std::size_t samples = 0;
    for (int i = 0; i < 32; ++i) {
        reads.push_back(synthetic_read(gen, 2000));
        samples += reads.back().signal.size();
        add_refinement_cells(visited, reads.back());
    }
    double cells = 0;
    for (const CellRows& rows : visited) cells += rows.cells;
    double sink = 0;
    RefineWorkspace workspace;  // kept from read to read, as read preparation keeps it
    const auto t = interleaved({[&] {
                                    for (const Read& r : reads) {
                                        const auto refined = refine_signal_map(settings(), r.signal, r.map,
                                                                               r.levels, workspace);
                                        sink += refined ? static_cast<double>(refined->map[1000]) : -1.0;
                                    }
                                },
                                [&] { sink += candidate_loop(visited); }});
    const double n = static_cast<double>(reads.size());
    const double ratio = t[0].cpu / t[1].cpu;
    std::printf("refine_signal_map: %zu reads of %.0f samples on average: %.3f ms CPU (%.3f wall) "
                "per read (checksum %g)\n",
                reads.size(), static_cast<double>(samples) / n, t[0].cpu / n * 1e3,
                t[0].wall / n * 1e3, sink);
    std::printf("  candidate loop over the %.0f cells per read that its %u alignment rounds visit: "
                "%.3f ms CPU per read\n",
                cells / n, std::max<std::uint32_t>(settings().scale_iters, 1), t[1].cpu / n * 1e3);
    std::printf("  refinement / candidate loop: %.2fx (goal <= %.1fx: %s)\n", ratio, kRefineGoal,
                ratio <= kRefineGoal ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--profile") return profile(std::atoi(argv[2]));
    aligner_bench();
    refine_bench();
    return 0;
}
