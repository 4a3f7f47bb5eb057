/*
 * Hand-built reads with every expected chunk spelled out, covering the signal window, channel
 * layout, one-hot and signal k-mer encodings, feature windows, and refused sizes. Each test builds
 * a read with read_with from a map, a sequence and a signal length. It then calls cut_chunk or
 * signal_kmer_inputs and compares whole vectors. The expected signals rely on sample k of
 * read_with's signal holding k + 1, which is what expect_samples writes.
 */
#include <orvalune/signal/chunk/cut.hpp>

#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chunk_test_support.hpp"

#include <orvalune/signal/seq_encoding.hpp>

namespace {

using namespace orvalune::signal;

using test::read_with;

// One signal row copied from the read, so Signal channel 0 returns the raw samples and padding
// shows as 0.
ReadRows signal_rows_of(const ProcessedRead& read) {
  ReadRows rows;
  rows.signal_rows.push_back(read.signal);
  return rows;
}

// Sets one Signal channel and leaves everything else at its defaults; the window cases below
// expect those defaults to give an empty encoding with zero rows.
ChunkSpec spec_with(std::uint64_t len, std::int64_t left, std::int64_t right,
                    BaseJustify justify = BaseJustify::Center) {
  ChunkSpec spec;
  spec.signal_channels = {SignalChannel::Signal};
  spec.signal_len = len;
  spec.signal_context_left = left;
  spec.signal_context_right = right;
  spec.base_justify = justify;
  return spec;
}

// `zeros` padding samples, then samples first .. last (inclusive) of read_with's signal, then
// `trailing` zeros.
std::vector<float> expect_samples(std::size_t zeros, std::int64_t first, std::int64_t last,
                                  std::size_t trailing = 0) {
  // For example, expect_samples(3, 0, 12) gives three zeros followed by 1 … 13, which is 16
  // values.
  std::vector<float> v(zeros, 0.0f);
  for (std::int64_t k = first; k <= last; ++k) v.push_back(static_cast<float>(k + 1));
  v.resize(v.size() + trailing, 0.0f);
  return v;
}

TEST(CutChunk, SignalWindowAroundTheAnchor) {
  const ProcessedRead read = read_with({0, 10, 20, 30}, "ACG", 30);
  const ReadRows rows = signal_rows_of(read);
  struct Case {
    const char* name;
    ChunkSpec spec;
    std::uint64_t base;
    std::int64_t anchor;
    std::vector<float> signal;
  };
  // With map {0,10,20,30} and centre justification, base 1 anchors at (10+20)/2 = 15. Left 4 and
  // right 4 give the window [11,19), so len 8 takes samples 11..18. With len 6 the crop starts at
  // 11 + (8-6)/2 = 12. For base 0 (anchor 5) with contexts 8 and 8, the window [-3,13) keeps three
  // leading zeros, while a len-10 crop starts at -3 + 3 = 0. Negative contexts give width
  // max(-5+2, 0) = 0, so every sample is padding.
  const std::vector<Case> cases = {
      {"window equals chunk", spec_with(8, 4, 4), 1, 15, expect_samples(0, 11, 18)},
      {"window cropped around its middle", spec_with(6, 4, 4), 1, 15, expect_samples(0, 12, 17)},
      {"window before the signal keeps leading zeros", spec_with(16, 8, 8), 0, 5,
       expect_samples(3, 0, 12)},
      {"crop before the signal moves to sample 0", spec_with(10, 8, 8), 0, 5,
       expect_samples(0, 0, 9)},
      {"start justification", spec_with(4, 1, 3, BaseJustify::Start), 1, 10,
       expect_samples(0, 9, 12)},
      {"end justification past the signal end pads the tail", spec_with(6, 2, 4, BaseJustify::End),
       2, 30, expect_samples(0, 28, 29, 4)},
      {"window narrower than the chunk is left-aligned", spec_with(6, 1, 2), 1, 15,
       expect_samples(0, 14, 16, 3)},
      {"negative contexts give an empty window", spec_with(5, -5, 2), 1, 15,
       std::vector<float>(5, 0.0f)},
      {"zero-length chunk", spec_with(0, 4, 4), 1, 15, {}},
  };
  // Every case must still produce a chunk; the anchor and base index are echoed back, and no
  // encoding is produced.
  for (const Case& c : cases) {
    const auto chunk = cut_chunk(read, rows, c.spec, c.base);
    ASSERT_TRUE(chunk) << c.name;
    EXPECT_EQ(chunk->anchor_sample, c.anchor) << c.name;
    EXPECT_EQ(chunk->base_index, c.base) << c.name;
    EXPECT_EQ(chunk->signal, c.signal) << c.name;
    EXPECT_TRUE(chunk->encoding.empty()) << c.name;
    EXPECT_EQ(chunk->encoding_rows, 0u) << c.name;
  }
}

// Base 0 anchors at 5, so the window [3,7) reads samples 3..6, whose values are 4..7. The second
// channel's constant -2 row follows in its own block of len values.
TEST(CutChunk, SignalChannelsAreChannelMajorAndBasesPastTheReadAreAbsent) {
  const ProcessedRead read = read_with({0, 10, 20, 30}, "ACG", 30);
  ReadRows rows = signal_rows_of(read);
  rows.signal_rows.emplace_back(30, -2.0f);
  ChunkSpec spec = spec_with(4, 2, 2);
  spec.signal_channels = {SignalChannel::Signal, SignalChannel::Residual};
  const auto chunk = cut_chunk(read, rows, spec, 0);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->signal, (std::vector<float>{4, 5, 6, 7, -2, -2, -2, -2}));
  // A three-base map has bases 0..2, so base 3 yields no chunk. A one-entry map has no whole base
  // at all.
  EXPECT_FALSE(cut_chunk(read, rows, spec, 3));  // one past the last base
  EXPECT_FALSE(cut_chunk(read_with({5}, "A", 30), rows, spec, 0));
}

