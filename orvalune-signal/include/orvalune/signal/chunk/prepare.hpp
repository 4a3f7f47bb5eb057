#pragma once
// Turning one read's raw samples and move table into a prepared signal with a
// base-to-signal map.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvalune/signal/chunk/config.hpp"
#include "orvalune/signal/resquiggle/refine.hpp"

namespace orvalune::signal {

// One read as delivered by the batch driver; everything is borrowed.
struct RawReadInput {
    std::span<const std::int16_t> signal;      // raw DAC samples, acquisition order
    std::span<const std::uint8_t> move_table;  // one entry per stride samples; 1 starts a base
    std::int64_t trim_offset = 0;              // samples trimmed before the first entry
    std::uint64_t num_samples = 0;             // samples the basecaller saw
    std::uint32_t stride = 1;
};

struct ProcessedRead {
    std::vector<float> signal;                   // prepared (trimmed, reversed, normalised)
    // B + 1 entries: base j covers samples [map[j], map[j+1]). Not guaranteed
    // ascending, non-negative or inside the signal: consumers clamp.
    std::vector<std::int64_t> seq_to_sig_map;
    std::string sequence;                        // basecall or reference text, never reversed
    std::optional<std::vector<double>> expected_levels;  // one per byte, with a k-mer table
    RefineWorkspace refine_workspace;            // refinement's buffers, reused from read to read
};

// nullopt when the read yields nothing (empty trim window, no moves, empty
// reference crop). Never throws for bad input.
std::optional<ProcessedRead> process_read(const RawReadInput& input, const SignalAnchor& anchor,
                                          const ReadPrepOptions& options);

// The same into `read`, whose buffers are reused: a worker preparing read after read allocates
// nothing once they have grown to the largest read. False when the read yields nothing; `read`
// then holds no meaning.
bool process_read(const RawReadInput& input, const SignalAnchor& anchor, const ReadPrepOptions& options,
                  ProcessedRead& read);

}  // namespace orvalune::signal
