// Reference-to-signal mapping: worked alignments, SAM code conversion and
// structural properties over random alignments.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "orvalune/signal/mapping.hpp"

namespace os = orvalune::signal;

namespace {

// Runs the path from a SAM alignment: convert_sam_cigar fills ops from (code, length) pairs, then
// ref_to_signal turns the query-to-signal map q into a reference-to-signal map.
std::vector<std::int64_t> map_sam(const std::vector<std::int64_t>& q,
                                  const std::vector<os::SamCigarPair>& sam) {
    std::vector<os::CigarOperation> ops;
    os::convert_sam_cigar(sam, ops);
    return os::ref_to_signal(q, ops);
}

// Each expected vector has one entry per reference position plus a closing one. In 2M1D2M,
// reference 0 and 1 take 0 and 10, the deleted base lands between at 15, the next two take 20 and
// 30, and the closing entry is q[4] = 40. Clips and insertions use up query entries without
// emitting any, so 2S3M starts at q[2] = 10 and 3M2S closes at q[3] = 15.
TEST(RefToSignal, WorkedAlignments) {
    // SAM codes: 0 M, 1 I, 2 D, 3 N, 4 S, 5 H, 6 P, 7 =, 8 X.
    struct Case {
        const char* name;
        std::vector<std::int64_t> q;
        std::vector<os::SamCigarPair> cigar;
        std::vector<std::int64_t> expected;
    };
    const std::vector<std::int64_t> q5 = {0, 10, 20, 30, 40};
    const std::vector<std::int64_t> q6 = {0, 5, 10, 15, 20, 25};
    const Case cases[] = {
        {"2M1D2M", q5, {{0, 2}, {2, 1}, {0, 2}}, {0, 10, 15, 20, 30, 40}},
        {"1M1I1M", {0, 10, 20, 30}, {{0, 1}, {1, 1}, {0, 1}}, {0, 20, 30}},
        {"2S3M", q6, {{4, 2}, {0, 3}}, {10, 15, 20, 25}},
        {"3M2S trailing clip ignored", q6, {{0, 3}, {4, 2}}, {0, 5, 10, 15}},
        {"no aligned op", q5, {{4, 2}, {2, 3}}, {0}},
        {"empty cigar", q5, {}, {0}},
        {"1D2M leading deletion", {4, 8, 12}, {{2, 1}, {0, 2}}, {4, 4, 8, 12}},
        {"=/X count as aligned", q5, {{7, 2}, {8, 2}}, {0, 10, 20, 30, 40}},
        {"N skips like D", q5, {{0, 2}, {3, 1}, {0, 2}}, {0, 10, 15, 20, 30, 40}},
        {"H and P and code 9+ ignored", q5, {{5, 3}, {0, 2}, {6, 7}, {9, 4}, {42, 1}, {0, 2}},
         {0, 10, 20, 30, 40}},
        {"trailing deletion ignored", q5, {{0, 2}, {2, 5}}, {0, 10, 20}},
        {"zero-length aligned ops only", q5, {{2, 2}, {0, 0}}, {0, 0, 0}},
        {"query longer than map clamps", {0, 10, 20}, {{0, 4}}, {0, 10, 20, 20, 20}},
        // 1M 3D 1M: deleted bases interpolate from query 0 towards query 1:
        // x = 0 + i * 1 / 4 -> 0 + i*2.5 floored.
        {"1M3D1M", {0, 10, 20}, {{0, 1}, {2, 3}, {0, 1}}, {0, 2, 5, 7, 10, 20}},
        // 2S 2D 1M: leading positions at x = k * 2 / 2 = k.
        {"2S2D1M", {0, 10, 20, 30}, {{4, 2}, {2, 2}, {0, 1}}, {0, 10, 20, 30}},
        // 1M 2I 1D 1M: gap interpolates across the inserted query bases,
        // x = 0 + 1 * 3 / 2 = 1.5 -> 15.
        {"1M2I1D1M", {0, 10, 20, 30, 40}, {{0, 1}, {1, 2}, {2, 1}, {0, 1}}, {0, 15, 30, 40}},
    };
    for (const Case& c : cases) EXPECT_EQ(map_sam(c.q, c.cigar), c.expected) << c.name;
}

// With an empty query map the result is empty even when aligned operations are present, unlike the
// single entry given when no operation is aligned.
TEST(RefToSignal, EmptyQueryMapGivesEmptyResult) {
    EXPECT_TRUE(map_sam({}, {{0, 5}, {2, 3}}).empty());
    EXPECT_TRUE(map_sam({}, {}).empty());
}

TEST(CigarConversion, SamCodesToInternal) {
    using C = os::CigarOp;
    const C expected[] = {C::Match, C::Ins,  C::Del,      C::RefSkip, C::SoftClip,
                          C::HardClip, C::Pad, C::SeqMatch, C::Mismatch};
    // Codes 0 to 8 follow the SAM order listed above; every other code, up to the largest 32-bit
    // value, becomes Pad, which ref_to_signal skips.
    for (std::uint32_t code = 0; code < 9; ++code) EXPECT_EQ(os::cigar_op_from_sam(code), expected[code]);
    for (std::uint32_t code : {9u, 10u, 255u, 0xFFFFFFFFu}) EXPECT_EQ(os::cigar_op_from_sam(code), C::Pad);
}

TEST(RefToSignal, RandomAlignmentsHaveOneEntryPerReferencePositionPlusOne) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<std::uint32_t> code(0, 10), len(0, 6);
    for (int trial = 0; trial < 2000; ++trial) {
        // Ascending query map, as move tables give.
        std::vector<std::int64_t> q(1 + trial % 15);
        // The map starts at a random offset and grows by 0 to 6 per entry, so it is non-decreasing
        // with repeats; q always has at least one entry.
        std::int64_t pos = static_cast<std::int64_t>(len(rng));
        for (auto& x : q) x = (pos += len(rng));
        std::vector<os::CigarOperation> ops;
        std::vector<os::SamCigarPair> sam(static_cast<std::size_t>(trial % 9));
        // Codes reach 10 and lengths start at 0, so out-of-range codes and zero-length operations
        // both occur.
        for (auto& p : sam) p = {code(rng), len(rng)};
        os::convert_sam_cigar(sam, ops);

        const auto out = os::ref_to_signal(q, ops);
        // A zero-length M, = or X still counts as aligned, as in the worked case where 2D followed
        // by 0M gives three entries.
        const bool any_aligned = std::ranges::any_of(ops, [](const os::CigarOperation& o) {
            return o.op == os::CigarOp::Match || o.op == os::CigarOp::SeqMatch ||
                   o.op == os::CigarOp::Mismatch;
        });
        const std::size_t want = any_aligned ? os::aligned_reference_length(ops) + 1 : 1;
        ASSERT_EQ(out.size(), want) << trial;
        // Interpolation never leaves the query map's range and keeps order.
        ASSERT_TRUE(std::ranges::is_sorted(out)) << trial;
        for (auto x : out) ASSERT_TRUE(x >= q.front() && x <= q.back()) << trial;
    }
}

