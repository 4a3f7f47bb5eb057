#pragma once
// The refinement stage of read preparation, kept apart so that the aligner it
// calls can be wired in without touching the rest of the preparation.

#include "orvalune/signal/chunk/config.hpp"
#include "orvalune/signal/chunk/prepare.hpp"

namespace orvalune::signal::detail {

// Refines read.seq_to_sig_map in place when options.refine is present, the
// read carries expected levels and its map is a usable one (one entry per
// base plus one, non-negative, inside the signal, not empty). Any failure
// leaves the map exactly as it was; nothing is reported.
void refine_stage(ProcessedRead& read, const ReadPrepOptions& options);

}  // namespace orvalune::signal::detail
