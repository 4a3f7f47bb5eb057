#pragma once
// Re-expressing a base-to-signal map in reference coordinates through a CIGAR.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace orvalune::signal {

// Internal CIGAR numbering (differs from SAM/BAM's, see cigar_op_from_sam).
enum class CigarOp : std::uint8_t {
    Match = 0,     // M: consumes query and reference
    SeqMatch = 1,  // =
    Mismatch = 2,  // X
    Ins = 3,       // I: query only
    Del = 4,       // D: reference only
    RefSkip = 5,   // N: reference only
    SoftClip = 6,  // S: query only
    HardClip = 7,  // H: neither
    Pad = 8,       // P: neither
};

struct CigarOperation {
    std::uint32_t length = 0;
    CigarOp op = CigarOp::Pad;
};

// (SAM/BAM operation code, length), as callers supply alignments.
using SamCigarPair = std::pair<std::uint32_t, std::uint32_t>;

// SAM/BAM code (0 M, 1 I, 2 D, 3 N, 4 S, 5 H, 6 P, 7 =, 8 X) to the internal
// numbering; codes above 8 become padding, which every consumer ignores.
CigarOp cigar_op_from_sam(std::uint32_t sam_code);

// Converts SAM/BAM pairs into `out` (cleared first; capacity reused).
void convert_sam_cigar(std::span<const SamCigarPair> sam, std::vector<CigarOperation>& out);

// Position at fractional query index x: Q[0] at or below 0, Q[L-1] at or
// above L-1, otherwise floor of the linear interpolation. Q must be non-empty.
std::int64_t interp_query_map(std::span<const std::int64_t> query_map, double x);

// Number of reference positions the alignment spans as ref_to_signal counts
// them (operations after the last aligned one ignored): its result has this
// many entries plus one. Lets a caller refuse an absurd alignment before
// ref_to_signal allocates for it.
std::uint64_t aligned_reference_length(std::span<const CigarOperation> cigar);

// Query map (signal position per query base plus a closing entry) to one
// entry per reference position spanned by the alignment plus a closing entry.
// Never fails; an empty query map gives an empty result.
std::vector<std::int64_t> ref_to_signal(std::span<const std::int64_t> query_map,
                                        std::span<const CigarOperation> cigar);

}  // namespace orvalune::signal
