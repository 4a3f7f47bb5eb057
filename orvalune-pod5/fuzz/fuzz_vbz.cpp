// VBZ chunks (a zstd frame around an SVB16 stream) and bare SVB16 streams.
//
// Input: the sample count (u32 little-endian), a mode byte (even: VBZ chunk, odd: SVB16 stream,
// keys first), then the compressed bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.hpp"
#include "orvalune/default_init_allocator.hpp"
#include "orvalune/pod5/compression/vbz.hpp"
#include "../src/compression/svb16_groups.hpp"

using namespace orvalune::pod5;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  std::uint32_t count = 0;
  std::memcpy(&count, data, 4);
  const bool svb16 = data[4] & 1;
  const std::span<const std::uint8_t> payload(data + 5, size - 5);

  if (svb16) {
    const std::size_t key_bytes = std::min<std::size_t>((std::size_t{count} + 7) / 8, payload.size());
    const auto keys = payload.first(key_bytes), values = payload.subspan(key_bytes);
    auto decoded = decode_split_scalar(keys, values, count);
    if (decoded) ORVALUNE_FUZZ_CHECK(decoded->size() == count);
    // Every group decoder the CPU runs agrees with the portable one, wherever the data ends.
    using detail::Svb16Kernel;
    const std::size_t groups = keys.size();
    std::vector<std::int16_t> want(groups * 8), got(groups * 8);
    std::size_t want_pos = 0;
    std::uint16_t want_sum = 0;
    const std::size_t want_groups = detail::decode_svb16_groups_with(
        Svb16Kernel::Portable, keys.data(), groups, values.data(), values.size(), want_pos, want_sum, want.data());
    for (const Svb16Kernel kernel : {Svb16Kernel::Ssse3, Svb16Kernel::Avx2, Svb16Kernel::Avx512, Svb16Kernel::Neon}) {
      if (!detail::svb16_kernel_runs(kernel)) continue;
      std::size_t pos = 0;
      std::uint16_t sum = 0;
      const std::size_t n = detail::decode_svb16_groups_with(kernel, keys.data(), groups, values.data(),
                                                             values.size(), pos, sum, got.data());
      ORVALUNE_FUZZ_CHECK(n == want_groups && pos == want_pos && sum == want_sum);
      ORVALUNE_FUZZ_CHECK(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n * 8), want.begin()));
    }
    return 0;
  }

  // The sized-by-bound entry and the allocating one must agree on success and on the samples.
  const std::uint64_t bound = vbz_chunk_sample_bound(payload, count);
  ORVALUNE_FUZZ_CHECK(bound <= count);
  // Left uninitialised: only what the decode writes is compared.
  orvalune::UninitVector<std::int16_t> out(bound);
  auto into = decode_vbz_chunk_into(payload, count, out);
  auto whole = decode_vbz_chunk(payload, count);
  ORVALUNE_FUZZ_CHECK(into.has_value() == whole.has_value());
  if (whole) {
    ORVALUNE_FUZZ_CHECK(whole->size() == count);
    ORVALUNE_FUZZ_CHECK(count == 0 || bound == count);
    ORVALUNE_FUZZ_CHECK(std::equal(whole->begin(), whole->end(), out.begin()));
  }
  return 0;
}
