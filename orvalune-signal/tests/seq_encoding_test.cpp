/*
 * Tests the encoding that spreads a base-code sequence over signal samples as one-hot rows, plus
 * the one-hot window over a sequence and the letter-to-code table. A sample-centric brute force
 * and hand-worked cases check the single-read encoder. The caller-buffer form is checked to
 * overwrite every element and to refuse a wrong-sized buffer without writing. The batch form is
 * checked against single-read calls on padded rectangular input, and its precondition errors are
 * checked to leave the output untouched.
 */
#include <orvalune/signal/seq_encoding.hpp>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using orvalune::signal::encode_signal_kmer;
using orvalune::signal::encode_signal_kmer_batch_into;
using orvalune::signal::encode_signal_kmer_into;
using orvalune::signal::SignalKmerBatch;

// Sample-centric reference: for every sample, find every base whose clamped span covers it and
// mark that base's neighbourhood. Independent of the run-writing kernel's loop structure.
std::vector<float> brute_force(const std::vector<std::int8_t>& codes,
                               const std::vector<std::int64_t>& map, std::int64_t len,
                               std::size_t before, std::size_t after) {
  // Base j's span is clamped into [0, len], and context position i reads codes[j + i], so codes[j
  // + before] is base j's own code. A negative code or an index past the codes marks nothing.
  // Overlapping spans both set their 1s. In the first worked case (codes {2, 0, 3}, map {0, 1, 3,
  // 4}), base 0 marks row 2 at sample 0, base 1 marks row 0 at samples 1–2, and base 2 marks row 3
  // at sample 3.
  const std::size_t positions = before + after + 1;
  std::vector<float> out(4 * positions * static_cast<std::size_t>(len), 0.0f);
  for (std::int64_t t = 0; t < len; ++t) {
    for (std::size_t j = 0; j + 1 < map.size(); ++j) {
      const std::int64_t s = std::min(std::max<std::int64_t>(map[j], 0), len);
      const std::int64_t e = std::min(std::max<std::int64_t>(map[j + 1], 0), len);
      if (!(s <= t && t < e)) continue;
      for (std::size_t i = 0; i < positions; ++i) {
        if (j + i >= codes.size() || codes[j + i] < 0) continue;
        out[(4 * i + static_cast<std::size_t>(codes[j + i])) * len + t] = 1.0f;
      }
    }
  }
  return out;
}

// Renders an encoding as one '0'/'1' string per channel row, for readable expectations.
std::vector<std::string> rows_of(const std::vector<float>& enc, std::size_t len) {
  // The len != 0 guard avoids dividing by zero, so a zero-length encoding yields no rows. Any
  // value other than exactly 0 or 1 renders as '?', so a stray fill value shows up in the
  // expectation.
  std::vector<std::string> rows;
  for (std::size_t r = 0; len != 0 && r < enc.size() / len; ++r) {
    std::string row;
    for (std::size_t t = 0; t < len; ++t) {
      const float v = enc[r * len + t];
      row += v == 1.0f ? '1' : v == 0.0f ? '0' : '?';
    }
    rows.push_back(row);
  }
  return rows;
}

// rows holds 4 × (before + after + 1) strings, one per channel in (position, code) order.
struct Case {
  const char* name;
  std::vector<std::int8_t> codes;
  std::vector<std::int64_t> map;
  std::uint64_t len, before, after;
  std::vector<std::string> rows;  // expected, one string per channel
};

