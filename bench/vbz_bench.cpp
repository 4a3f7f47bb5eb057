// VBZ decode throughput in samples per second on realistic signal (a random walk with small
// steps, cut into 4,000-sample chunks), against zstd alone decompressing the same frames in the
// same run. The ratio shows what the SVB16 stage and the bookkeeping add to zstd's own cost.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include <zstd.h>

#include "orvalune/pod5/compression/vbz.hpp"

namespace {

// SVB16 zigzag-delta encoding: key bits (1 = two data bytes), then the data bytes.
std::vector<std::uint8_t> svb16_encode(const std::vector<std::int16_t>& s) {
  const std::size_t n = s.size();
  std::vector<std::uint8_t> keys((n + 7) / 8, 0), data;
  std::uint16_t prev = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto delta = static_cast<std::int16_t>(static_cast<std::uint16_t>(s[i]) - prev);
    prev = static_cast<std::uint16_t>(s[i]);
    const auto z = static_cast<std::uint16_t>((delta << 1) ^ (delta >> 15));
    data.push_back(static_cast<std::uint8_t>(z & 0xff));
    if (z > 0xff) {
      keys[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
      data.push_back(static_cast<std::uint8_t>(z >> 8));
    }
  }
  keys.insert(keys.end(), data.begin(), data.end());
  return keys;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  constexpr std::size_t kChunk = 4000, kChunks = 5000;  // 20 M samples
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> step(-6, 6);
  std::vector<std::vector<std::uint8_t>> frames;
  std::size_t content_bytes = 0;
  int level = 500;
  for (std::size_t c = 0; c < kChunks; ++c) {
    std::vector<std::int16_t> s(kChunk);
    for (auto& x : s) x = static_cast<std::int16_t>(level += step(gen));
    const auto svb = svb16_encode(s);
    content_bytes += svb.size();
    std::vector<std::uint8_t> frame(ZSTD_compressBound(svb.size()));
    frame.resize(ZSTD_compress(frame.data(), frame.size(), svb.data(), svb.size(), 1));
    frames.push_back(std::move(frame));
  }
  const double samples = static_cast<double>(kChunk * kChunks);

  std::vector<std::int16_t> out(kChunk);
  std::vector<std::uint8_t> raw(kChunk * 2 + kChunk / 8);
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  double ours = 1e30, zstd_only = 1e30;
  std::uint64_t sink = 0;
  for (int round = 0; round < 5; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& f : frames) {
      if (!orvalune::pod5::decode_vbz_chunk_into(f, kChunk, out)) return 1;
      sink += static_cast<std::uint16_t>(out[kChunk - 1]);
    }
    ours = std::min(ours, seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    for (const auto& f : frames) {
      const std::size_t n = ZSTD_decompressDCtx(dctx, raw.data(), raw.size(), f.data(), f.size());
      if (ZSTD_isError(n)) return 1;
      sink += raw[n - 1];
    }
    zstd_only = std::min(zstd_only, seconds_since(t0));
  }
  ZSTD_freeDCtx(dctx);
  std::printf("VBZ decode (%zu chunks of %zu samples, %.2f bytes/sample after SVB16)\n", kChunks, kChunk,
              static_cast<double>(content_bytes) / samples);
  std::printf("  ours      %8.1f M samples/s\n", samples / ours / 1e6);
  std::printf("  zstd only %8.1f M samples/s (same frames)\n", samples / zstd_only / 1e6);
  std::printf("  ratio ours / zstd-only speed: %.2f (1.00 would mean the SVB16 stage is free)\n",
              zstd_only / ours);
  std::printf("  (checksum %llu)\n", static_cast<unsigned long long>(sink));
  return 0;
}
