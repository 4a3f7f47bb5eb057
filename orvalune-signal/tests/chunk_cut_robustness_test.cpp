// Randomized inputs of every awkward kind (maps that go backwards or leave the signal, sequences
// shorter or longer than the map, rows of the wrong length, negative and extreme contexts, motif
// positions outside the read, zero-length chunks) driven through chunk cutting. Every result is
// checked against a sample-by-sample reference, and the whole run must stay clean under the
// address and undefined-behaviour sanitizers.

#include <orvalune/signal/chunk/cut.hpp>
#include <orvalune/signal/chunk/read_chunks.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace orvalune::signal;
using i128 = __int128;

// Every reference computation below widens to i128, so sums such as anchor - left or map[i] +
// map[i+1] stay exact at these limits.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Seeded random source, so a failing trial replays exactly. range is inclusive at both ends, as
// uniform_int_distribution is.
struct Gen {
  std::mt19937_64 rng;
  explicit Gen(std::uint64_t seed) : rng(seed) {}

  std::int64_t range(std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
  }
  // range(0, 99) has 100 equally likely values, so this is true with probability percent/100.
  bool chance(int percent) { return range(0, 99) < percent; }
  // Mostly small values, sometimes the extremes of the type.
  std::int64_t context() {
    // Two of the ten branches land within 3 of kMin or kMax, so about one context in five is
    // extreme.
    switch (range(0, 9)) {
      case 0: return kMin + range(0, 3);
      case 1: return kMax - range(0, 3);
      default: return range(-30, 60);
    }
  }
};

// sorted records whether the map is non-decreasing. Only then is the linear-counting reference
// valid.
struct Fixture {
  ProcessedRead read;
  ReadRows rows;
  ChunkSpec spec;
  bool sorted = true;
};

