#pragma once
// The bulk of an SVB16 decode: whole groups of eight values (one key byte each) while at least
// 16 data bytes remain, so that no value of a group can run past the data. Returns the number of
// groups decoded; advances the data position and the running sum.

#include <cstddef>
#include <cstdint>

namespace orvalune::pod5::detail {

std::size_t decode_svb16_groups(const std::uint8_t* keys, std::size_t groups, const std::uint8_t* data,
                                std::size_t data_size, std::size_t& pos, std::uint16_t& sum,
                                std::int16_t* out);

// The implementations behind it, for tests that compare them: every one the CPU runs gives the
// same values, position and sum. decode_svb16_groups picks the widest: AVX-512, AVX2 or SSSE3 on
// x86-64, Neon (Advanced SIMD) on aarch64. Asked for one the CPU lacks, decode_svb16_groups_with
// takes the next narrower one of the same family, down to the portable loop.
enum class Svb16Kernel { Portable, Ssse3, Avx2, Avx512, Neon };
bool svb16_kernel_runs(Svb16Kernel kernel);
std::size_t decode_svb16_groups_with(Svb16Kernel kernel, const std::uint8_t* keys, std::size_t groups,
                                     const std::uint8_t* data, std::size_t data_size, std::size_t& pos,
                                     std::uint16_t& sum, std::int16_t* out);

}  // namespace orvalune::pod5::detail
