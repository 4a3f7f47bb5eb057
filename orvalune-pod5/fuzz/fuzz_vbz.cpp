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