// The one-hot columns run from base-2 to base+2, and the rows are ordered A, C, G, T. Positions
// before the read give all-zero columns.
TEST(CutChunk, BaseOnehotAroundTheMotifBase) {
  const ProcessedRead read = read_with({0, 2, 4, 6, 8, 10}, "ACGTA", 10);
  ChunkSpec spec = spec_with(4, 2, 2);
  spec.seq_encoding = BaseOnehot{2};
  const auto at0 = cut_chunk(read, signal_rows_of(read), spec, 0);
  ASSERT_TRUE(at0);
  EXPECT_EQ(at0->encoding_rows, 4u);
  EXPECT_EQ(at0->encoding_width, 5u);
  // Columns N, N, A, C, G.
  EXPECT_EQ(at0->encoding, (std::vector<float>{0, 0, 1, 0, 0,  //
                                               0, 0, 0, 1, 0,  //
                                               0, 0, 0, 0, 1,  //
                                               0, 0, 0, 0, 0}));
  spec.seq_encoding = BaseOnehot{0};
  const auto at3 = cut_chunk(read, signal_rows_of(read), spec, 3);
  ASSERT_TRUE(at3);
  EXPECT_EQ(at3->encoding, (std::vector<float>{0, 0, 0, 1}));  // T
}

// Each of the three channels gets E = fe - fs + 1 values for base positions base+fs … base+fe.
// Positions outside the five bases read 0. The empty middle row reads 0 everywhere because it is
// shorter than the window's end.
TEST(CutChunk, FeatureWindowOverTheBaseRows) {
  const ProcessedRead read = read_with({0, 1, 2, 3, 4, 5}, "ACGTA", 5);
  ReadRows rows = signal_rows_of(read);
  rows.base_rows = {{10, 11, 12, 13, 14}, {}, {20, 21, 22, 23, 24}};
  struct Case {
    std::uint64_t base;
    std::int64_t fs, fe;
    std::vector<float> features;  // 3 rows of E values
  };
  const std::vector<Case> cases = {
      {0, -2, 2, {0, 0, 10, 11, 12, 0, 0, 0, 0, 0, 0, 0, 20, 21, 22}},
      {4, -2, 2, {12, 13, 14, 0, 0, 0, 0, 0, 0, 0, 22, 23, 24, 0, 0}},
      {2, 0, 0, {12, 0, 22}},
      {1, -9, 9, [] {
         // Window [-9,9] around base 1 has width 19, so 3 rows make 57 values. Row 0 reaches base
         // 0 at m = 8, and row 2 starts at offset 38.
         std::vector<float> v(57, 0.0f);
         for (int j = 0; j < 5; ++j) v[8 + j] = 10.0f + j, v[38 + 8 + j] = 20.0f + j;
         return v;
       }()},
      {0, -9, -7, std::vector<float>(9, 0.0f)},  // wholly before the read
      {3, 2, 4, std::vector<float>(9, 0.0f)},    // wholly after the read
      {2, 2, -2, {}},                            // empty window
  };
  for (const Case& c : cases) {
    ChunkSpec spec = spec_with(2, 1, 1);
    spec.feature_channels = {FeatureChannel::Dwell, FeatureChannel::LevelMean,
                             FeatureChannel::LevelStd};
    spec.feature_start = c.fs;
    spec.feature_end = c.fe;
    const auto chunk = cut_chunk(read, rows, spec, c.base);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->features, c.features) << "base " << c.base << " [" << c.fs << ", " << c.fe
                                           << "]";
  }
}

