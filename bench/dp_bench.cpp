// Throughput of the dwell-penalised banded aligner, in segment candidates per second on one
// core, with the raw cost of streaming the same band once (one squared residual per cell) as
// the baseline. Built by `make bench` as build/cpp/bench/bench_dp; by hand, for example:
//   g++ -O2 -std=c++23 -DFMT_HEADER_ONLY -Iorvalune-signal/include bench/dp_bench.cpp
//       orvalune-signal/src/resquiggle/bands.cpp orvalune-signal/src/resquiggle/dp/*.cpp
//       -o /tmp/dp_bench

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <random>
#include <vector>

#include "orvalune/signal/resquiggle/bands.hpp"
#include "orvalune/signal/resquiggle/dp.hpp"

using namespace orvalune::signal;

int main() {
    std::mt19937 gen(1);
    std::uniform_int_distribution<int> dwell(5, 15);
    std::normal_distribution<float> noise(0.0f, 0.2f);
    const std::size_t bases = 20000;
    std::vector<float> levels, signal;
    std::vector<std::uint64_t> map = {0};
    for (std::size_t b = 0; b < bases; ++b) {
        levels.push_back(static_cast<float>(gen() % 400) / 100.0f - 2.0f);
        for (int k = dwell(gen); k > 0; --k) signal.push_back(levels.back() + noise(gen));
        map.push_back(signal.size());
    }
    const auto signal_band = signal_band_from_map(map, signal.size(), 5);
    const auto band = sequence_band_from_signal_band(*signal_band, bases, signal.size(), 2);
    const auto offsets = band_row_offsets(*band);
    const DwellPenalty penalty{10.0f, 0.5f};
    const std::uint32_t max_dwell = DpContext(penalty, 1).max_dwell();

    // Candidates as the fill enumerates them: D segment lengths per cell.
    const double candidates = static_cast<double>(offsets[bases]) * max_dwell;

    // Best of five, in thread CPU time: on a shared machine wall time mostly measures the
    // other processes.
    auto cpu_now = [] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
    };
    double best_wall = 1e30;
    auto time_it = [&](auto&& fn) {
        double best = 1e30;
        best_wall = 1e30;
        for (int rep = 0; rep < 5; ++rep) {
            const double t0 = cpu_now();
            const auto w0 = std::chrono::steady_clock::now();
            fn();
            best = std::min(best, cpu_now() - t0);
            best_wall = std::min(
                best_wall,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count());
        }
        return best;
    };
    float sink = 0;
    const double aligner = time_it([&] { sink += align_stretch(signal, levels, *band, penalty)->score; });
    const double aligner_wall = best_wall;
    const double baseline = time_it([&] {
        double total = 0;
        for (std::size_t b = 0; b < bases; ++b)
            for (auto t = band->start[b]; t < band->end[b]; ++t) {
                const float r = signal[t] - levels[b];
                total += r * r;
            }
        sink += static_cast<float>(total);
    });
    std::printf("bases %zu samples %zu cells %llu max_dwell %u\n", bases, signal.size(),
                static_cast<unsigned long long>(offsets[bases]), max_dwell);
    std::printf("aligner: %.3f s CPU, %.1f M candidates/s\n", aligner, candidates / aligner / 1e6);
    std::printf("aligner wall time: %.3f s, %.1f M candidates/s\n", aligner_wall,
                candidates / aligner_wall / 1e6);
    std::printf("baseline (one residual per cell): %.4f s; aligner / baseline = %.1f x\n",
                baseline, aligner / baseline);
    std::printf("(checksum %g)\n", static_cast<double>(sink));
}