// Sample k holds k + 1, so any nonzero value names its index and 0 can only be padding.
Fixture random_fixture(Gen& g) {
  Fixture f;
  const auto samples = static_cast<std::size_t>(g.range(0, 60));
  for (std::size_t k = 0; k < samples; ++k) f.read.signal.push_back(static_cast<float>(k + 1));

  // The map has 0..11 entries starting from -15..10. Each entry has a 5% chance of being
  // near-extreme without moving pos. Otherwise pos steps back by 1..12 (15%) or forward by 0..12,
  // so maps can go backwards, repeat, or leave the signal.
  const auto entries = static_cast<std::size_t>(g.range(0, 12));
  std::int64_t pos = g.range(-15, 10);
  for (std::size_t k = 0; k < entries; ++k) {
    if (g.chance(5)) {
      f.read.seq_to_sig_map.push_back(g.chance(50) ? kMin + g.range(0, 5) : kMax - g.range(0, 5));
      continue;
    }
    pos += g.chance(15) ? g.range(-12, -1) : g.range(0, 12);
    f.read.seq_to_sig_map.push_back(pos);
  }
  // Equal neighbours, which are zero-length bases, still count as sorted.
  f.sorted = std::is_sorted(f.read.seq_to_sig_map.begin(), f.read.seq_to_sig_map.end());

  static const char letters[] = "ACGTUacgtuNn-\xE9\x80";
  const auto seq_len = static_cast<std::size_t>(g.range(0, 16));
  // The sequence length (0..15) is drawn independently of the map, so it can be shorter or longer
  // than the map's bases. Indices 0..14 cover every character of the literal except its
  // terminator.
  for (std::size_t k = 0; k < seq_len; ++k) f.read.sequence.push_back(letters[g.range(0, 14)]);

  // Each base spans two consecutive map entries. An empty map gives 0 bases instead of wrapping.
  const std::size_t bases = entries == 0 ? 0 : entries - 1;
  // Returns n in two of five cases. Otherwise it returns 0, n-1 (0 when n is 0), or n+3, so rows
  // are often the wrong length.
  const auto length_near = [&](std::size_t n) -> std::size_t {
    switch (g.range(0, 4)) {
      case 0: return 0;
      case 1: return n > 0 ? n - 1 : 0;
      case 2: return n + 3;
      default: return n;
    }
  };
  // Zero to three rows. Every element of each row is overwritten with 1000*c + k, so a value names
  // its row and index: c = 2, k = 5 gives 2005. The first row pushed gets the largest c.
  for (std::int64_t c = g.range(0, 3); c > 0; --c) {
    f.rows.signal_rows.emplace_back(length_near(samples), -7.0f);
    auto& row = f.rows.signal_rows.back();
    for (std::size_t k = 0; k < row.size(); ++k) row[k] = static_cast<float>(1000 * c + k);
  }
  for (std::int64_t c = g.range(0, 3); c > 0; --c) {
    f.rows.base_rows.emplace_back(length_near(bases));
    auto& row = f.rows.base_rows.back();
    for (std::size_t k = 0; k < row.size(); ++k) row[k] = static_cast<float>(100 * c + k);
  }

  ChunkSpec& s = f.spec;
  s.signal_len = static_cast<std::uint64_t>(g.range(0, 40));
  s.signal_context_left = g.context();
  s.signal_context_right = g.context();
  s.base_justify = static_cast<BaseJustify>(g.range(0, 2));
  s.signal_channels.assign(static_cast<std::size_t>(g.range(0, 3)), SignalChannel::Signal);
  s.feature_channels.assign(static_cast<std::size_t>(g.range(0, 3)), FeatureChannel::Dwell);
  // Either a small window that may be empty (start > end), or one near kMin or kMax whose width
  // end - start + 1 stays within 1..5 without overflowing.
  switch (g.range(0, 2)) {
    case 0: s.feature_start = g.range(-6, 6), s.feature_end = g.range(-6, 6); break;
    case 1: s.feature_start = kMin + g.range(0, 3), s.feature_end = s.feature_start + g.range(0, 4); break;
    default: s.feature_end = kMax - g.range(0, 3), s.feature_start = s.feature_end - g.range(0, 4); break;
  }
  switch (g.range(0, 2)) {
    case 0: s.seq_encoding = NoEncoding{}; break;
    case 1: s.seq_encoding = BaseOnehot{static_cast<std::uint64_t>(g.range(0, 3))}; break;
    default:
      s.seq_encoding = SignalKmer{static_cast<std::uint64_t>(g.range(0, 3)),
                                  static_cast<std::uint64_t>(g.range(0, 3))};
  }
  return f;
}

// The caller must ensure i + 1 < map.size(). Centre justification averages in i128 and truncates
// toward zero: {10, 21} gives 15, and {-3, 0} gives -1.
i128 anchor_of(const std::vector<std::int64_t>& map, std::size_t i, BaseJustify j) {
  if (j == BaseJustify::Start) return map[i];
  if (j == BaseJustify::End) return map[i + 1];
  return (static_cast<i128>(map[i]) + map[i + 1]) / 2;
}

// Sample k of channel c, straight from the window rules.
float expected_sample(const std::vector<float>& row, i128 a, std::int64_t left, std::int64_t right,
                      std::uint64_t len, std::size_t k) {
  // The window is [a-left, a+right), and a negative width counts as 0. If len covers the width,
  // the chunk is laid from ws: samples off the signal or at or past we read 0, so a narrow window
  // is left-aligned and zero-padded. Otherwise a centred crop starts at ws + (width-len)/2,
  // clamped to 0. For example, a=15, left=right=4, len=6 gives start 11+1 = 12.
  const i128 ws = a - left, we = a + right;
  const i128 width = std::max<i128>(static_cast<i128>(left) + right, 0);
  const i128 n = static_cast<i128>(row.size());
  if (static_cast<i128>(len) >= width) {
    const i128 at = ws + static_cast<i128>(k);
    return (at >= 0 && at < n && at < we) ? row[static_cast<std::size_t>(at)] : 0.0f;
  }
  const i128 start = std::max<i128>(ws + (width - static_cast<i128>(len)) / 2, 0);
  const i128 at = start + static_cast<i128>(k);
  return at < n ? row[static_cast<std::size_t>(at)] : 0.0f;
}

