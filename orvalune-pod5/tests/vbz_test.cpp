// VBZ decoding: the SVB16 inner stage against hand-worked streams, whole chunks against frames
// written by the Python zstandard package over the NumPy encoder of the test-file writer, the
// error texts, and damaged frames.

#include <gtest/gtest.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orvalune/parallel.hpp"
#include "orvalune/pod5/compression/vbz.hpp"
#include "pod5file_support.hpp"
#include "../src/compression/svb16_groups.hpp"

namespace orvalune::pod5 {
namespace {

using test::Bytes8;

// A zstd frame around `content`, with or without its declared size.
Bytes8 zstd_frame(const Bytes8& content, bool declare_size = true) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, declare_size ? 1 : 0);
  Bytes8 out(ZSTD_compressBound(content.size()));
  const std::size_t n = ZSTD_compress2(cctx, out.data(), out.size(), content.data(), content.size());
  ZSTD_freeCCtx(cctx);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

TEST(Svb16Test, HandWorkedStreams) {
  struct Case {
    std::string name;
    Bytes8 keys, data;
    std::size_t count;
    std::vector<std::int16_t> samples;  // empty when an error is expected
    std::string error;
  };
  const Case cases[] = {
      // zigzag codes 0, 1, 2, 3, 65535 are deltas 0, -1, 1, -2, -32768; the running sum wraps.
      {"zigzag", {0x10}, {0, 1, 2, 3, 0xFF, 0xFF}, 5, {0, -1, 0, -2, 32766}, ""},
      // +32767 then +1 passes the top of the range and continues from -32768.
      {"wrap", {0x01}, {0xFE, 0xFF, 2}, 2, {32767, -32768}, ""},
      // Bytes after the last value are ignored.
      {"leftover", {0x00}, {4, 4, 9, 9}, 2, {2, 4}, ""},
      {"all narrow", {0x00, 0x00}, Bytes8(9, 2), 9, {1, 2, 3, 4, 5, 6, 7, 8, 9}, ""},
      {"one byte short, narrow", {0x00, 0x00}, Bytes8(8, 2), 9, {},
       "Decompression error: SVB16 data truncated: expected 1-byte value"},
      {"one byte short, wide", {0x00, 0x01}, Bytes8(9, 2), 9, {},
       "Decompression error: SVB16 data truncated: expected 2-byte value"},
      {"no data", {0x00}, {}, 1, {}, "Decompression error: SVB16 data truncated: expected 1-byte value"},
      {"nothing asked", {}, {}, 0, {}, ""},
  };
  for (const auto& c : cases) {
    auto got = decode_split_scalar(c.keys, c.data, c.count);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.samples) << c.name;
    } else {
      EXPECT_EQ(test::error_text(got), c.error) << c.name;
    }
  }
}

// Every group decoder this CPU runs against the portable one, on random streams: any mix of one-
// and two-byte values, group counts of either parity, and data that ends anywhere (the decoders
// must stop, with the same groups decoded, position and running sum, once fewer bytes remain
// than a step may read).
TEST(Svb16Test, GroupDecodersAgree) {
  using detail::Svb16Kernel;
  std::mt19937 rng(23);
  int compared = 0;
  for (int trial = 0; trial < 2000; ++trial) {
    const std::size_t groups = rng() % 40;
    Bytes8 keys(groups);
    const unsigned wide_share = rng() % 4;  // none, some, half, all of the values wide
    for (auto& k : keys) {
      k = 0;
      for (int b = 0; b < 8; ++b)
        if (wide_share == 3 || (wide_share > 0 && rng() % (4 - wide_share) == 0)) k |= 1u << b;
    }
    Bytes8 data(rng() % (groups * 16 + 20));
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const auto start_sum = static_cast<std::uint16_t>(rng());

    std::vector<std::int16_t> want(groups * 8, 0);
    std::size_t want_pos = 0;
    std::uint16_t want_sum = start_sum;
    const std::size_t want_groups = detail::decode_svb16_groups_with(
        Svb16Kernel::Portable, keys.data(), groups, data.data(), data.size(), want_pos, want_sum, want.data());
    for (const Svb16Kernel kernel : {Svb16Kernel::Ssse3, Svb16Kernel::Avx2, Svb16Kernel::Avx512, Svb16Kernel::Neon}) {
      if (!detail::svb16_kernel_runs(kernel)) continue;
      std::vector<std::int16_t> got(groups * 8, 0);
      std::size_t pos = 0;
      std::uint16_t sum = start_sum;
      const std::size_t got_groups = detail::decode_svb16_groups_with(
          kernel, keys.data(), groups, data.data(), data.size(), pos, sum, got.data());
      ASSERT_EQ(got_groups, want_groups) << "trial " << trial;
      ASSERT_EQ(pos, want_pos) << "trial " << trial;
      ASSERT_EQ(sum, want_sum) << "trial " << trial;
      ASSERT_EQ(got, want) << "trial " << trial;
      ++compared;
    }
  }
  if (compared == 0) GTEST_SKIP() << "this CPU runs only the portable group decoder";
}

