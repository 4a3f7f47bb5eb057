// The inner stage of VBZ: SVB16 with one key bit per value, zigzag deltas, 16-bit running sum.

#include <cstring>

#include "orvalune/pod5/compression/vbz.hpp"
#include "svb16_groups.hpp"

namespace orvalune::pod5 {
namespace {

inline std::uint16_t zigzag_decode(std::uint16_t z) {
  return static_cast<std::uint16_t>((z >> 1) ^ (0u - (z & 1u)));
}

// One value with full bounds checks; used near the end of the data.
inline Status decode_checked(bool wide, std::span<const std::uint8_t> data, std::size_t& p,
                             std::uint16_t& z) {
  if (wide) {
    if (data.size() < 2 || p > data.size() - 2)
      return std::unexpected(Error::decompression("SVB16 data truncated: expected 2-byte value"));
    z = static_cast<std::uint16_t>(data[p] | (data[p + 1] << 8));
    p += 2;
  } else {
    if (p >= data.size())
      return std::unexpected(Error::decompression("SVB16 data truncated: expected 1-byte value"));
    z = data[p];
    p += 1;
  }
  return {};
}

}  // namespace

Status decode_split_scalar_into(std::span<const std::uint8_t> keys,
                                std::span<const std::uint8_t> data, std::size_t count,
                                std::span<std::int16_t> out) {
  if (keys.size() < (count + 7) / 8)
    return std::unexpected(Error::decompression("SVB16 key section shorter than the value count"));
  // Each value takes at least one data byte, so a decode can write at most data.size() values
  // before it fails; only a decode that may succeed needs room for all `count`.
  if (out.size() < std::min(count, data.size()))
    return std::unexpected(Error::decompression("SVB16 output buffer too small"));

  // Whole key bytes while at least 16 data bytes remain: eight values cannot run past the end,
  // so the group decoder needs no bounds checks. The checked loop finishes the rest.
  std::size_t p = 0;
  std::uint16_t sum = 0;
  std::int16_t* o = out.data();
  std::size_t j = 8 * detail::decode_svb16_groups(keys.data(), count / 8, data.data(), data.size(), p,
                                                  sum, o);
  for (; j < count; ++j) {
    const bool wide = (keys[j >> 3] >> (j & 7)) & 1u;
    std::uint16_t z = 0;
    if (auto st = decode_checked(wide, data, p, z); !st) return st;
    sum = static_cast<std::uint16_t>(sum + zigzag_decode(z));
    o[j] = static_cast<std::int16_t>(sum);
  }
  return {};
}

Result<std::vector<std::int16_t>> decode_split_scalar(std::span<const std::uint8_t> keys,
                                                      std::span<const std::uint8_t> data,
                                                      std::size_t count) {
  std::vector<std::int16_t> out(std::min(count, data.size()));
  ORVALUNE_POD5_TRY(decode_split_scalar_into(keys, data, count, out));
  out.resize(count);  // a successful decode wrote `count` values, so this never grows
  return out;
}

}  // namespace orvalune::pod5
