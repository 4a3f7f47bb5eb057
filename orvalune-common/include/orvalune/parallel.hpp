#pragma once
// The one data-parallel pool of the process: oneTBB's work-stealing scheduler, one worker per
// processor, created on first use. The calling thread joins the work and returns when all of it
// is done. Results are written by index, so their order never depends on scheduling.

#include <cstddef>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace orvalune {

// Runs body(i) for every i in [0, n). `grain` is the smallest number of indices a task takes.
template <class Body>
void parallel_for(std::size_t n, Body&& body, std::size_t grain = 1) {
  if (n == 0) return;
  if (n == 1) {
    body(std::size_t{0});
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain == 0 ? 1 : grain),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
                    });
}

// Maps [0, n) through f into a vector in input order: out[i] = f(i).
template <class T, class F>
std::vector<T> parallel_map(std::size_t n, F&& f, std::size_t grain = 1) {
  std::vector<T> out(n);
  parallel_for(n, [&](std::size_t i) { out[i] = f(i); }, grain);
  return out;
}

}  // namespace orvalune
