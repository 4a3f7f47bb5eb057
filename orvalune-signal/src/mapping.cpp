/*
 * Turns a map from query positions to signal positions, together with a CIGAR, into a map from
 * reference positions to signal positions. SAM operation codes become CigarOp values first.
 * ref_to_signal then walks the CIGAR into blocks of aligned bases and copies q inside each block.
 * Across deletions, skips and leading reference bases it interpolates with interp_query_map. Both
 * ref_to_signal and aligned_reference_length drop every operation after the last aligned one, so
 * the reference length they reach is the same.
 */
#include "orvalune/signal/mapping.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace orvalune::signal {

namespace {

bool is_aligned(CigarOp op) {
    return op == CigarOp::Match || op == CigarOp::SeqMatch || op == CigarOp::Mismatch;
}

// A run of aligned bases: reference [ref_start, ref_end) against query from query_start.
struct Block {
    std::int64_t ref_start;
    std::int64_t ref_end;
    std::int64_t query_start;
};

// floor() of a value that lies between two int64 map entries; the clamp only
// guards against rounding at the very ends of the int64 range.
std::int64_t floor_to_i64(double x) {
    constexpr double kMax = 9223372036854775807.0;  // rounds to 2^63
    const double f = std::floor(x);
    if (f >= kMax) return std::numeric_limits<std::int64_t>::max();
    if (f <= -kMax) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(f);
}

// Indices outside q read the nearest end entry; q must be non-empty, which ref_to_signal ensures
// by returning early.
std::int64_t clamped_entry(std::span<const std::int64_t> q, std::int64_t idx) {
    const auto last = static_cast<std::int64_t>(q.size()) - 1;
    return q[static_cast<std::size_t>(std::clamp<std::int64_t>(idx, 0, last))];
}

}  // namespace

CigarOp cigar_op_from_sam(std::uint32_t sam_code) {
    static constexpr std::array<CigarOp, 9> kFromSam = {
        CigarOp::Match,  CigarOp::Ins,      CigarOp::Del,      CigarOp::RefSkip,  CigarOp::SoftClip,
        CigarOp::HardClip, CigarOp::Pad,    CigarOp::SeqMatch, CigarOp::Mismatch,
    };
    // Codes 0 to 8 index the table in SAM order; any larger code becomes Pad, which ref_to_signal
    // passes over.
    return sam_code < kFromSam.size() ? kFromSam[sam_code] : CigarOp::Pad;
}

void convert_sam_cigar(std::span<const SamCigarPair> sam, std::vector<CigarOperation>& out) {
    out.clear();
    out.reserve(sam.size());
    // SAM pairs come as (code, length), while CigarOperation takes the length first.
    for (const auto& [code, length] : sam) out.push_back({length, cigar_op_from_sam(code)});
}

// Reads q at a fractional index by linear interpolation between the two neighbouring entries, then
// floors; e.g. q = {0, 10, 30} and x = 1.25 give 10 + 0.25 * 20 = 15. An x at or past either end
// returns that end's entry.
std::int64_t interp_query_map(std::span<const std::int64_t> q, double x) {
    const double last = static_cast<double>(q.size() - 1);
    if (x <= 0.0) return q.front();
    if (x >= last) return q.back();
    const double l = std::floor(x);
    const auto i = static_cast<std::size_t>(l);
    const double lo = static_cast<double>(q[i]);
    const double hi = static_cast<double>(q[i + 1]);
    return floor_to_i64((x - l) * (hi - lo) + lo);
}

// Counts M, =, X, D and N up to the last aligned operation; e.g. 5S10M2D3M4D gives 15, since the
// trailing 4D is dropped.
std::uint64_t aligned_reference_length(std::span<const CigarOperation> cigar) {
    std::size_t used = cigar.size();
    while (used > 0 && !is_aligned(cigar[used - 1].op)) --used;
    std::uint64_t r = 0;
    for (std::size_t i = 0; i < used; ++i) {
        const CigarOp op = cigar[i].op;
        if (is_aligned(op) || op == CigarOp::Del || op == CigarOp::RefSkip) r += cigar[i].length;
    }
    return r;
}