// The Neon decoder runs on every (little-endian) aarch64 core, which all have Advanced SIMD, and
// nowhere else: on aarch64 the comparison above must never skip it for want of a build.
TEST(Svb16Test, NeonDecoderRunsExactlyOnAarch64) {
#if defined(__aarch64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  EXPECT_TRUE(detail::svb16_kernel_runs(detail::Svb16Kernel::Neon));
#else
  EXPECT_FALSE(detail::svb16_kernel_runs(detail::Svb16Kernel::Neon));
#endif
}

// Reference encoder, written from the format description independently of the decoder.
Bytes8 svb16_reference(const std::vector<std::int16_t>& samples) {
  const std::size_t f = samples.size();
  Bytes8 keys((f + 7) / 8, 0), data;
  std::uint16_t prev = 0;
  for (std::size_t i = 0; i < f; ++i) {
    const auto cur = static_cast<std::uint16_t>(samples[i]);
    const auto delta = static_cast<std::int16_t>(static_cast<std::uint16_t>(cur - prev));
    prev = cur;
    const auto z = static_cast<std::uint16_t>((static_cast<std::uint16_t>(delta) << 1) ^
                                              static_cast<std::uint16_t>(delta >> 15));
    data.push_back(static_cast<std::uint8_t>(z & 0xFF));
    if (z > 0xFF) {
      keys[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
      data.push_back(static_cast<std::uint8_t>(z >> 8));
    }
  }
  keys.insert(keys.end(), data.begin(), data.end());
  return keys;
}

std::vector<std::int16_t> random_signal(std::size_t n, std::uint32_t seed, int spread) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> step(-spread, spread);
  std::vector<std::int16_t> out(n);
  int v = 0;
  for (auto& s : out) s = static_cast<std::int16_t>(v += step(rng));  // wraps as int16
  return out;
}

TEST(VbzTest, RoundTripsThroughLibzstdFrames) {
  // Sizes around key-byte boundaries, the 16-byte fast-path margin, the 1 MiB scratch limit
  // (a full-range chunk of 600000 samples needs about 1.2 MB and gets a buffer of its own), and
  // small chunks after the big one, which reuse the scratch buffer.
  const std::size_t sizes[] = {1, 7, 8, 9, 15, 16, 17, 31, 100, 4000, 600000, 3, 64};
  std::uint32_t seed = 1;
  for (std::size_t n : sizes) {
    for (int spread : {3, 200, 40000}) {
      const auto samples = random_signal(n, seed++, spread);
      for (bool declare : {true, false}) {
        const auto frame = zstd_frame(svb16_reference(samples), declare);
        auto got = decode_vbz_chunk(frame, static_cast<std::uint32_t>(n));
        ASSERT_TRUE(got.has_value()) << n << " " << spread << ": " << got.error().message();
        ASSERT_EQ(*got, samples) << n << " " << spread << " declared=" << declare;
      }
    }
  }
}

