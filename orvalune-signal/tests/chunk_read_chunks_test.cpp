/*
 * Tests the chunk cutters that slice a prepared read into fixed-length windows for inference and
 * training, plus the UTF-8 helpers they use for sequence text. Each test builds a read with
 * read_with, its side rows with rows_of and a spec with spec_with, then checks the cut signal,
 * encodings, feature and dwell rows, sequences and signal offset maps against values traced by
 * hand. Read samples hold k + 1 and anything outside the read comes back as 0, so a copied sample
 * can always be told from padding. The last test compares the in-place cutters with the allocating
 * ones element by element, using NaN-filled buffers with one spare row.
 */
#include <orvalune/signal/chunk/read_chunks.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chunk_test_support.hpp"

namespace {

using namespace orvalune::signal;

// Reads come from test::read_with; a second signal row holds -(k + 1).
using test::read_with;

// Builds the side rows a chunk is cut from. The first signal row is the read's own signal, and the
// negated row is added only when more than one channel is asked for. One base row gives base k the
// value 100 + k, so a feature value shows which base it came from and 0 marks a base outside the
// read. The map holds each base's start plus a final end, so it has one entry more than there are
// bases; read_with({0, 10, 20, 30}, ...) gives three bases valued 100, 101 and 102.
ReadRows rows_of(const ProcessedRead& read, std::size_t signal_channels) {
  ReadRows rows;
  rows.signal_rows.push_back(read.signal);
  if (signal_channels > 1) {
    std::vector<float> neg(read.signal.size());
    std::transform(read.signal.begin(), read.signal.end(), neg.begin(), [](float x) { return -x; });
    rows.signal_rows.push_back(neg);
  }
  const std::size_t bases = read.seq_to_sig_map.size() - 1;
  std::vector<float> row(bases);
  std::iota(row.begin(), row.end(), 100.0f);
  rows.base_rows.push_back(row);
  return rows;
}

// A spec with only the raw signal channel and the given chunk length and left/right sample
// context; every other field keeps the ChunkSpec default.
ChunkSpec spec_with(std::uint64_t len, std::int64_t left, std::int64_t right) {
  ChunkSpec spec;
  spec.signal_channels = {SignalChannel::Signal};
  spec.signal_len = len;
  spec.signal_context_left = left;
  spec.signal_context_right = right;
  return spec;
}

// Expected contents for in-read samples first through last inclusive, each holding k + 1 as
// read_with fills them; where a window runs past the read, the tests write the zero padding out by
// hand.
std::vector<float> samples(std::int64_t first, std::int64_t last) {
  std::vector<float> v;
  for (std::int64_t k = first; k <= last; ++k) v.push_back(static_cast<float>(k + 1));
  return v;
}

// The positions −1, 3, 7 and both int64 extremes lie outside bases 0..2 and are dropped. The
// in-read positions 1, 0 and 1 each give a chunk in the order given, including the repeat.
TEST(InferenceChunks, OnePerMotifPositionInsideTheReadInListOrder) {
  const ProcessedRead read = read_with({0, 10, 20, 30}, "ACG", 30);
  const ReadRows rows = rows_of(read, 1);
  const std::vector<std::int64_t> positions = {-1, 1, 3, 0, 1, 7, INT64_MIN, INT64_MAX};
  // Left context 2 and length 4 cut the window [anchor − 2, anchor + 2). For position 1 the anchor
  // is sample 15, so the chunk holds samples 13..16, whose values are 14..17.
  ChunkSpec spec = spec_with(4, 2, 2);
  spec.seq_encoding = BaseOnehot{1};

  const auto plain = inference_chunks(read, rows, spec, positions, std::nullopt, "read-a");
  ASSERT_EQ(plain.size(), 3u);
  const std::int64_t expected_positions[] = {1, 0, 1};
  for (std::size_t n = 0; n < plain.size(); ++n) {
    const ChunkResult& c = plain[n];
    EXPECT_EQ(c.position, expected_positions[n]);
    EXPECT_EQ(c.read_id, "read-a");
    // Every base here is 10 samples long, so its anchor, the centre, is at 10 * position + 5.
    const std::int64_t anchor = c.position * 10 + 5;
    EXPECT_EQ(c.signal, samples(anchor - 2, anchor + 1));
    // The encoding is one flat buffer of encoding_rows × encoding_width values, here 4 × 3 = 12.
    EXPECT_EQ(c.encoding_rows, 4u);
    EXPECT_EQ(c.encoding_width, 3u);
    EXPECT_EQ(c.encoding.size(), 12u);
    EXPECT_FALSE(c.features.has_value()) << "no feature channel configured";
  }

  // One Dwell feature over bases −1..1 around the position gives a feature width of 3.
  spec.feature_channels = {FeatureChannel::Dwell};
  spec.feature_start = -1;
  spec.feature_end = 1;
  const auto with_features = inference_chunks(read, rows, spec, positions, std::nullopt, "r");
  ASSERT_EQ(with_features.size(), 3u);
  // Chunk 1 is position 0, so base −1 lies outside the read and reads 0, while bases 0 and 1 give
  // their base-row values 100 and 101.
  EXPECT_EQ(with_features[1].feature_channels, 1u);
  EXPECT_EQ(with_features[1].feature_width, 3u);
  ASSERT_TRUE(with_features[1].features.has_value());
  EXPECT_EQ(*with_features[1].features, (std::vector<float>{0, 100, 101}));  // base 0

  // A read without a whole base yields nothing, whatever the positions.
  EXPECT_TRUE(inference_chunks(read_with({0}, "A", 30), rows, spec, positions, std::nullopt, "r")
                  .empty());
}

// Here a BaseContext picks the window by whole bases on each side of the position. The chunk
// length still crops the window, and the focus is the anchor's offset inside the chunk.
TEST(ReadChunks, ContextInBasesCoversExactlyThoseBases) {
  // Bases of 10 samples; the anchor (centre) of base 2 is sample 25.
  const ProcessedRead read = read_with({0, 10, 20, 30, 40}, "ACGTA", 40);
  struct Case {
    const char* name;
    std::int64_t base, left_bases, right_bases;
    std::uint64_t len;
    std::vector<float> signal;
    std::int64_t focus;
  };
  // Base 2 spans samples 20..29. One base each side covers bases 1..3, samples 10..39, with focus
  // 25 − 10 = 15. Cropping those 30 samples to 20 drops 5 from each end, giving 15..34 and focus
  // 10. Five bases each side clamp to bases 0..4. Left context −1 starts at base 3 (sample 30),
  // which leaves the anchor 5 samples before the chunk.
  const std::vector<Case> cases = {
      {"one base each side", 2, 1, 1, 30, samples(10, 39), 15},
      {"cropped around the middle", 2, 1, 1, 20, samples(15, 34), 10},
      {"clamped to the read", 2, 5, 5, 40, samples(0, 39), 25},
      {"first base", 0, 2, 0, 10, samples(0, 9), 5},
      {"negative left context starts past the anchor", 2, -1, 1, 10, samples(30, 39), -5},
  };
  for (const Case& c : cases) {
    PipelineConfig config;
    config.training_spec = spec_with(c.len, 999, 999);  // ignored with context in bases
    config.inference_spec = config.training_spec;
    const ReadRows rows = rows_of(read, 1);
    const std::vector<std::int64_t> positions = {c.base};
    const BaseContext ctx{c.left_bases, c.right_bases};

    // The same base context must give the same window from both cutters.
    const auto inf = inference_chunks(read, rows, config.inference_spec, positions, ctx, "r");
    ASSERT_EQ(inf.size(), 1u) << c.name;
    EXPECT_EQ(inf[0].signal, c.signal) << c.name;

    const auto tr = training_chunks(read, rows, config, positions, ctx, "r");
    ASSERT_EQ(tr.size(), 1u) << c.name;
    EXPECT_EQ(tr[0].signal, c.signal) << c.name;
    EXPECT_EQ(tr[0].focus_signal_pos, c.focus) << c.name;
    // Where the anchor lies inside the chunk, the focus position points at it.
    const std::int64_t anchor = c.base * 10 + 5;
    // The negative-left case has focus −5, which lies outside the chunk, so only foci inside the
    // chunk are checked against the read.
    if (c.focus >= 0 && c.focus < static_cast<std::int64_t>(c.len)) {
      EXPECT_EQ(tr[0].signal[c.focus], read.signal[anchor]) << c.name;
    }
  }
}

TEST(TrainingChunks, FieldsOfOneChunk) {
  // Irregular dwells: 3, 2, 6, 9, 4.
  const ProcessedRead read = read_with({0, 3, 5, 11, 20, 24}, "ACGTA", 24);
  PipelineConfig config;
  config.training_spec = spec_with(6, 3, 3);
  config.training_spec.signal_channels = {SignalChannel::Signal, SignalChannel::Residual};
  config.training_spec.feature_channels = {FeatureChannel::Dwell};
  config.training_spec.feature_start = -1;
  config.training_spec.feature_end = 1;
  // The training focus follows config.signal_context_left; here it equals the spec's left context,
  // so the focus is 3.
  config.signal_context_left = 3;
  // kmer_context 2 gives the sequence two bases on each side, padded with N outside the read.
  // signal_kmer_context {1, 0} adds one base before the bases the window touches.
  config.kmer_context = 2;
  config.signal_kmer_context = {1, 0};
  const ReadRows rows = rows_of(read, 2);
  // Position 5 is past the last base (4), so only two chunks come out.
  const std::vector<std::int64_t> positions = {0, 2, 5};

  const auto chunks = training_chunks(read, rows, config, positions, std::nullopt, "read-t");
  ASSERT_EQ(chunks.size(), 2u);

  const TrainingChunkResult& first = chunks[0];  // base 0, anchor 1, window [-2, 4)
  EXPECT_EQ(first.base_idx, 0);
  EXPECT_EQ(first.read_id, "read-t");
  // The window [−2, 4) starts two samples before the read; those two are padded with 0, then
  // samples 0..3 give 1..4.
  EXPECT_EQ(first.signal, (std::vector<float>{0, 0, 1, 2, 3, 4}));
  EXPECT_EQ(first.signal_residual, (std::vector<float>{0, 0, -1, -2, -3, -4}));
  // Dwell covers bases −1..1: 0 for the base outside the read, then base 0's 3 samples and base
  // 1's 2. The feature row instead takes the base-row values.
  EXPECT_EQ(first.dwell, (std::vector<float>{0, 3, 2}));
  EXPECT_EQ(first.features, (std::vector<float>{0, 100, 101}));
  EXPECT_EQ(first.feature_channel_count, 1u);
  // Two bases on either side of base 0: two N pads, then A, C and G.
  EXPECT_EQ(first.sequence, "NNACG");
  EXPECT_EQ(first.focus_signal_pos, 3);
  // Window [-2, 4) touches bases 0 and 1 (starts 2 and 5 in the window); the first offset is
  // snapped to the chunk start and the last to its end.
  EXPECT_EQ(first.seq_to_sig_map, (std::vector<std::int64_t>{0, 5, 6}));
  // The touched bases 0 and 1 plus the one base before them, which lies outside the read and shows
  // as N.
  EXPECT_EQ(first.sequence_with_kmer_context, "NAC");

  const TrainingChunkResult& mid = chunks[1];  // base 2, anchor 8, window [5, 11)
  EXPECT_EQ(mid.signal, samples(5, 10));
  // Bases 1..3 have dwells 2, 6 and 9.
  EXPECT_EQ(mid.dwell, (std::vector<float>{2, 6, 9}));
  // kmer_context 2 around base 2 spans all five bases, so no padding is needed.
  EXPECT_EQ(mid.sequence, "ACGTA");
  // Only base 2 is touched, so its start snaps to 0 and the end snaps to 6.
  EXPECT_EQ(mid.seq_to_sig_map, (std::vector<std::int64_t>{0, 6}));
  // Base 2 plus the one base before it, base 1.
  EXPECT_EQ(mid.sequence_with_kmer_context, "CG");

  // The configured left context is the focus even when the window is cropped; a single signal
  // channel leaves the residual empty; bytes above 127 become two-byte characters, and a context
  // subsequence that is not UTF-8 is dropped while its offsets stay.
  config.training_spec = spec_with(4, 4, 4);
  config.signal_context_left = 4;
  config.kmer_context = 0;
  config.signal_kmer_context = {0, 0};
  // Base 1 spans [3, 5), so its anchor is 4; the middle byte on its own is not valid UTF-8.
  const ProcessedRead latin = read_with({0, 3, 5, 11}, "A\xE9G", 11);
  const auto cropped = training_chunks(latin, rows_of(latin, 1), config, std::vector<std::int64_t>{1},
                                       std::nullopt, "r");
  ASSERT_EQ(cropped.size(), 1u);
  // Left context 4 around anchor 4 opens the window at sample 0, and cropping moves the chunk
  // start to 2. The focus still stays at the configured 4, not at the anchor's offset 2.
  EXPECT_EQ(cropped[0].focus_signal_pos, 4);
  EXPECT_EQ(cropped[0].signal, samples(2, 5));  // window [0, 8) cropped to [2, 6)
  EXPECT_TRUE(cropped[0].signal_residual.empty());
  EXPECT_EQ(cropped[0].sequence, "\xC3\xA9");
  // Within [2, 6), base 0's start snaps to 0, base 1 (start 3) gives 1, base 2 (start 5) gives 3,
  // and the end snaps to 4.
  EXPECT_EQ(cropped[0].seq_to_sig_map, (std::vector<std::int64_t>{0, 1, 3, 4}));
  EXPECT_EQ(cropped[0].sequence_with_kmer_context, "");
  // Only base 1's dwell, 5 − 3 = 2.
  EXPECT_EQ(cropped[0].dwell, (std::vector<float>{2}));
}

// Training chunks that carry their encoding are the plain training chunks plus the encoding that
// inference gives the same chunk; a window that touches no base (negative left context, so the
// window ends before it starts) keeps its training chunk with a zero k-mer encoding.
TEST(TrainingChunks, WithEncodingAreThePlainOnesPlusTheInferenceEncoding) {
  // The bases are the same as in FieldsOfOneChunk. The positions are distinct and all inside the
  // read, so each training chunk matches at most one inference chunk by position.
  const ProcessedRead read = read_with({0, 3, 5, 11, 20, 24}, "ACGTA", 24);
  const ReadRows rows = rows_of(read, 2);
  const std::vector<std::int64_t> positions = {0, 4, 2};
  const struct {
    SeqEncoding encoding;
    std::int64_t left;
  } cases[] = {{SignalKmer{1, 0}, -10}, {BaseOnehot{1}, -10}, {SignalKmer{1, 0}, 3}, {BaseOnehot{1}, 3}};
  for (const auto& [encoding, left] : cases) {
    // The variant index labels failures; index 2 is the SignalKmer alternative, which picks out
    // the empty-window k-mer case below.
    SCOPED_TRACE(testing::Message() << "encoding " << encoding.index() << ", left " << left);
    PipelineConfig config;
    config.training_spec = spec_with(6, left, 2);
    config.training_spec.signal_channels = {SignalChannel::Signal, SignalChannel::Residual};
    config.training_spec.feature_channels = {FeatureChannel::Dwell};
    config.training_spec.feature_start = -1;
    config.training_spec.feature_end = 1;
    // The inference spec copies the training spec and differs only in its sequence encoding.
    config.inference_spec = config.training_spec;
    config.inference_spec.seq_encoding = encoding;
    config.signal_kmer_context = {1, 0};
    config.kmer_context = 1;

    const auto plain = training_chunks(read, rows, config, positions, std::nullopt, "r");
    // The trailing true asks for the inference encoding to be attached; every other field must
    // equal the plain call's.
    const auto with = training_chunks(read, rows, config, positions, std::nullopt, "r", true);
    const auto inference =
        inference_chunks(read, rows, config.inference_spec, positions, std::nullopt, "r");
    ASSERT_EQ(plain.size(), 3u);
    ASSERT_EQ(with.size(), 3u);
    // With the negative left context every window ends before it starts: base 0's [11, 3) touches
    // no base, and the k-mer windows that do are a single snapped offset, so they encode nothing.
    const bool empty_windows = encoding.index() == 2 && left < 0;
    ASSERT_EQ(inference.size(), empty_windows ? 2u : 3u);
    for (std::size_t n = 0; n < plain.size(); ++n) {
      const TrainingChunkResult &a = plain[n], &b = with[n];
      EXPECT_TRUE(a.encoding.empty());
      EXPECT_EQ(b.signal, a.signal);
      EXPECT_EQ(b.signal_residual, a.signal_residual);
      EXPECT_EQ(b.features, a.features);
      EXPECT_EQ(b.dwell, a.dwell);
      EXPECT_EQ(b.seq_to_sig_map, a.seq_to_sig_map);
      EXPECT_EQ(b.sequence_with_kmer_context, a.sequence_with_kmer_context);
      EXPECT_EQ(b.sequence, a.sequence);
      EXPECT_EQ(b.focus_signal_pos, a.focus_signal_pos);
      EXPECT_EQ(b.base_idx, a.base_idx);
      const ChunkResult* same = nullptr;
      // Keeps the last inference chunk whose position equals the base index; with distinct
      // positions there is at most one.
      for (const ChunkResult& c : inference) same = c.position == b.base_idx ? &c : same;
      // Only base 0's chunk is missing from inference, and its training copy still carries an
      // all-zero encoding of 8 × 6 = 48 values.
      if (same == nullptr) {
        EXPECT_EQ(b.base_idx, 0);
        EXPECT_EQ(b.encoding_rows, 8u);
        EXPECT_EQ(b.encoding_width, 6u);
        EXPECT_EQ(b.encoding, std::vector<float>(48, 0.0f));
      } else {
        EXPECT_EQ(b.encoding_rows, same->encoding_rows);
        EXPECT_EQ(b.encoding_width, same->encoding_width);
        EXPECT_EQ(b.encoding, same->encoding);
        // The encoding holds a nonzero value exactly when the windows are not empty; the k-mer
        // chunks kept with negative left context encode only zeros.
        EXPECT_EQ(std::any_of(b.encoding.begin(), b.encoding.end(), [](float x) { return x != 0; }),
                  !empty_windows);
      }
    }
  }
}

TEST(Utf8, ValidationAndLatin1Widening) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"ACGTN", true},
      {"\xC3\xA9", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\xE9", false},                 // Latin-1 byte alone
      {"\x80", false},                 // stray continuation
      {"\xC0\x80", false},             // overlong NUL
      {"\xE0\x80\x80", false},         // overlong
      {"\xED\xA0\x80", false},         // surrogate
      {"\xF4\x90\x80\x80", false},     // past U+10FFFF
      {"\xE2\x82", false},             // truncated
      {"A\xC3", false},                // truncated at the end
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
  // Widening treats each byte as a code point below 256. Bytes under 0x80 stay as they are and
  // higher bytes become two bytes, so 0x80 becomes C2 80 and 0xFF becomes C3 BF.
  EXPECT_EQ(bytes_to_utf8("N\x7F\x80\xFF"), "N\x7F\xC2\x80\xC3\xBF");
  // Every widened string is valid.
  std::string all;
  // All 256 byte values, so each high byte's two-byte form is checked.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_TRUE(is_valid_utf8(bytes_to_utf8(all)));
}

}  // namespace