std::vector<std::int64_t> ref_to_signal(std::span<const std::int64_t> q,
                                        std::span<const CigarOperation> cigar) {
    if (q.empty()) return {};

    // Operations after the last aligned one (trailing clips, indels) play no part.
    std::size_t used = cigar.size();
    while (used > 0 && !is_aligned(cigar[used - 1].op)) --used;
    // With no aligned operation the whole map is the single entry q.front().
    if (used == 0) return {q.front()};

    std::vector<Block> blocks;
    std::int64_t r = 0, qpos = 0;
    for (std::size_t i = 0; i < used; ++i) {
        const auto g = static_cast<std::int64_t>(cigar[i].length);
        switch (cigar[i].op) {
            case CigarOp::Match:
            case CigarOp::SeqMatch:
            case CigarOp::Mismatch:
                // A zero-length match adds no block, so every block covers at least one base.
                if (g > 0) blocks.push_back({r, r + g, qpos});
                r += g;
                qpos += g;
                break;
            case CigarOp::Ins:
            case CigarOp::SoftClip: qpos += g; break;
            case CigarOp::Del:
            case CigarOp::RefSkip: r += g; break;
            case CigarOp::HardClip:
            case CigarOp::Pad: break;
        }
    }
    const std::int64_t ref_len = r;
    const std::int64_t query_end = qpos;
    const auto out_len = static_cast<std::size_t>(ref_len) + 1;
    // Here the aligned operations all have length zero, so every reference position maps to the
    // first signal position.
    if (blocks.empty()) return std::vector<std::int64_t>(out_len, q.front());

    std::vector<std::int64_t> out;
    out.reserve(out_len);

    // Reference positions before the first aligned base: spread over the
    // query bases that precede it.
    const Block& first = blocks.front();
    // Reference k maps to query k * query_start / ref_start; e.g. 2S4D3M places k = 0 to 3 at
    // query 0, 0.5, 1 and 1.5.
    for (std::int64_t k = 0; k < first.ref_start; ++k) {
        out.push_back(interp_query_map(
            q, static_cast<double>(k) * static_cast<double>(first.query_start) /
                   static_cast<double>(first.ref_start)));
    }

    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const Block& blk = blocks[b];
        const std::int64_t g = blk.ref_end - blk.ref_start;
        for (std::int64_t m = 0; m < g; ++m) out.push_back(clamped_entry(q, blk.query_start + m));

        // Deleted or skipped reference bases: interpolate from the last
        // aligned base of this block towards the next aligned base.
        const bool last = b + 1 == blocks.size();
        const std::int64_t next_ref = last ? ref_len : blocks[b + 1].ref_start;
        const std::int64_t next_query = last ? query_end : blocks[b + 1].query_start;
        const std::int64_t gap = next_ref - blk.ref_end;
        if (gap <= 0) continue;
        // Example: a block over query 5 to 7 followed by 2D and a match at query 8 gives from = 7,
        // dist = 1, parts = 3, so the two deleted bases land at query 7.33 and 7.67.
        const double from = static_cast<double>(blk.query_start + g - 1);
        const auto dist = static_cast<double>(next_query - (blk.query_start + g) + 1);
        const auto parts = static_cast<double>(gap + 1);
        for (std::int64_t i = 1; i <= gap; ++i) {
            // (i * dist) / parts, not i * (dist / parts): the floor is exact at integers.
            out.push_back(interp_query_map(q, from + static_cast<double>(i) * dist / parts));
        }
    }

    // The closing entry is the signal position just past the last query base used.
    out.push_back(clamped_entry(q, query_end));
    if (out.size() > out_len) out.resize(out_len);
    return out;
}

}  // namespace orvalune::signal