TEST(VbzTest, FramesWrittenByPythonZstandard) {
  test::TempDir dir;
  // The test-file writer's NumPy SVB16 encoder and the zstandard package produce the frames; the
  // samples cover every 16-bit value, in order and shuffled.
  const std::string script = R"PY(
import sys
sys.path.insert(0, ")PY" + std::string(NERIT_SOURCE_DIR) + R"PY(/tests")
import numpy as np, zstandard
from pod5_writer import svb16_encode
rng = np.random.default_rng(5)
every = np.arange(-32768, 32768, dtype=np.int16)
signals = [every, rng.permutation(every), rng.integers(-32768, 32768, 70001).astype(np.int16),
           np.cumsum(rng.integers(-20, 21, 5000)).astype(np.int16)]
for i, s in enumerate(signals):
    for declare in (True, False):
        c = zstandard.ZstdCompressor(level=3, write_content_size=declare)
        with open(f"frame{i}_{int(declare)}.zst", "wb") as f:
            f.write(c.compress(svb16_encode(s)))
    s.astype("<i2").tofile(f"frame{i}.raw")
)PY";
  ASSERT_TRUE(test::run_python("import os; os.chdir(" + test::shell_quote(dir.path().string()) +
                                   ")\n" + script,
                               dir.path()));
  for (int i = 0; i < 4; ++i) {
    const auto raw = test::read_bytes(dir / ("frame" + std::to_string(i) + ".raw"));
    std::vector<std::int16_t> expected(raw.size() / 2);
    std::memcpy(expected.data(), raw.data(), raw.size());
    for (int declare : {1, 0}) {
      const auto frame =
          test::read_bytes(dir / ("frame" + std::to_string(i) + "_" + std::to_string(declare) + ".zst"));
      auto got = decode_vbz_chunk(frame, static_cast<std::uint32_t>(expected.size()));
      ASSERT_TRUE(got.has_value()) << i << ": " << got.error().message();
      EXPECT_EQ(*got, expected) << "signal " << i << " declared=" << declare;
    }
  }
}

// Magic, a descriptor with an 8-byte content size and a single segment, the size 2^40, then one
// last raw block of 4 bytes.
Bytes8 lying_frame() {
  Bytes8 f{0x28, 0xB5, 0x2F, 0xFD, 0xE0};
  const std::uint64_t declared = 1ull << 40;
  for (int i = 0; i < 8; ++i) f.push_back(static_cast<std::uint8_t>(declared >> (8 * i)));
  const std::uint32_t block = 1 | (0 << 1) | (4 << 3);
  f.insert(f.end(), {static_cast<std::uint8_t>(block), 0, 0, 1, 2, 3, 4});
  return f;
}

Bytes8 without_last(Bytes8 bytes, std::size_t n) {
  bytes.resize(bytes.size() - n);
  return bytes;
}

TEST(VbzTest, ChunkErrors) {
  const std::string zstd_prefix = "Decompression error: ZSTD decompression failed: ";
  struct Case {
    std::string name;
    Bytes8 chunk;
    std::uint32_t count;
    std::string error;  // a prefix of the message
  };
  const Case cases[] = {
      {"empty data", {}, 5, "Decompression error: VBZ data is empty but sample_count > 0"},
      // f = 8 has a 1-byte key section, f = 9 a 2-byte one.
      {"f=8, keys only", zstd_frame({0x00}), 8,
       "Decompression error: SVB16 data truncated: expected 1-byte value"},
      {"f=9, keys short", zstd_frame({0x00}), 9,
       "Decompression error: SVB16 data too short: expected at least 2 bytes for keys, got 1"},
      // A declared size beyond n + 2f is ignored and the content does not fit the n + 2f bytes
      // offered. (Below 1 MiB the thread's scratch buffer offers its whole, possibly larger,
      // capacity, so only a chunk past that limit fails the same way on every thread.)
      {"content too large", zstd_frame(Bytes8(1300000, 0)), 600000, zstd_prefix},
      {"not a frame", Bytes8{1, 2, 3, 4, 5, 6, 7, 8}, 4, zstd_prefix},
      // A frame followed by a legacy (v0.7) one, which libzstd decodes: refused like a frame it
      // does not know, so that decoding into a buffer sized by the frames' bound and decoding
      // into a growing one agree (fuzzing found them disagreeing).
      {"legacy frame after a frame",
       Bytes8{0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x7F, 0x03, 0x3F, 0x0C, 0x18, 0x27, 0xB5, 0x2F, 0xFD, 0x20, 0xB9, 0xFD,
              0xC9, 0x25},
       70920, zstd_prefix + "not a frame of the current zstd format"},
      {"truncated frame", without_last(zstd_frame(Bytes8(50, 1)), 3), 20, zstd_prefix},
      // A frame header declaring a terabyte of content over one 4-byte raw block, with a corrupt
      // count to match: refused by zstd, and nothing near that size is allocated first.
      {"lying header", lying_frame(), 0xFFFFFFFFu, zstd_prefix},
      // A corrupt count far beyond what the frame can hold fails without a huge allocation.
      {"absurd count", zstd_frame(svb16_reference({1, 2, 3})), 0xFFFFFFFFu,
       "Decompression error: SVB16 data too short: expected at least 536870912 bytes for keys, got 4"},
  };
  for (const auto& c : cases) {
    auto got = decode_vbz_chunk(c.chunk, c.count);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind(), ErrorKind::Decompression) << c.name;
    EXPECT_EQ(got.error().message().rfind(c.error, 0), 0u) << c.name << ": " << got.error().message();
  }
  // Nothing asked, nothing read.
  auto none = decode_vbz_chunk({}, 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// A frame built block by block from (type, size) pairs: type 0 is a raw block (size bytes of
// `fill` follow), 1 an RLE block (one byte follows). With a declared size the frame is a single
// segment; without one it has a 128 KiB window.
Bytes8 hand_frame(std::optional<std::uint64_t> declared,
                  const std::vector<std::pair<int, std::uint32_t>>& blocks, std::uint8_t fill = 0) {
  Bytes8 f{0x28, 0xB5, 0x2F, 0xFD};
  if (declared) {
    f.push_back(0xE0);
    for (int i = 0; i < 8; ++i) f.push_back(static_cast<std::uint8_t>(*declared >> (8 * i)));
  } else {
    f.insert(f.end(), {0x00, (17 - 10) << 3});
  }
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    const auto [type, size] = blocks[k];
    const std::uint32_t header = (k + 1 == blocks.size() ? 1u : 0u) | (type << 1) | (size << 3);
    f.insert(f.end(), {static_cast<std::uint8_t>(header), static_cast<std::uint8_t>(header >> 8),
                       static_cast<std::uint8_t>(header >> 16)});
    f.insert(f.end(), type == 0 ? size : 1, fill);
  }
  return f;
}