// signal_kmer_inputs by linear counting, valid for ascending maps.
std::optional<SignalKmerInputs> linear_inputs(const ProcessedRead& read, i128 ws, i128 we,
                                              std::uint64_t len, std::uint64_t before,
                                              std::uint64_t after) {
  // The window start is clamped to 0 and the end to the signal length. On an ascending map, le-1
  // is the last base starting at or before s, and lt bounds the last boundary before h. i1 is also
  // capped by the map size and the sequence length, so it returns nothing when the map has no
  // whole base or i1 < i0.
  const auto& map = read.seq_to_sig_map;
  if (map.size() < 2) return std::nullopt;
  const i128 s = std::max<i128>(ws, 0);
  const i128 h = std::min<i128>(static_cast<i128>(read.signal.size()), we);
  std::size_t le = 0, lt = 0;
  for (const std::int64_t m : map) le += m <= s, lt += m < h;
  const std::size_t i0 = le == 0 ? 0 : le - 1;
  const std::size_t i1 = std::min({map.size() - 1, lt, read.sequence.size()});
  if (i1 < i0) return std::nullopt;
  SignalKmerInputs in;
  for (std::size_t j = i0; j <= i1; ++j) {
    in.offsets.push_back(static_cast<std::int64_t>(
        std::clamp<i128>(map[j] - ws, kMin, kMax)));
  }
  // The outer offsets are forced to 0 and len, so bases reaching past the chunk are clipped to it.
  // A single boundary becomes {len}.
  in.offsets.front() = 0;
  in.offsets.back() = static_cast<std::int64_t>(len);
  // Covers bases i0..i1-1, widened by before and after. Positions outside the sequence read 'N'.
  for (i128 p = static_cast<i128>(i0) - before; p < static_cast<i128>(i1) + after; ++p) {
    in.subsequence.push_back(p >= 0 && p < static_cast<i128>(read.sequence.size())
                                 ? read.sequence[static_cast<std::size_t>(p)]
                                 : 'N');
  }
  return in;
}

