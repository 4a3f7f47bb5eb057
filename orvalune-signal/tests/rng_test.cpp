// The seeded stream must be bit-exact: refinement results are reproducible from the seed only
// if every word is. The expected numbers come from the independent Python model in
// tests/test_rng_vector.py, which in turn checks that they are still embedded here unchanged.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "orvalune/signal/resquiggle/rng.hpp"

namespace orvalune::signal {
namespace {

constexpr std::uint32_t kSeed42Key[] = {0x7ba18fa4u, 0x0a3d3258u, 0xcca1b8eau, 0xb8140169u,
                                        0x75c88c2bu, 0x54f7b418u, 0xa16e448du, 0xf220dfe4u};
constexpr std::uint32_t kSeed0Key[] = {0xf973f2ecu, 0x45cdb581u, 0x7346f087u, 0xad6cad06u,
                                       0xe3a3d0d0u, 0x67e71733u, 0x72ea9bf2u, 0xfe7d8ad7u};
constexpr std::uint32_t kSeed42Words[] = {
    0x222724a2u, 0x86cc7763u, 0x3fad517du, 0x8af00a13u, 0xde5134d1u, 0xa2ef6071u, 0xfd7630b2u,
    0x67e92d78u, 0xf8119feau, 0x08cab0dfu, 0x9e0f81a8u, 0x6a3a9ca3u, 0x590878fbu, 0xbcc7d8e8u,
    0x2f8eb737u, 0xd9688d9bu, 0xa11c835eu, 0x219b7e47u, 0x7aba3a1eu, 0x00d5211fu};
constexpr std::uint32_t kSeed7Draws[] = {0, 0, 0, 30, 0x07c5e154u, 0x1b6325b5u, 0x8ae26805u};
constexpr std::uint32_t kSeed7DrawHighs[] = {0, 1, 5, 99, 0x80003039u, 0xc0000000u, 0xfffffffeu};
constexpr std::size_t kSeed42Reservoir50of10[] = {43, 10, 47, 27, 24, 37, 11, 44, 8, 41};

TEST(ChaChaBlock, TwentyRoundsMatchThePublishedBlockVector) {
    // Key 00 01 .. 1f, block counter 1, nonce 00 00 00 09 00 00 00 4a 00 00 00 00.
    ChaChaBlock input = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
    for (std::uint32_t i = 0; i < 8; ++i) {
        const std::uint32_t b = 4 * i;
        input[4 + i] = b | (b + 1) << 8 | (b + 2) << 16 | (b + 3) << 24;
    }
    input[12] = 1;
    input[13] = 0x09000000u;
    input[14] = 0x4a000000u;
    input[15] = 0;
    const ChaChaBlock expected = {0xe4e7f110u, 0x15593bd1u, 0x1fdd0f50u, 0xc47120a3u,
                                  0xc7f4d1c7u, 0x0368c033u, 0x9aaa2204u, 0x4e6cd4c3u,
                                  0x466482d2u, 0x09aa9f07u, 0x05d7c214u, 0xa2028bd9u,
                                  0xd19c12b5u, 0xb94e16deu, 0xe883d0cbu, 0x4e3c50a2u};
    EXPECT_EQ(chacha_block(input, 20), expected);
}

TEST(SeededStream, KeyWordsAndOutputMatchTheIndependentModel) {
    const auto key42 = expand_seed(42);
    const auto key0 = expand_seed(0);
    EXPECT_TRUE(std::equal(key42.begin(), key42.end(), std::begin(kSeed42Key)));
    EXPECT_TRUE(std::equal(key0.begin(), key0.end(), std::begin(kSeed0Key)));

    // 20 words: the whole first block and the start of the second (counter 1).
    auto rng = ChaCha12Rng::from_seed(42);
    for (std::size_t i = 0; i < std::size(kSeed42Words); ++i)
        EXPECT_EQ(rng.next_u32(), kSeed42Words[i]) << "word " << i;
}

TEST(SeededStream, BoundedDrawsIncludingTheCorrectionWordMatchTheModel) {
    auto rng = ChaCha12Rng::from_seed(7);
    for (std::size_t i = 0; i < std::size(kSeed7Draws); ++i) {
        const std::uint32_t v = rng.uniform_inclusive(kSeed7DrawHighs[i]);
        EXPECT_EQ(v, kSeed7Draws[i]) << "draw " << i;
        EXPECT_LE(v, kSeed7DrawHighs[i]);
    }
}

TEST(ReservoirSample, MatchesTheModelAndDegeneratesToAllIndices) {
    auto rng = ChaCha12Rng::from_seed(42);
    const auto picked = reservoir_sample(50, 10, rng);
    EXPECT_TRUE(std::equal(picked.begin(), picked.end(), std::begin(kSeed42Reservoir50of10),
                           std::end(kSeed42Reservoir50of10)));
    EXPECT_EQ(std::set<std::size_t>(picked.begin(), picked.end()).size(), picked.size());

    // k = 0 or k >= n: every index in order, and no word is drawn.
    for (const std::size_t k : {std::size_t{0}, std::size_t{5}, std::size_t{9}}) {
        auto fresh = ChaCha12Rng::from_seed(42);
        EXPECT_EQ(reservoir_sample(5, k, fresh), (std::vector<std::size_t>{0, 1, 2, 3, 4}));
        EXPECT_EQ(fresh.next_u32(), kSeed42Words[0]);
    }
}

}  // namespace
}  // namespace orvalune::signal