TEST(VbzTest, HostileSizesAreBoundedByTheBytesThatBackThem) {
  // A corrupt sample count and a frame header that declares gigabytes over a few kilobytes: what
  // a chunk may reserve comes from its block headers, and the decode fails without the output
  // growing. (Before, the bound trusted the declared size and a read zero-filled gigabytes.)
  constexpr std::uint32_t kHuge = 4'000'000'000u;
  const std::string zstd_prefix = "Decompression error: ZSTD decompression failed: ";
  const std::string too_short = "Decompression error: SVB16 data too short: expected at least 500000000 bytes for keys, got ";
  struct Case {
    std::string name;
    Bytes8 chunk;
    std::uint64_t bound;  // vbz_chunk_sample_bound for kHuge samples
    std::string error;
  };
  const Case cases[] = {
      {"4.5 GB declared over one 20 KB raw block", hand_frame(4'500'000'000ull, {{0, 20000}}), 20000,
       zstd_prefix + "Data corruption detected"},
      {"4.5 GB declared over 112 KB of raw blocks",
       hand_frame(4'500'000'000ull, {{0, 100000}, {0, 12000}}), 112000, zstd_prefix},
      {"no size declared, one raw block", hand_frame(std::nullopt, {{0, 20000}}), 20000,
       too_short + "20000"},
      {"RLE blocks hold what they say", hand_frame(std::nullopt, {{1, 100000}, {1, 100000}, {1, 50}}),
       200050, too_short + "200050"},
      {"a declared size below the blocks caps them", hand_frame(10, {{0, 20000}}), 10, zstd_prefix},
      {"an RLE block beyond the block limit counts as the limit",
       hand_frame(std::nullopt, {{1, 2'000'000}}), 128u << 10, zstd_prefix},
      {"truncated block", without_last(hand_frame(std::nullopt, {{0, 20000}}), 1), 0, zstd_prefix},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vbz_chunk_sample_bound(c.chunk, kHuge), c.bound) << c.name;
    Samples out{7, 8, 9};
    out.shrink_to_fit();
    auto st = append_vbz_chunk(c.chunk, kHuge, out);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message().rfind(c.error, 0), 0u) << c.name << ": " << st.error().message();
    EXPECT_EQ(out, (std::vector<std::int16_t>{7, 8, 9})) << c.name;
    EXPECT_EQ(out.capacity(), 3u) << c.name << ": the output grew for a chunk that failed";
  }
}

// What a bulk call charges a chunk before inflating it: the content buffer's size, from the
// declared size when it fits the count, else the count's most, capped by the blocks.
TEST(VbzTest, InflateBoundIsTheContentBufferSize) {
  constexpr std::uint32_t kHuge = 4'000'000'000u;
  const Bytes8 three = zstd_frame(svb16_reference({1, 2, 3}));  // 1 key byte + 3 data bytes
  const Bytes8 runs = hand_frame(std::nullopt, {{1, 100000}, {1, 100000}});
  struct Case {
    const char* name;
    Bytes8 chunk;
    std::uint32_t samples;
    std::uint64_t inflate;
  };
  const Case cases[] = {
      {"declared size that fits the count", three, 3, 4},
      {"declared size that does not fit: the blocks cap it", three, kHuge, 4},
      {"RLE blocks under a huge count", runs, kHuge, 200000},
      {"RLE blocks over a small count: its most, n + 2f", runs, 10, 2 + 20},
      {"no samples", runs, 0, 0},
      {"no bytes", {}, 10, 0},
      {"unreadable frame: the scratch buffer", without_last(runs, 1), kHuge, kVbzScratchLimit},
  };
  for (const auto& c : cases) EXPECT_EQ(vbz_chunk_inflate_bound(c.chunk, c.samples), c.inflate) << c.name;
}

// The per-call ceiling's arithmetic: exact at the limit, no wrap near 2^64, and once passed it
// stays passed, so a call's outcome depends on its total, not on the order of its chunks.
TEST(VbzTest, InflateBudgetArithmetic) {
  InflateBudget one(1);
  EXPECT_EQ(one.limit_mib(), 1u);
  EXPECT_TRUE(one.take(512 << 10));
  EXPECT_TRUE(one.take(512 << 10));  // exactly 1 MiB
  EXPECT_TRUE(one.take(0));          // a chunk without samples inflates nothing
  EXPECT_FALSE(one.take(1));
  EXPECT_FALSE(one.take(1));

  InflateBudget small(1);
  EXPECT_FALSE(small.take((1 << 20) + 1));
  EXPECT_FALSE(small.take(1)) << "a smaller chunk after a refused one is refused too";

  InflateBudget none(0);
  EXPECT_FALSE(none.take(1));

  // A limit in MiB beyond 2^64 bytes saturates instead of wrapping to a small one.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  InflateBudget huge(kMax);
  EXPECT_TRUE(huge.take(kMax / 2));
  EXPECT_TRUE(huge.take(kMax / 2));
  InflateBudget wrap((kMax >> 20) + 1);  // << 20 would wrap to 0
  EXPECT_TRUE(wrap.take(1u << 30));
  InflateBudget near(kMax >> 20);        // the largest limit that fits, just under 2^64 bytes
  EXPECT_TRUE(near.take(kMax - (1u << 20)));
  EXPECT_FALSE(near.take(1u << 20)) << "the sum must not wrap past 2^64 back under the limit";
}

TEST(VbzTest, BlockBoundCoversWhatLibzstdFramesHold) {
  // Compressed blocks count as a full block; frames may be concatenated and skippable frames
  // skipped, as zstd decodes them. The bound must never fall below the real content, or a sound
  // chunk would fail.
  std::uint32_t seed = 40;
  for (std::size_t n : {1u, 300u, 70000u, 400000u}) {
    for (int spread : {2, 40000}) {
      const auto content = svb16_reference(random_signal(n, seed++, spread));
      for (bool declare : {true, false}) {
        const auto frame = zstd_frame(content, declare);
        const std::uint64_t bound = vbz_chunk_sample_bound(frame, 0xFFFFFFFFu);
        EXPECT_GE(bound, content.size()) << n << " " << spread << " " << declare;
        EXPECT_LE(bound, content.size() + (128u << 10)) << n << " " << spread << " " << declare;
        // Two frames with a skippable frame between them decode to both contents.
        Bytes8 joined = frame;
        joined.insert(joined.end(), {0x50, 0x2A, 0x4D, 0x18, 3, 0, 0, 0, 9, 9, 9});
        joined.insert(joined.end(), frame.begin(), frame.end());
        ByteBuffer decoded;
        ASSERT_TRUE(inflate_into(joined, 2 * content.size(), decoded).has_value());
        EXPECT_EQ(decoded.size(), 2 * content.size());
        EXPECT_GE(vbz_chunk_sample_bound(joined, 0xFFFFFFFFu), decoded.size());
      }
    }
  }
}

TEST(VbzTest, AppendAddsExactlyTheChunksSamples) {
  const auto first = random_signal(5000, 3, 300), second = random_signal(9, 4, 30000);
  Samples out;
  ASSERT_TRUE(append_vbz_chunk(zstd_frame(svb16_reference(first)), 5000, out).has_value());
  ASSERT_TRUE(append_vbz_chunk(zstd_frame(svb16_reference(second), false), 9, out).has_value());
  ASSERT_TRUE(append_vbz_chunk({}, 0, out).has_value());
  auto expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(out, expected);
}

TEST(VbzTest, InflateIntoOffersTheWholeCapacity) {
  const Bytes8 content(300, 7);
  const auto frame = zstd_frame(content);
  ByteBuffer out;
  out.reserve(1000);
  // The expected size is only a lower bound on the room offered: a larger capacity is used.
  ASSERT_TRUE(inflate_into(frame, 10, out).has_value());
  EXPECT_EQ(Bytes8(out.begin(), out.end()), content);
  ByteBuffer small;
  auto fails = inflate_into(frame, 10, small);
  ASSERT_FALSE(fails.has_value());
  EXPECT_EQ(fails.error().message().rfind("Decompression error: ZSTD decompression failed: ", 0), 0u);
}

// Found by fuzzing: a frame whose RLE block is longer than the frame's block-size limit. The
// block-header bound (and so the target) is about 1.3 KB, but libzstd writes the whole 388 KB
// block when given the room. A thread whose scratch buffer had grown on earlier chunks offered
// that room and decoded the chunk; a fresh thread failed it.
TEST(VbzTest, OutcomeDoesNotDependOnWhatTheThreadDecodedBefore) {
  const Bytes8 frame = {0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x02, 0x12, 0x60, 0x2f, 0xcf, 0x09, 0x00, 0x00, 0x51};
  constexpr std::uint32_t kCount = 65012;
  const auto big = random_signal(400000, 7, 30000);
  const auto big_frame = zstd_frame(svb16_reference(big));
  std::string fresh, grown;
  std::thread([&] { fresh = test::error_text(decode_vbz_chunk(frame, kCount)); }).join();
  std::thread([&] {
    ASSERT_TRUE(decode_vbz_chunk(big_frame, static_cast<std::uint32_t>(big.size())).has_value());
    grown = test::error_text(decode_vbz_chunk(frame, kCount));
  }).join();
  EXPECT_EQ(fresh, "Decompression error: ZSTD decompression failed: Destination buffer is too small");
  EXPECT_EQ(grown, fresh);
}

TEST(VbzTest, ConcurrentDecodesUsePerThreadState) {
  constexpr std::size_t kChunks = 96;
  std::vector<std::vector<std::int16_t>> signals(kChunks);
  std::vector<Bytes8> frames(kChunks);
  for (std::size_t i = 0; i < kChunks; ++i) {
    // Mixed sizes so threads move between the scratch buffer and fresh buffers.
    signals[i] = random_signal(i % 7 == 0 ? 550000 : 1000 + 37 * i, 100 + i, 30000);
    frames[i] = zstd_frame(svb16_reference(signals[i]), i % 2 == 0);
  }
  std::atomic<int> mismatches{0};
  orvalune::parallel_for(kChunks * 4, [&](std::size_t k) {
    const std::size_t i = k % kChunks;
    auto got = decode_vbz_chunk(frames[i], static_cast<std::uint32_t>(signals[i].size()));
    if (!got || *got != signals[i]) ++mismatches;
  });
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(VbzTest, DamagedFramesNeverReadOutside) {
  // Every single-byte change and every truncation of a frame either fails or yields exactly f
  // samples (zstd frames carry no checksum here, so changed content can decode); the sanitizer
  // build checks that no byte outside the buffers is touched.
  const auto samples = random_signal(300, 9, 1000);
  const auto frame = zstd_frame(svb16_reference(samples));
  int failures = 0;
  for (std::size_t pos = 0; pos < frame.size(); ++pos) {
    for (std::uint8_t mask : {0x01, 0x80, 0xFF}) {
      Bytes8 damaged = frame;
      damaged[pos] ^= mask;
      auto got = decode_vbz_chunk(damaged, 300);
      if (got) EXPECT_EQ(got->size(), 300u);
      else ++failures;
    }
    auto cut = decode_vbz_chunk(std::span(frame).first(pos), 300);
    if (cut) EXPECT_EQ(cut->size(), 300u);
    else ++failures;
  }
  EXPECT_GT(failures, 0);
}

}  // namespace
}  // namespace orvalune::pod5