// Rows come in groups of four per context position, one row per code. An empty span, such as [2,
// 2) or any entry equal to len, writes nothing, and a base whose code index falls past the
// sequence leaves its rows at 0. The size check holds even when no base marks anything.
TEST(SignalKmer, WorkedExamples) {
  const std::vector<Case> cases = {
      {"one base per sample span, no context",
       {2, 0, 3}, {0, 1, 3, 4}, 4, 0, 0,
       {"0110", "0000", "1000", "0001"}},
      {"previous, own and next base around C and G",
       {0, 1, 2, 3}, {0, 2, 5}, 5, 1, 1,
       {"11000", "00111", "00000", "00000",
        "00000", "11000", "00111", "00000",
        "00000", "00000", "11000", "00111"}},
      {"negative code skips only its own channels",
       {0, -1, 2, 3}, {0, 2, 5}, 5, 1, 1,
       {"11000", "00000", "00000", "00000",
        "00000", "00000", "00111", "00000",
        "00000", "00000", "11000", "00111"}},
      {"map entries clamped into the signal; empty spans write nothing",
       {1, 2, 3, 0}, {-4, 2, 2, 9}, 5, 0, 0,
       {"00000", "11000", "00000", "00111"}},
      {"entries equal to signal_len add bases that write nothing",
       {3, 0, 0, -1}, {0, 4, 4, 4}, 4, 0, 0,
       {"0000", "0000", "0000", "1111"}},
      {"sequence shorter than the map leaves the tail unmarked",
       {1}, {0, 2, 4}, 4, 0, 0,
       {"0000", "1100", "0000", "0000"}},
      {"single map entry gives zeros", {0, 1}, {0}, 3, 0, 0, {"000", "000", "000", "000"}},
      {"empty map gives zeros", {0}, {}, 2, 0, 0, {"00", "00", "00", "00"}},
      {"zero signal length gives no columns", {0, 1}, {0, 1}, 0, 1, 0, {}},
  };
  for (const Case& c : cases) {
    const auto enc = encode_signal_kmer(c.codes, c.map, c.len, c.before, c.after);
    EXPECT_EQ(enc.size(), 4 * (c.before + c.after + 1) * c.len) << c.name;
    EXPECT_EQ(rows_of(enc, c.len), c.rows) << c.name;
  }
}

// Codes range over -2..3, so gaps are common. Map values walk from -10..10 in steps of -3..8, so
// they leave the signal on both sides and sometimes go back. Exact equality is sound because only
// 0.0 and 1.0 are ever written.
TEST(SignalKmer, MatchesBruteForceOnRandomInputs) {
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 400; ++trial) {
    const std::int64_t len = std::uniform_int_distribution<std::int64_t>(0, 40)(rng);
    const std::size_t before = rng() % 4, after = rng() % 4;
    std::vector<std::int8_t> codes(rng() % 20);
    for (auto& c : codes) c = static_cast<std::int8_t>(std::uniform_int_distribution<int>(-2, 3)(rng));
    std::vector<std::int64_t> map(rng() % 16);
    std::int64_t pos = std::uniform_int_distribution<std::int64_t>(-10, 10)(rng);
    for (auto& m : map) {
      // Mostly ascending, with occasional steps back and entries outside the signal.
      pos += std::uniform_int_distribution<std::int64_t>(-3, 8)(rng);
      m = pos;
    }
    const auto enc = encode_signal_kmer(codes, map, static_cast<std::uint64_t>(len), before, after);
    ASSERT_EQ(enc, brute_force(codes, map, len, before, after)) << "trial " << trial;

    // The caller-buffer form overwrites whatever the buffer held.
    std::vector<float> buf(enc.size(), 7.5f);
    ASSERT_TRUE(encode_signal_kmer_into(codes, map, static_cast<std::uint64_t>(len), before,
                                        after, buf));
    ASSERT_EQ(buf, enc) << "trial " << trial;
  }
}

// The sizes 0, 11 and 13 sit around the correct 12, and every refusal must leave the 5.0 fill
// untouched. The overflow cases are chosen so that the product exceeds 64 bits. In the second, 4 ×
// 3 channels times 2^62 samples is 3 × 2^64, which is far beyond any buffer.
TEST(SignalKmer, CallerBufferOfWrongSizeIsRefused) {
  const std::vector<std::int8_t> codes = {0, 1, 2};
  const std::vector<std::int64_t> map = {0, 3};
  for (std::size_t size : {0u, 11u, 13u}) {  // 4 channels x 3 samples = 12
    std::vector<float> buf(size, 5.0f);
    const auto r = encode_signal_kmer_into(codes, map, 3, 0, 0, buf);
    ASSERT_FALSE(r) << size;
    EXPECT_EQ(r.error().message,
              "output buffer must be `channels * signal_len` for the encoding to be laid out "
              "row-major");
    EXPECT_EQ(buf, std::vector<float>(size, 5.0f)) << "refused call must not write";
  }
  // A context so large that channels * signal_len overflows can never match a buffer.
  std::vector<float> buf(16);
  EXPECT_FALSE(encode_signal_kmer_into(codes, map, 4, UINT64_MAX / 2, UINT64_MAX / 2, buf));
  EXPECT_FALSE(encode_signal_kmer_into(codes, map, 1ull << 62, 1, 1, buf));
}

