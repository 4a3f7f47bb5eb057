#pragma once
// Whole-read rows that chunks are sliced from: per-base feature rows and
// per-sample signal rows.

#include <vector>

#include "orvalune/signal/chunk/config.hpp"
#include "orvalune/signal/chunk/prepare.hpp"

namespace orvalune::signal {

struct ReadRows {
    // One per ChunkSpec::signal_channels entry, each of the prepared signal's length.
    std::vector<std::vector<float>> signal_rows;
    // One per ChunkSpec::feature_channels entry, each of B values, or empty
    // when the row cannot be computed (chunk cutting then leaves zeros).
    std::vector<std::vector<float>> base_rows;
};

// Reads only the feature channels, signal channels and dwell window of the
// ChunkSpec. Never fails.
ReadRows read_rows(const ProcessedRead& read, const ChunkSpec& chunk_spec);

}  // namespace orvalune::signal
