#pragma once
// Shared by the fuzz targets: one pool thread, so that a run is deterministic and a campaign
// takes one core; and a way to make the compiler keep reads whose value nobody uses.

#include <oneapi/tbb/global_control.h>

#include <cstdint>
#include <span>

namespace orvalune::pod5::fuzz {

inline void single_thread_pool() {
  static tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
}

// Reads every byte of `bytes`, so that a span reaching outside its buffer is caught here.
inline void touch(std::span<const std::uint8_t> bytes) {
  std::uint8_t sum = 0;
  for (std::uint8_t b : bytes) sum = static_cast<std::uint8_t>(sum + b);
  asm volatile("" : : "r"(sum));
}

// A property the parsers promise; a violation is reported as a crash with its input.
#define ORVALUNE_FUZZ_CHECK(cond) \
  do {                            \
    if (!(cond)) __builtin_trap(); \
  } while (0)

}  // namespace orvalune::pod5::fuzz