// Builds a padded rectangular batch the way a data loader stores it: codes padded with -1, maps
// padded with signal_len, uniform row strides.
struct PaddedBatch {
  std::vector<std::int8_t> codes;
  std::vector<std::int64_t> maps;
  std::vector<std::uint64_t> code_off, map_off;
  SignalKmerBatch view() const { return {codes, code_off, maps, map_off}; }
};

// Offsets step by w1 and w2, giving uniform strides. Codes are padded with -1, which writes
// nothing, and maps are padded with len, which adds empty [len, len) spans. Each row must already
// fit its width, since resize would cut a longer row.
PaddedBatch pad(const std::vector<std::vector<std::int8_t>>& codes,
                const std::vector<std::vector<std::int64_t>>& maps, std::size_t w1,
                std::size_t w2, std::int64_t len) {
  PaddedBatch b;
  for (std::size_t r = 0; r <= codes.size(); ++r) {
    b.code_off.push_back(r * w1);
    b.map_off.push_back(r * w2);
  }
  for (std::size_t r = 0; r < codes.size(); ++r) {
    auto c = codes[r];
    c.resize(w1, -1);
    auto m = maps[r];
    m.resize(w2, len);
    b.codes.insert(b.codes.end(), c.begin(), c.end());
    b.maps.insert(b.maps.end(), m.begin(), m.end());
  }
  return b;
}

// Each real map starts at 0, steps by 0..3 capped at len, and ends at len. It has at most w2
// entries and its codes at most w1. Every 50th row from row 7 is all gaps and must come out all
// zero. Each row's piece is 4 × 6 × 50 = 1200 floats.
TEST(SignalKmerBatch, PaddedRowsEqualUnpaddedSingleRows) {
  // Many rows so that the pool really spreads them; each real map ends with signal_len.
  std::mt19937_64 rng(11);
  const std::int64_t len = 50;
  const std::size_t before = 2, after = 3, w1 = 40, w2 = 30;
  std::vector<std::vector<std::int8_t>> codes;
  std::vector<std::vector<std::int64_t>> maps;
  for (int r = 0; r < 300; ++r) {
    const std::size_t bases = 1 + rng() % (w2 - 1);
    std::vector<std::int64_t> m = {0};
    for (std::size_t j = 1; j < bases; ++j) m.push_back(std::min<std::int64_t>(len, m.back() + rng() % 4));
    m.push_back(len);
    std::vector<std::int8_t> c(std::min<std::size_t>(w1, bases + before + after));
    for (auto& x : c) x = static_cast<std::int8_t>(std::uniform_int_distribution<int>(-1, 3)(rng));
    if (r % 50 == 7) std::fill(c.begin(), c.end(), -1);  // all gaps: an all-zero piece
    codes.push_back(c);
    maps.push_back(m);
  }
  const PaddedBatch b = pad(codes, maps, w1, w2, len);
  const std::size_t piece = 4 * (before + after + 1) * len;
  std::vector<float> out(codes.size() * piece, -3.0f);  // garbage: the encoder zero-fills
  ASSERT_TRUE(encode_signal_kmer_batch_into(b.view(), len, before, after, out));
  for (std::size_t r = 0; r < codes.size(); ++r) {
    const auto single = encode_signal_kmer(codes[r], maps[r], len, before, after);
    const std::vector<float> got(out.begin() + r * piece, out.begin() + (r + 1) * piece);
    ASSERT_EQ(got, single) << "row " << r;
    if (r % 50 == 7) {
      ASSERT_EQ(got, std::vector<float>(piece, 0.0f)) << "row " << r;
    }
  }
}

