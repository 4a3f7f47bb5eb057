#pragma once
// Value types shared by the rescaling estimators, the banded aligner and the refinement driver.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace orvalune::signal {

// The refinement algorithms report failures as a message text; callers either surface it or,
// as read preparation does, drop it and keep the unrefined map.
template <class T>
using Outcome = std::expected<T, std::string>;

// A linear normalisation of the prepared signal: a sample x at absolute index t becomes
// ((x - shift) - drift * t) / scale.
struct RescaleParams {
    float shift = 0.0f;
    float scale = 1.0f;
    float drift = 0.0f;
};

// A (shift, scale) pair as produced by the line fits; normalised = (raw - shift) / scale.
struct ShiftScale {
    float shift = 0.0f;
    float scale = 1.0f;
};

// Cost of a base's dwell in the aligner: quadratic below the target, logarithmic above it.
struct DwellPenalty {
    float target_dwell = 0.0f;
    float weight = 0.5f;
};

enum class BandOrientation {
    Signal,    // one entry per sample t: bases [start[t], end[t]) may own t
    Sequence,  // one entry per base b: samples [start[b], end[b]) of the stretch may belong to b
};

// A band restricting the alignment to a neighbourhood of a prior segmentation. Both arrays
// have one entry per sample (signal band) or per base (sequence band).
struct Band {
    std::vector<std::uint64_t> start;
    std::vector<std::uint64_t> end;
    BandOrientation orientation = BandOrientation::Sequence;
};

}  // namespace orvalune::signal