TEST(InterpQueryMap, EndsClampAndInteriorFloors) {
    const std::vector<std::int64_t> q = {4, 8, 13};
    // Interior positions interpolate linearly and floor: 0.5 gives 4 + 0.5 * 4 = 6 and 1.5 gives 8
    // + 0.5 * 5 = 10.5; positions before 0 or past the last index take the end values.
    EXPECT_EQ(os::interp_query_map(q, -3.0), 4);
    EXPECT_EQ(os::interp_query_map(q, 0.0), 4);
    EXPECT_EQ(os::interp_query_map(q, 0.5), 6);
    EXPECT_EQ(os::interp_query_map(q, 1.5), 10);  // 10.5 floors
    EXPECT_EQ(os::interp_query_map(q, 2.0), 13);
    EXPECT_EQ(os::interp_query_map(q, 99.0), 13);
    // A falling map and one below zero show that the floor applies to the interpolated value
    // whatever its sign or the map's direction.
    const std::vector<std::int64_t> down = {10, 0};
    EXPECT_EQ(os::interp_query_map(down, 0.25), 7);  // 7.5 floors toward -inf
    const std::vector<std::int64_t> neg = {-10, 0};
    EXPECT_EQ(os::interp_query_map(neg, 0.25), -8);  // -7.5 floors to -8
}

}  // namespace
