#pragma once
// Whole-read rows that chunks are sliced from: per-base feature rows and
// per-sample signal rows.

#include <cstdint>
#include <span>
#include <vector>

#include "orvalune/signal/chunk/config.hpp"
#include "orvalune/signal/chunk/prepare.hpp"
#include "orvalune/signal/stats.hpp"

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

// Bases [begin, end) of a read.
struct BaseRange {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Buffers reused by the selective read_rows below, so that a worker processing read after read
// allocates nothing once they have grown to the largest read. Contents carry no meaning
// between calls.
struct RowScratch {
    std::vector<BaseRange> needed;
    std::vector<SampleSpan> spans;
    std::vector<float> dwell, mean, std, median, range, skew, kurtosis;
    SpanScratch span;
};

// The rows that the chunks at these motif positions read, computed only where they read them.
// Chunks copy their feature window [p + feature_start, p + feature_end] from the base rows, so
// most bases of a read with a few motif positions are never looked at: each base row has the
// length read_rows gives it, but only the entries in some feature window hold values (equal to
// read_rows' entries, bit for bit); the others are unspecified. Signal rows are complete.
// `out` is overwritten and its buffers reused.
void read_rows(const ProcessedRead& read, const ChunkSpec& chunk_spec,
               std::span<const std::int64_t> motif_positions, RowScratch& scratch, ReadRows& out);

}  // namespace orvalune::signal