TEST(SignalKmerInputs, BasesTouchedByTheWindow) {
  const ProcessedRead read = read_with({0, 10, 20, 30}, "ACG", 30);
  struct Case {
    const char* name;
    std::int64_t ws, we;
    std::uint64_t len, before, after;
    std::vector<std::int64_t> offsets;
    std::string subsequence;
  };
  const std::vector<Case> cases = {
      {"inside one base plus the next start", 12, 20, 8, 1, 1, {0, 8}, "ACG"},
      {"context beyond the read reads N", 12, 20, 8, 2, 3, {0, 8}, "NACGNN"},
      {"window over all bases", 5, 25, 20, 0, 0, {0, 5, 15, 20}, "ACG"},
      {"window before the signal", -20, -10, 10, 1, 0, {10}, "N"},
      {"window after the signal", 40, 50, 10, 0, 1, {10}, "N"},
  };
  for (const Case& c : cases) {
    const auto in = signal_kmer_inputs(read, c.ws, c.we, c.len, c.before, c.after);
    ASSERT_TRUE(in) << c.name;
    EXPECT_EQ(in->offsets, c.offsets) << c.name;
    EXPECT_EQ(in->subsequence, c.subsequence) << c.name;
  }
  // No inputs: a map without a whole base, or a sequence that ends before the window's bases.
  EXPECT_FALSE(signal_kmer_inputs(read_with({0}, "ACG", 30), 0, 10, 10, 1, 1));
  // With an empty sequence, the last usable base (0) lies before the window's first base (1), so
  // there are no inputs. Sequence "A" caps the last base at 1, which still reaches the first base.
  EXPECT_FALSE(signal_kmer_inputs(read_with({0, 10, 20, 30}, "", 30), 12, 20, 8, 1, 1));
  EXPECT_TRUE(signal_kmer_inputs(read_with({0, 10, 20, 30}, "A", 30), 12, 20, 8, 1, 1));
}

TEST(CutChunk, SignalKmerEncodingOfTheWindow) {
  const ProcessedRead read = read_with({0, 10, 20, 30}, "ACG", 30);
  ChunkSpec spec = spec_with(16, 8, 8);
  spec.seq_encoding = SignalKmer{0, 0};
  // Anchor 15, window [7, 23): A covers window samples 0-2, C 3-12, G 13-15.
  const auto chunk = cut_chunk(read, signal_rows_of(read), spec, 1);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->encoding_rows, 4u);
  EXPECT_EQ(chunk->encoding_width, 16u);
  std::vector<float> expected(4 * 16, 0.0f);
  // Row 0 (A) covers window samples t < 3, which are samples 7..9. Row 1 (C) covers t 3..12,
  // samples 10..19. Row 2 (G) covers the rest. There is one 1 per column.
  for (int t = 0; t < 16; ++t) expected[(t < 3 ? 0 : t < 13 ? 1 : 2) * 16 + t] = 1.0f;
  EXPECT_EQ(chunk->encoding, expected);

  // With one base of context each side, the own-base block is unchanged and the previous-base
  // block of the first base is empty (before the read).
  spec.seq_encoding = SignalKmer{1, 1};
  const auto wide = cut_chunk(read, signal_rows_of(read), spec, 1);
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->encoding_rows, 12u);
  // Rows 4..7 of the 12 are the own-base block, so they equal the plain encoding.
  EXPECT_EQ(std::vector<float>(wide->encoding.begin() + 4 * 16, wide->encoding.begin() + 8 * 16),
            expected);
  for (int t = 0; t < 3; ++t) {
    for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(wide->encoding[ch * 16 + t], 0.0f) << t;
  }

  // No inputs for the window (its first base lies past the end of the sequence) means no chunk.
  EXPECT_FALSE(cut_chunk(read_with({0, 10, 20, 30}, "", 30), signal_rows_of(read), spec, 2));
}

// A context of UINT64_MAX makes 2*context+1 or 4*(before+after+1) exceed uint64, so cut_chunk must
// throw length_error instead of allocating a wrapped size.
TEST(CutChunk, SizesThatCannotBeAllocatedAreRefusedNotWrapped) {
  const ProcessedRead read = read_with({0, 10, 20, 30}, "ACG", 30);
  ChunkSpec spec = spec_with(8, 4, 4);
  spec.seq_encoding = BaseOnehot{UINT64_MAX};
  EXPECT_THROW(cut_chunk(read, signal_rows_of(read), spec, 1), std::length_error);
  spec.seq_encoding = SignalKmer{UINT64_MAX, 1};
  EXPECT_THROW(cut_chunk(read, signal_rows_of(read), spec, 1), std::length_error);
}

}  // namespace