// The in-place cutters give the allocating ones' chunks bit for bit, write every element of each
// row they use (the rows start as NaN, as uninitialised memory may), and touch no row past the
// chunks they report. The cases cover both encodings, a dropped k-mer chunk, cropping, two signal
// channels, features partly outside the read, context in bases and positions outside the read.
TEST(ChunksInto, SameChunksAsTheAllocatingCuttersInEveryElementOfTheirRows) {
  // The third base is a single non-ASCII byte, so the fixed sequence buffer receives a raw byte
  // that the allocating results hold in widened form.
  const ProcessedRead read = read_with({0, 3, 5, 11, 20, 24}, "AC\xE9TA", 24);
  // −1 and 9 fall outside the five bases and are dropped, and the repeated 2 gives two chunks.
  const std::vector<std::int64_t> positions = {4, -1, 0, 2, 9, 2, 1};
  // Each case pairs an inference encoding with sample context, chunk length, signal channel count
  // and an optional base context. Left −10 with SignalKmer reproduces the dropped-chunk case of
  // the previous test.
  const struct {
    const char* name;
    SeqEncoding encoding;
    std::int64_t left, right;
    std::uint64_t len;
    std::size_t channels;
    std::optional<BaseContext> ctx;
  } cases[] = {
      {"one-hot", BaseOnehot{2}, 3, 3, 6, 1, std::nullopt},
      {"k-mer, cropped, two channels", SignalKmer{1, 2}, 8, 8, 5, 2, std::nullopt},
      {"k-mer windows without bases", SignalKmer{1, 0}, -10, 2, 6, 1, std::nullopt},
      {"context in bases", BaseOnehot{0}, 0, 0, 12, 2, BaseContext{1, 2}},
      {"no encoding", NoEncoding{}, 2, 2, 4, 1, std::nullopt},
  };
  // The NaN fill must be overwritten: any element left unwritten fails the row comparisons, since
  // NaN never compares equal.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineConfig config;
    config.training_spec = spec_with(c.len, c.left, c.right);
    // Adds the residual channel so that each signal row holds two channels.
    if (c.channels == 2) config.training_spec.signal_channels.push_back(SignalChannel::Residual);
    config.training_spec.feature_channels = {FeatureChannel::Dwell};
    config.training_spec.feature_start = -2;
    config.training_spec.feature_end = 1;
    config.inference_spec = config.training_spec;
    config.inference_spec.seq_encoding = c.encoding;
    config.signal_context_left = c.left;
    config.signal_kmer_context = {1, 1};
    config.kmer_context = 1;
    const ReadRows rows = rows_of(read, c.channels);
    // chunk_shape gives the fixed per-chunk size of each flat buffer, so row i starts at i times
    // that size.
    const ChunkShape shape = chunk_shape(config.inference_spec);
    const std::size_t room = positions.size() + 1;  // one spare row, which must stay untouched
    std::vector<float> signal(room * shape.signal, nan), encoding(room * shape.encoding, nan);
    std::vector<float> features(room * shape.features, nan), dwell(room * shape.feature_width, nan);
    // The sentinel −7 marks position and focus slots that have not been written, and 0xFF does the
    // same for sequence bytes.
    std::vector<std::int64_t> position(room, -7), focus(room, -7);
    // Three sequence bytes per chunk: the position's base plus one base on each side for
    // kmer_context 1.
    std::vector<std::uint8_t> sequence(room * 3, 0xFF);
    // Copies row i out of a flat buffer of rows of the given size.
    const auto row = [](const std::vector<float>& v, std::size_t size, std::size_t i) {
      return std::vector<float>(v.begin() + i * size, v.begin() + (i + 1) * size);
    };

    const auto inference = inference_chunks(read, rows, config.inference_spec, positions, c.ctx, "r");
    // The in-place cutter writes chunk i into row i of each buffer and returns how many chunks it
    // wrote.
    const std::size_t n = inference_chunks_into(read, rows, config.inference_spec, positions, c.ctx,
                                                {signal.data(), encoding.data(), features.data(), position.data()});
    ASSERT_EQ(n, inference.size());
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(row(signal, shape.signal, i), inference[i].signal) << i;
      EXPECT_EQ(row(encoding, shape.encoding, i), inference[i].encoding) << i;
      EXPECT_EQ(row(features, shape.features, i), *inference[i].features) << i;
      EXPECT_EQ(position[i], inference[i].position) << i;
    }
    // The row after the last reported chunk must still hold its sentinels.
    EXPECT_TRUE(std::isnan(signal[n * shape.signal]) && position[n] == -7);

    // Maps and k-mer text vary in length from chunk to chunk, so they are appended to growable
    // vectors with one length entry per chunk instead of going into fixed rows.
    std::vector<std::int64_t> map, map_lengths, text_lengths;
    std::string text;
    // The training cutter reuses the same buffers, so its rows must overwrite whatever the
    // inference pass left there.
    const auto training = training_chunks(read, rows, config, positions, c.ctx, "r", true);
    const std::size_t t = training_chunks_into(
        read, rows, config, positions, c.ctx,
        {signal.data(), encoding.data(), features.data(), dwell.data(), position.data(), focus.data(),
         sequence.data(), &map, &map_lengths, &text, &text_lengths});
    ASSERT_EQ(t, training.size());
    ASSERT_EQ(map_lengths.size(), t);
    ASSERT_EQ(text_lengths.size(), t);
    std::size_t m = 0, k = 0;
    for (std::size_t i = 0; i < t; ++i) {
      const TrainingChunkResult& want = training[i];
      // In the flat signal buffer the residual follows the signal within the same chunk row, so
      // the expected row joins the two.
      std::vector<float> both = want.signal;
      both.insert(both.end(), want.signal_residual.begin(), want.signal_residual.end());
      EXPECT_EQ(row(signal, shape.signal, i), both) << i;
      EXPECT_EQ(row(encoding, shape.encoding, i), want.encoding) << i;
      EXPECT_EQ(row(features, shape.features, i), want.features) << i;
      EXPECT_EQ(row(dwell, shape.feature_width, i), want.dwell) << i;
      EXPECT_EQ(position[i], want.base_idx) << i;
      EXPECT_EQ(focus[i], want.focus_signal_pos) << i;
      // The fixed buffer holds raw bytes; widening them must give the result's UTF-8 sequence.
      EXPECT_EQ(bytes_to_utf8(std::string(sequence.begin() + 3 * i, sequence.begin() + 3 * i + 3)), want.sequence) << i;
      EXPECT_EQ(std::vector<std::int64_t>(map.begin() + m, map.begin() + m + map_lengths[i]), want.seq_to_sig_map) << i;
      EXPECT_EQ(text.substr(k, text_lengths[i]), want.sequence_with_kmer_context) << i;
      // m and k are running offsets into the concatenated map and text.
      m += map_lengths[i];
      k += text_lengths[i];
    }
    // The per-chunk lengths must account for everything appended, with nothing extra.
    EXPECT_EQ(m, map.size());
    EXPECT_EQ(k, text.size());
    // Only the first element of each fixed buffer's spare row is checked.
    EXPECT_TRUE(std::isnan(dwell[t * shape.feature_width]) && focus[t] == -7 && sequence[3 * t] == 0xFF);
  }
}
