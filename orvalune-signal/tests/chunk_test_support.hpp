#pragma once
// Reads for the chunk-cutting tests.

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include <orvalune/signal/chunk/prepare.hpp>

namespace orvalune::signal::test {

// A read whose sample k holds k + 1, so a copied sample is never mistaken for padding.
inline ProcessedRead read_with(std::vector<std::int64_t> map, std::string sequence, std::size_t samples) {
  ProcessedRead read;
  read.signal.resize(samples);
  std::iota(read.signal.begin(), read.signal.end(), 1.0f);
  read.seq_to_sig_map = std::move(map);
  read.sequence = std::move(sequence);
  return read;
}

}  // namespace orvalune::signal::test