TEST(ChunkCutRobustness, RandomInputsMatchTheWindowRulesAndStayInBounds) {
  Gen g(2024);
  int cut = 0, absent_kmer = 0;
  // The fixed seed makes all 4000 trials identical on every run.
  for (int trial = 0; trial < 4000; ++trial) {
    const Fixture f = random_fixture(g);
    const auto& map = f.read.seq_to_sig_map;
    const std::size_t bases = map.empty() ? 0 : map.size() - 1;
    const std::uint64_t len = f.spec.signal_len;
    const std::size_t channels = f.spec.signal_channels.size();
    const std::size_t features = f.spec.feature_channels.size();
    // Feature window width is floored at 0. The fixture's extreme bounds keep the i128 difference
    // small.
    const i128 e = std::max<i128>(static_cast<i128>(f.spec.feature_end) - f.spec.feature_start + 1, 0);
    // Draws up to one past the last valid index, so base == bases and, with an empty map, base 1
    // are tried. Both must give no chunk.
    const std::uint64_t base = static_cast<std::uint64_t>(g.range(0, static_cast<std::int64_t>(bases) + 1));
    SCOPED_TRACE(::testing::Message() << "trial " << trial << " base " << base);

    const auto chunk = cut_chunk(f.read, f.rows, f.spec, base);
    if (base >= bases) {
      ASSERT_FALSE(chunk);
      continue;
    }
    // Reached only when base < bases, so map[base + 1] exists. The average of two int64 values
    // fits back into int64.
    const i128 a = anchor_of(map, base, f.spec.base_justify);
    const ChunkWindow win = chunk_window(static_cast<std::int64_t>(a), f.spec.signal_context_left,
                                         f.spec.signal_context_right, len);

    // Signal k-mer inputs: always in bounds; equal to linear counting on ascending maps.
    if (const auto* kmer = std::get_if<SignalKmer>(&f.spec.seq_encoding)) {
      const auto in = signal_kmer_inputs(f.read, win.taken_start(), win.taken_end(len), len,
                                         kmer->before, kmer->after);
      // Linear counting assumes ascending order, so unsorted maps are only checked for staying in
      // bounds.
      if (f.sorted) {
        const auto ref = linear_inputs(f.read, win.taken_start(), win.taken_end(len), len,
                                       kmer->before, kmer->after);
        ASSERT_EQ(in.has_value(), ref.has_value());
        if (in) {
          ASSERT_EQ(in->offsets, ref->offsets);
          ASSERT_EQ(in->subsequence, ref->subsequence);
        }
      }
      // Missing k-mer inputs must drop the chunk entirely. The count confirms that this path is
      // exercised.
      if (!in) {
        ASSERT_FALSE(chunk);
        ++absent_kmer;
        continue;
      }
      ASSERT_TRUE(chunk);
      // Four rows per base slot, for the before, own and after positions.
      ASSERT_EQ(chunk->encoding_rows, 4 * (kmer->before + kmer->after + 1));
      ASSERT_EQ(chunk->encoding_width, len);
    }
    ASSERT_TRUE(chunk);
    ++cut;
    ASSERT_EQ(chunk->anchor_sample, static_cast<std::int64_t>(a));
    ASSERT_EQ(chunk->encoding.size(), chunk->encoding_rows * chunk->encoding_width);
    if (const auto* onehot = std::get_if<BaseOnehot>(&f.spec.seq_encoding)) {
      ASSERT_EQ(chunk->encoding_width, 2 * onehot->context + 1);
    }

    // Channel c occupies [c*len, (c+1)*len). Channels beyond the supplied rows must be all zeros.
    ASSERT_EQ(chunk->signal.size(), channels * len);
    for (std::size_t c = 0; c < channels; ++c) {
      for (std::size_t k = 0; k < len; ++k) {
        const float want = c < f.rows.signal_rows.size()
                               ? expected_sample(f.rows.signal_rows[c], a, f.spec.signal_context_left,
                                                 f.spec.signal_context_right, len, k)
                               : 0.0f;
        ASSERT_EQ(chunk->signal[c * len + k], want) << "channel " << c << " sample " << k;
      }
    }

    ASSERT_EQ(chunk->features.size(), features * static_cast<std::size_t>(e));
    // e0 is the end of the feature window, clamped to [0, bases]. A row shorter than e0
    // contributes only zeros. Otherwise in-read positions j read row[j], and the rest read 0.
    const i128 e0 = std::clamp<i128>(static_cast<i128>(base) + f.spec.feature_end + 1, 0,
                                     static_cast<i128>(bases));
    for (std::size_t r = 0; r < features; ++r) {
      for (std::size_t m = 0; m < static_cast<std::size_t>(e); ++m) {
        const i128 j = static_cast<i128>(base) + f.spec.feature_start + static_cast<i128>(m);
        float want = 0.0f;
        if (r < f.rows.base_rows.size() && j >= 0 && j < static_cast<i128>(bases) &&
            static_cast<i128>(f.rows.base_rows[r].size()) >= e0) {
          want = f.rows.base_rows[r][static_cast<std::size_t>(j)];
        }
        ASSERT_EQ(chunk->features[r * static_cast<std::size_t>(e) + m], want)
            << "row " << r << " column " << m;
      }
    }
  }
  // The generator must reach both outcomes often enough for the run to mean something.
  EXPECT_GT(cut, 1000);
  EXPECT_GT(absent_kmer, 20);
}

