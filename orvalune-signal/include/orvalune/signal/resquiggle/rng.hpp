#pragma once
// The seeded random stream behind Theil-Sen subsampling. A refinement run must be reproducible
// from its seed alone, so the stream is fully defined here: ChaCha with 12 rounds in the
// 16-word block layout (4 constant words, 8 key words, a 64-bit block counter, 2 zero words),
// a key expanded from a 64-bit seed by PCG-XSH-RR steps, and bounded integers drawn by a
// widening multiply with one correction word.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvalune::signal {

using ChaChaBlock = std::array<std::uint32_t, 16>;

// One ChaCha block: `rounds` rounds (an even number) over `input`, then the input added back.
ChaChaBlock chacha_block(const ChaChaBlock& input, int rounds);

// The eight 32-bit key words derived from a 64-bit seed.
std::array<std::uint32_t, 8> expand_seed(std::uint64_t seed);

class ChaCha12Rng {
public:
    explicit ChaCha12Rng(const std::array<std::uint32_t, 8>& key);
    static ChaCha12Rng from_seed(std::uint64_t seed);

    // The next 32-bit output word: block after block, words in order.
    std::uint32_t next_u32();
    // A uniform integer in [0, high].
    std::uint32_t uniform_inclusive(std::uint32_t high);

private:
    void refill();

    std::array<std::uint32_t, 8> key_;
    std::uint64_t counter_ = 0;
    ChaChaBlock block_{};
    std::size_t next_word_ = 16;  // 16: the block is used up
};

// Algorithm R: k of the indices [0, n) when k < n (reservoir order), else all of them in
// order. Needs n < 2^32 to draw the replacement positions.
std::vector<std::size_t> reservoir_sample(std::size_t n, std::size_t k, ChaCha12Rng& rng);

}  // namespace orvalune::signal