// An empty batch and a batch whose offsets are just {0} both describe zero rows and succeed with
// an empty output.
TEST(SignalKmerBatch, NoRowsIsAnEmptyResult) {
  std::vector<float> out;
  EXPECT_TRUE(encode_signal_kmer_batch_into({}, 5, 1, 1, out));
  const std::vector<std::uint64_t> zero = {0};
  EXPECT_TRUE(encode_signal_kmer_batch_into({{}, zero, {}, zero}, 5, 1, 1, out));
}

TEST(SignalKmerBatch, BrokenPreconditionsAreRefusedBeforeAnyWrite) {
  const std::vector<std::int8_t> codes = {0, 1, 2, 3};
  const std::vector<std::int64_t> maps = {0, 2, 0, 2};
  const std::vector<std::uint64_t> two_rows = {0, 2, 4}, one_row = {0, 2};
  const std::vector<std::uint64_t> unordered = {0, 3, 2}, past_end = {0, 2, 5};
  struct Bad {
    SignalKmerBatch batch;
    std::uint64_t len;
    std::size_t out_size;
    std::string message;
  };
  const std::vector<Bad> cases = {
      {{codes, two_rows, maps, one_row}, 2, 16,
       "seq_ints_offsets and seq_to_signal_offsets must describe the same number of rows"},
      {{codes, two_rows, maps, two_rows}, 2, 15,
       "output buffer must be `rows * channels * signal_len` for the encoding to be laid out "
       "row-major"},
      {{codes, two_rows, maps, two_rows}, 0, 0, "chunk_size must not be zero"},
      {{codes, unordered, maps, two_rows}, 2, 16,
       "seq_ints_offsets must be ordered and within seq_ints: row 1 spans [3, 2) of 4 values"},
      {{codes, two_rows, maps, past_end}, 2, 16,
       "seq_to_signal_offsets must be ordered and within seq_to_signal: row 1 spans [2, 5) of 4 "
       "values"},
  };
  for (const Bad& c : cases) {
    std::vector<float> out(c.out_size, 9.0f);
    const auto r = encode_signal_kmer_batch_into(c.batch, c.len, 0, 0, out);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(out, std::vector<float>(c.out_size, 9.0f)) << c.message;
  }
}

// Rows are A, C, G, T, matched without regard to case, with U counted as T. Letters such as N or x
// and positions before or after the sequence leave a column blank. The start near INT64_MAX makes
// first + width exceed the int64 range, and width 0 yields no rows. In base_codes, lower and upper
// case map alike, u maps to 3, and N or a non-letter byte maps to -1.
TEST(BaseOnehot, WindowOverTheSequence) {
  using orvalune::signal::encode_base_onehot;
  struct OnehotCase {
    const char* sequence;
    std::int64_t first;
    std::size_t width;
    std::vector<std::string> rows;
  };
  const std::vector<OnehotCase> cases = {
      {"AcGtUuNx-", 0, 9, {"100000000", "010000000", "001000000", "000111000"}},
      {"ACGTA", -2, 5, {"00100", "00010", "00001", "00000"}},  // N, N, A, C, G
      {"ACGTA", 3, 4, {"0100", "0000", "0000", "1000"}},       // T, A, N, N
      {"ACG", -9, 2, {"00", "00", "00", "00"}},
      {"ACG", INT64_MAX - 1, 3, {"000", "000", "000", "000"}},
      {"ACG", 1, 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rows_of(encode_base_onehot(c.sequence, c.first, c.width), c.width), c.rows)
        << c.sequence << " from " << c.first;
  }
  EXPECT_EQ(orvalune::signal::base_codes("aCgTuN\xc3"),
            (std::vector<std::int8_t>{0, 1, 2, 3, 3, -1, -1}));
}

}  // namespace