TEST(ChunkCutRobustness, PerReadChunksOnRandomInputs) {
  Gen g(77);
  for (int trial = 0; trial < 2000; ++trial) {
    SCOPED_TRACE(::testing::Message() << "trial " << trial);
    Fixture f = random_fixture(g);
    const std::size_t bases = f.read.seq_to_sig_map.empty() ? 0 : f.read.seq_to_sig_map.size() - 1;
    std::vector<std::int64_t> positions;
    for (std::int64_t n = g.range(0, 6); n > 0; --n) {
      // 10% extreme positions, the rest in -3..bases+2. Only positions in [0, bases) count as
      // inside.
      positions.push_back(g.chance(10) ? (g.chance(50) ? kMin : kMax)
                                       : g.range(-3, static_cast<std::int64_t>(bases) + 2));
    }
    std::optional<BaseContext> ctx;
    if (g.chance(50)) ctx = BaseContext{g.context(), g.context()};
    const std::size_t inside = static_cast<std::size_t>(std::count_if(
        positions.begin(), positions.end(),
        [&](std::int64_t p) { return p >= 0 && static_cast<std::uint64_t>(p) < bases; }));

    const auto inf = inference_chunks(f.read, f.rows, f.spec, positions, ctx, "id");
    // Inference never makes more chunks than inside positions. Only signal k-mer encoding may drop
    // some.
    ASSERT_LE(inf.size(), inside);
    if (!std::holds_alternative<SignalKmer>(f.spec.seq_encoding)) {
      ASSERT_EQ(inf.size(), inside);
    }
    for (const ChunkResult& c : inf) {
      ASSERT_EQ(c.signal.size(), f.spec.signal_channels.size() * f.spec.signal_len);
      ASSERT_EQ(c.encoding.size(), c.encoding_rows * c.encoding_width);
      // features is present exactly when there are feature channels, and its size is channels ×
      // width.
      ASSERT_EQ(c.features.has_value(), c.feature_channels != 0);
      if (c.features) {
        ASSERT_EQ(c.features->size(), c.feature_channels * c.feature_width);
      }
    }

    PipelineConfig config;
    config.training_spec = f.spec;
    // Encoding is forced off so that no training chunk can be dropped. kmer_context may be
    // negative.
    config.training_spec.seq_encoding = NoEncoding{};
    config.signal_context_left = f.spec.signal_context_left;
    config.kmer_context = g.range(-3, 4);
    config.signal_kmer_context = {static_cast<std::uint64_t>(g.range(0, 4)),
                                  static_cast<std::uint64_t>(g.range(0, 4))};
    const auto tr = training_chunks(f.read, f.rows, config, positions, ctx, "id");
    ASSERT_EQ(tr.size(), inside);  // no encoding: a training chunk is never dropped
    const std::size_t len = f.spec.signal_len;
    for (const TrainingChunkResult& c : tr) {
      // With more than one channel, signal and residual are each len long. Otherwise signal is
      // channels*len (0 or len) and there is no residual.
      ASSERT_EQ(c.signal.size(), f.spec.signal_channels.size() > 1 ? len
                                                                   : f.spec.signal_channels.size() * len);
      ASSERT_EQ(c.signal_residual.size(), f.spec.signal_channels.size() > 1 ? len : 0u);
      ASSERT_EQ(c.features.size(), c.feature_channel_count * c.dwell.size());
      ASSERT_TRUE(is_valid_utf8(c.sequence));
      ASSERT_TRUE(is_valid_utf8(c.sequence_with_kmer_context));
      if (!c.seq_to_sig_map.empty()) {
        // The map is rebased to the chunk: it starts at 0 and ends at len, and a single entry
        // equals len.
        ASSERT_EQ(c.seq_to_sig_map.front(), c.seq_to_sig_map.size() == 1 ? static_cast<std::int64_t>(len) : 0);
        ASSERT_EQ(c.seq_to_sig_map.back(), static_cast<std::int64_t>(len));
      }
    }
  }
}

}  // namespace
