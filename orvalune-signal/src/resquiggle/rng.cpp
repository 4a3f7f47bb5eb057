#include "orvalune/signal/resquiggle/rng.hpp"

#include <algorithm>
#include <bit>
#include <limits>

namespace orvalune::signal {

namespace {

// "expand 32-byte k" read as four little-endian words.
constexpr std::array<std::uint32_t, 4> kSigma = {0x61707865u, 0x3320646eu, 0x79622d32u,
                                                 0x6b206574u};

inline void quarter_round(ChaChaBlock& x, int a, int b, int c, int d) {
    x[a] += x[b]; x[d] ^= x[a]; x[d] = std::rotl(x[d], 16);
    x[c] += x[d]; x[b] ^= x[c]; x[b] = std::rotl(x[b], 12);
    x[a] += x[b]; x[d] ^= x[a]; x[d] = std::rotl(x[d], 8);
    x[c] += x[d]; x[b] ^= x[c]; x[b] = std::rotl(x[b], 7);
}

}  // namespace

ChaChaBlock chacha_block(const ChaChaBlock& input, int rounds) {
    ChaChaBlock x = input;
    for (int r = 0; r < rounds; r += 2) {
        // Column round, then diagonal round.
        quarter_round(x, 0, 4, 8, 12);
        quarter_round(x, 1, 5, 9, 13);
        quarter_round(x, 2, 6, 10, 14);
        quarter_round(x, 3, 7, 11, 15);
        quarter_round(x, 0, 5, 10, 15);
        quarter_round(x, 1, 6, 11, 12);
        quarter_round(x, 2, 7, 8, 13);
        quarter_round(x, 3, 4, 9, 14);
    }
    for (std::size_t i = 0; i < 16; ++i) x[i] += input[i];
    return x;
}

std::array<std::uint32_t, 8> expand_seed(std::uint64_t seed) {
    constexpr std::uint64_t kMul = 6364136223846793005ull;
    constexpr std::uint64_t kInc = 11634580027462260723ull;
    std::array<std::uint32_t, 8> key{};
    std::uint64_t state = seed;
    for (auto& word : key) {
        // The output is taken from the advanced state.
        state = state * kMul + kInc;
        const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
        word = std::rotr(xorshifted, static_cast<int>(state >> 59));
    }
    return key;
}

ChaCha12Rng::ChaCha12Rng(const std::array<std::uint32_t, 8>& key) : key_(key) {}

ChaCha12Rng ChaCha12Rng::from_seed(std::uint64_t seed) { return ChaCha12Rng(expand_seed(seed)); }

void ChaCha12Rng::refill() {
    ChaChaBlock input{};
    std::copy(kSigma.begin(), kSigma.end(), input.begin());
    std::copy(key_.begin(), key_.end(), input.begin() + 4);
    input[12] = static_cast<std::uint32_t>(counter_);
    input[13] = static_cast<std::uint32_t>(counter_ >> 32);
    // Words 14 and 15 (the stream) stay zero.
    block_ = chacha_block(input, 12);
    ++counter_;
    next_word_ = 0;
}

std::uint32_t ChaCha12Rng::next_u32() {
    if (next_word_ == 16) refill();
    return block_[next_word_++];
}

std::uint32_t ChaCha12Rng::uniform_inclusive(std::uint32_t high) {
    if (high == std::numeric_limits<std::uint32_t>::max()) return next_u32();
    const std::uint64_t range = std::uint64_t{high} + 1;
    const std::uint64_t m = std::uint64_t{next_u32()} * range;
    auto result = static_cast<std::uint32_t>(m >> 32);
    const auto low = static_cast<std::uint32_t>(m);
    // The low word decides the result only when it is close enough to the top that the
    // fraction carried by the next word could push it over; one more word settles that case
    // (leaving a bias far below anything a sample of a few hundred points can notice).
    if (low > static_cast<std::uint32_t>((std::uint64_t{1} << 32) - range)) {
        const std::uint64_t carry = (std::uint64_t{next_u32()} * range) >> 32;
        if (std::uint64_t{low} + carry > std::numeric_limits<std::uint32_t>::max()) ++result;
    }
    return result;
}

std::vector<std::size_t> reservoir_sample(std::size_t n, std::size_t k, ChaCha12Rng& rng) {
    std::vector<std::size_t> picked;
    if (k == 0 || k >= n) {
        picked.resize(n);
        for (std::size_t i = 0; i < n; ++i) picked[i] = i;
        return picked;
    }
    picked.resize(k);
    for (std::size_t i = 0; i < k; ++i) picked[i] = i;
    // Draws are 32-bit: indices past 2^32 - 1 (far beyond any read) are never considered.
    const std::size_t limit = std::min<std::size_t>(n, std::size_t{1} << 32);
    for (std::size_t i = k; i < limit; ++i) {
        const std::uint32_t j = rng.uniform_inclusive(static_cast<std::uint32_t>(i));
        if (j < k) picked[j] = i;
    }
    return picked;
}

}  // namespace orvalune::signal
