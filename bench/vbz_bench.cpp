// Without arguments: VBZ decode throughput in samples per second on realistic signal (a random
// walk with small steps, cut into 4,000-sample chunks), against zstd alone decompressing the same
// frames in the same run, rounds interleaved, medians of 7. The ratio shows what the SVB16 stage
// and the bookkeeping add to zstd's own cost.
//
// `bench_vbz --serve FILE THREADS [own]`: the limit of bulk reading. FILE holds zstd frames, each
// preceded by its length as a little-endian 64-bit integer (the frames of a batch, written by
// bench_bulk_read.py from the POD5 file itself). For every line read from standard input, the
// program decompresses all frames once with THREADS threads (frames split into equal contiguous
// shares, one context per thread) and prints the seconds taken, so that the caller can interleave
// these rounds with its own. The output goes to one reused buffer per thread, or with `own` to a
// newly allocated buffer per frame, as a reader that hands every read its own array must do;
// those buffers are freed before the round's time is taken, as a batch's arrays are.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <iterator>
#include <random>
#include <string>
#include <thread>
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Decompresses frames [begin, end) into one reused buffer, or into a new buffer each when `own`;
// false on a zstd error.
bool decompress_share(const std::vector<std::vector<std::uint8_t>>& frames, std::size_t begin,
                      std::size_t end, std::uint64_t& sink, bool own) {
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  std::vector<std::uint8_t> out;
  std::vector<std::unique_ptr<std::uint8_t[]>> owned;
  if (own) owned.reserve(end - begin);
  bool ok = true;
  for (std::size_t i = begin; i < end && ok; ++i) {
    const auto& f = frames[i];
    const unsigned long long size = ZSTD_getFrameContentSize(f.data(), f.size());
    if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) {
      ok = false;
      break;
    }
    std::uint8_t* dst = nullptr;
    if (own) {
      owned.emplace_back(new std::uint8_t[size]);  // uninitialised, as a decoder's output is
      dst = owned.back().get();
    } else {
      if (out.size() < size) out.resize(size);
      dst = out.data();
    }
    const std::size_t n = ZSTD_decompressDCtx(dctx, dst, size, f.data(), f.size());
    ok = !ZSTD_isError(n) && n == size;
    if (ok && n > 0) sink += dst[n - 1];
  }
  ZSTD_freeDCtx(dctx);
  return ok;
}

int serve(const char* file, int threads, bool own) {
  std::ifstream in(file, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::size_t pos = 0; pos + 8 <= bytes.size();) {
    std::uint64_t len = 0;
    std::memcpy(&len, bytes.data() + pos, 8);  // little-endian hosts only, like the writer
    pos += 8;
    if (len > bytes.size() - pos) return 1;
    frames.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                        bytes.begin() + static_cast<std::ptrdiff_t>(pos + len));
    pos += len;
  }
  threads = std::max(threads, 1);
  std::uint64_t sink = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::vector<std::uint64_t> sinks(static_cast<std::size_t>(threads), 0);
    std::vector<char> ok(static_cast<std::size_t>(threads), 1);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    const std::size_t n = frames.size();
    for (int t = 1; t < threads; ++t) {
      pool.emplace_back([&, t] {
        ok[t] = decompress_share(frames, n * t / threads, n * (t + 1) / threads, sinks[t], own);
      });
    }
    ok[0] = decompress_share(frames, 0, n / threads, sinks[0], own);
    for (auto& th : pool) th.join();
    const double dt = seconds_since(t0);
    if (std::find(ok.begin(), ok.end(), 0) != ok.end()) return 1;
    for (auto s : sinks) sink += s;
    std::printf("%.9f\n", dt);
    std::fflush(stdout);
  }
  std::fprintf(stderr, "(checksum %llu)\n", static_cast<unsigned long long>(sink));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 4 || (argc == 5 && std::strcmp(argv[4], "own") == 0)) &&
      std::strcmp(argv[1], "--serve") == 0)
    return serve(argv[2], std::atoi(argv[3]), argc == 5);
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
  std::vector<double> ours_rounds, zstd_rounds;
  std::uint64_t sink = 0;
  for (int round = 0; round < 8; ++round) {  // round 0 warms up
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& f : frames) {
      if (!orvalune::pod5::decode_vbz_chunk_into(f, kChunk, out)) return 1;
      sink += static_cast<std::uint16_t>(out[kChunk - 1]);
    }
    if (round > 0) ours_rounds.push_back(seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    for (const auto& f : frames) {
      const std::size_t n = ZSTD_decompressDCtx(dctx, raw.data(), raw.size(), f.data(), f.size());
      if (ZSTD_isError(n)) return 1;
      sink += raw[n - 1];
    }
    if (round > 0) zstd_rounds.push_back(seconds_since(t0));
  }
  const double ours = median(ours_rounds), zstd_only = median(zstd_rounds);
  ZSTD_freeDCtx(dctx);
  std::printf("VBZ decode (%zu chunks of %zu samples, %.2f bytes/sample after SVB16)\n", kChunks, kChunk,
              static_cast<double>(content_bytes) / samples);
  std::printf("  ours      %8.1f M samples/s\n", samples / ours / 1e6);
  std::printf("  zstd only %8.1f M samples/s (same frames)\n", samples / zstd_only / 1e6);
  std::printf("VBZ decode ÷ zstd alone (speed)                    ratio %8.2f   goal: none (information;"
              " 1.00 would mean the SVB16 stage is free)\n", zstd_only / ours);
  std::printf("  (checksum %llu)\n", static_cast<unsigned long long>(sink));
  return 0;
}
