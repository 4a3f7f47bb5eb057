#include <orvalune/signal/chunk/cut.hpp>

#include <algorithm>
#include <limits>
#include <variant>

#include <orvalune/signal/seq_encoding.hpp>

namespace orvalune::signal {

namespace {

using i128 = __int128;

constexpr std::size_t kSaturated = std::numeric_limits<std::size_t>::max();

// A non-negative count as a size; counts that no buffer could hold saturate, and the allocation
// that follows then refuses them instead of wrapping into a small buffer.
std::size_t to_size(i128 n) {
  if (n <= 0) return 0;
  return n >= static_cast<i128>(kSaturated) ? kSaturated : static_cast<std::size_t>(n);
}

std::size_t saturating_mul(std::size_t a, std::size_t b) {
  std::size_t r;
  return __builtin_mul_overflow(a, b, &r) ? kSaturated : r;
}

std::int64_t clamp_to_i64(i128 v) {
  return static_cast<std::int64_t>(std::clamp<i128>(v, std::numeric_limits<std::int64_t>::min(),
                                                    std::numeric_limits<std::int64_t>::max()));
}

// Number of map entries <= x (or < x with `strict`), by binary search. The map is normally
// ascending; when it is not, the search still ends on an index inside the map.
std::size_t count_below(std::span<const std::int64_t> map, i128 x, bool strict) {
  std::size_t lo = 0, hi = map.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const bool below = strict ? map[mid] < x : map[mid] <= x;
    if (below) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// C x T samples, channel-major, into out: each signal row's part of the window, zero elsewhere.
// Every element is written once, so out may be uninitialised.
void cut_signal_into(const std::vector<std::vector<float>>& signal_rows, std::size_t channels,
                     const ChunkWindow& win, std::uint64_t signal_len, float* out) {
  if (signal_len == 0) return;
  const i128 len = signal_len;
  const std::size_t filled = std::min(channels, signal_rows.size());
  for (std::size_t c = 0; c < channels; ++c) {
    float* dst = out + c * signal_len;
    i128 k0 = 0, k1 = 0;  // [k0, k1) of the chunk comes from the row, from its sample src0 on
    i128 src0 = 0;
    if (c < filled) {
      const std::vector<float>& row = signal_rows[c];
      const i128 n = static_cast<i128>(row.size());
      if (!win.cropped) {
        // The whole window, left-aligned: samples before the signal stay as leading zeros.
        k0 = std::max<i128>(0, -win.start);
        k1 = std::min(len, std::min(n, win.end) - win.start);
        src0 = win.start + k0;
      } else {
        // A crop that would start before the signal is moved to its first sample instead.
        const i128 start = std::max<i128>(win.crop_start, 0);
        k1 = std::min(len, n - start);
        src0 = start;
      }
    }
    if (k0 >= k1) {
      std::fill(dst, dst + signal_len, 0.0f);
      continue;
    }
    std::fill(dst, dst + static_cast<std::ptrdiff_t>(k0), 0.0f);
    const float* from = signal_rows[c].data() + static_cast<std::ptrdiff_t>(src0);
    std::copy(from, from + static_cast<std::ptrdiff_t>(k1 - k0), dst + static_cast<std::ptrdiff_t>(k0));
    std::fill(dst + static_cast<std::ptrdiff_t>(k1), dst + signal_len, 0.0f);
  }
}

std::vector<float> cut_signal(const std::vector<std::vector<float>>& signal_rows,
                              std::size_t channels, const ChunkWindow& win,
                              std::uint64_t signal_len) {
  std::vector<float> out(saturating_mul(channels, signal_len), 0.0f);
  if (!out.empty()) cut_signal_into(signal_rows, channels, win, signal_len, out.data());
  return out;
}

// Fills the encoding pieces; false when the signal k-mer encoding has no inputs and `gap` drops
// such a chunk.
bool encode_sequence(const ProcessedRead& read, const ChunkSpec& spec, std::size_t base,
                     const ChunkWindow& win, EncodingGap gap, ChunkPieces& pieces) {
  if (const auto* onehot = std::get_if<BaseOnehot>(&spec.seq_encoding)) {
    const i128 k = onehot->context;
    const std::size_t width = to_size(2 * k + 1);
    pieces.encoding = encode_base_onehot(read.sequence, clamp_to_i64(base - k), width);
    pieces.encoding_rows = 4;
    pieces.encoding_width = width;
  } else if (const auto* kmer = std::get_if<SignalKmer>(&spec.seq_encoding)) {
    auto inputs = signal_kmer_inputs(read, win.taken_start(), win.taken_end(spec.signal_len),
                                     spec.signal_len, kmer->before, kmer->after);
    if (!inputs && gap == EncodingGap::DropChunk) return false;
    pieces.encoding_rows = signal_kmer_channels(kmer->before, kmer->after);
    pieces.encoding_width = spec.signal_len;
    if (!inputs) {
      pieces.encoding.assign(saturating_mul(pieces.encoding_rows, spec.signal_len), 0.0f);
      return true;
    }
    const std::vector<std::int8_t> codes = base_codes(inputs->subsequence);
    pieces.encoding =
        encode_signal_kmer(codes, inputs->offsets, spec.signal_len, kmer->before, kmer->after);
  }
  return true;
}

// The same, written into a row of the chunk's encoding size (chunk_shape); every element is
// written.
bool encode_sequence_into(const ProcessedRead& read, const ChunkSpec& spec, std::size_t base,
                          const ChunkWindow& win, EncodingGap gap, float* out) {
  if (const auto* onehot = std::get_if<BaseOnehot>(&spec.seq_encoding)) {
    const i128 k = onehot->context;
    encode_base_onehot_into(read.sequence, clamp_to_i64(base - k), to_size(2 * k + 1), out);
  } else if (const auto* kmer = std::get_if<SignalKmer>(&spec.seq_encoding)) {
    auto inputs = signal_kmer_inputs(read, win.taken_start(), win.taken_end(spec.signal_len),
                                     spec.signal_len, kmer->before, kmer->after);
    if (!inputs && gap == EncodingGap::DropChunk) return false;
    const std::size_t n = saturating_mul(signal_kmer_channels(kmer->before, kmer->after), spec.signal_len);
    if (!inputs) {
      std::fill(out, out + n, 0.0f);
      return true;
    }
    // The row's size is the encoding's by construction, so this cannot fail.
    (void)encode_signal_kmer_into(base_codes(inputs->subsequence), inputs->offsets, spec.signal_len,
                                  kmer->before, kmer->after, std::span<float>(out, n));
  }
  return true;
}

// F x E values, channel-major, into out: bases base + fs .. base + fe of every feature row, zero
// for bases outside the read and for rows that could not be computed (shorter than needed).
void cut_features_into(const std::vector<std::vector<float>>& base_rows, std::size_t channels,
                       std::size_t base, std::int64_t fs, std::int64_t fe, std::size_t bases,
                       float* out) {
  const i128 e = std::max<i128>(static_cast<i128>(fe) - fs + 1, 0);
  const std::size_t width = to_size(e);
  std::fill(out, out + saturating_mul(channels, width), 0.0f);
  const i128 f0 = static_cast<i128>(base) + fs;
  const i128 e0 = std::clamp<i128>(static_cast<i128>(base) + fe + 1, 0, bases);
  const i128 first = std::max<i128>(f0, 0);
  if (f0 + e <= 0 || first >= e0) return;
  const i128 g = std::max<i128>(-f0, 0);
  const i128 h = std::min(e - g, e0 - first);
  const std::size_t filled = std::min(channels, base_rows.size());
  for (std::size_t r = 0; r < filled; ++r) {
    const std::vector<float>& row = base_rows[r];
    if (static_cast<i128>(row.size()) < e0) continue;
    std::copy(row.begin() + static_cast<std::ptrdiff_t>(first),
              row.begin() + static_cast<std::ptrdiff_t>(first + h),
              out + static_cast<std::ptrdiff_t>(r * width + static_cast<std::size_t>(g)));
  }
}

std::vector<float> cut_features(const std::vector<std::vector<float>>& base_rows,
                                std::size_t channels, std::size_t base, std::int64_t fs,
                                std::int64_t fe, std::size_t bases) {
  const i128 e = std::max<i128>(static_cast<i128>(fe) - fs + 1, 0);
  std::vector<float> out(saturating_mul(channels, to_size(e)));
  if (!out.empty()) cut_features_into(base_rows, channels, base, fs, fe, bases, out.data());
  return out;
}

}  // namespace

std::int64_t anchor_sample(std::span<const std::int64_t> map, std::size_t base,
                           BaseJustify justify) {
  switch (justify) {
    case BaseJustify::Start:
      return map[base];
    case BaseJustify::End:
      return map[base + 1];
    case BaseJustify::Center:
    default:
      // The sum can exceed 64 bits; the halved value cannot. Division truncates toward zero.
      return static_cast<std::int64_t>((static_cast<i128>(map[base]) + map[base + 1]) / 2);
  }
}

ChunkWindow chunk_window(std::int64_t anchor, std::int64_t left, std::int64_t right,
                         std::uint64_t signal_len) {
  ChunkWindow w;
  w.start = static_cast<i128>(anchor) - left;
  w.end = static_cast<i128>(anchor) + right;
  w.width = std::max<i128>(static_cast<i128>(left) + right, 0);
  w.cropped = static_cast<i128>(signal_len) < w.width;
  if (w.cropped) w.crop_start = w.start + (w.width - static_cast<i128>(signal_len)) / 2;
  return w;
}

std::optional<ChunkPieces> cut_chunk(const ProcessedRead& read, const ReadRows& rows,
                                     const ChunkSpec& spec, std::uint64_t base_index) {
  return cut_chunk(read, rows, spec, base_index, spec.signal_context_left,
                   spec.signal_context_right);
}

std::optional<ChunkPieces> cut_chunk(const ProcessedRead& read, const ReadRows& rows,
                                     const ChunkSpec& spec, std::uint64_t base_index,
                                     std::int64_t signal_context_left,
                                     std::int64_t signal_context_right, EncodingGap gap) {
  const std::span<const std::int64_t> map = read.seq_to_sig_map;
  const std::size_t bases = map.empty() ? 0 : map.size() - 1;
  if (base_index >= bases) return std::nullopt;

  ChunkPieces pieces;
  pieces.base_index = base_index;
  pieces.anchor_sample = anchor_sample(map, base_index, spec.base_justify);
  const ChunkWindow win = chunk_window(pieces.anchor_sample, signal_context_left,
                                       signal_context_right, spec.signal_len);
  pieces.signal = cut_signal(rows.signal_rows, spec.signal_channels.size(), win, spec.signal_len);
  if (!encode_sequence(read, spec, base_index, win, gap, pieces)) return std::nullopt;
  pieces.features = cut_features(rows.base_rows, spec.feature_channels.size(), base_index,
                                 spec.feature_start, spec.feature_end, bases);
  return pieces;
}

ChunkShape chunk_shape(const ChunkSpec& spec) {
  ChunkShape shape;
  shape.signal = saturating_mul(spec.signal_channels.size(), spec.signal_len);
  if (const auto* onehot = std::get_if<BaseOnehot>(&spec.seq_encoding)) {
    shape.encoding_rows = 4;
    shape.encoding_width = to_size(2 * static_cast<i128>(onehot->context) + 1);
  } else if (const auto* kmer = std::get_if<SignalKmer>(&spec.seq_encoding)) {
    shape.encoding_rows = signal_kmer_channels(kmer->before, kmer->after);
    shape.encoding_width = spec.signal_len;
  }
  shape.encoding = saturating_mul(shape.encoding_rows, shape.encoding_width);
  shape.feature_width = to_size(std::max<i128>(static_cast<i128>(spec.feature_end) - spec.feature_start + 1, 0));
  shape.features = saturating_mul(spec.feature_channels.size(), shape.feature_width);
  return shape;
}

std::optional<std::int64_t> cut_chunk_into(const ProcessedRead& read, const ReadRows& rows,
                                           const ChunkSpec& spec, std::uint64_t base_index,
                                           std::int64_t signal_context_left,
                                           std::int64_t signal_context_right, EncodingGap gap,
                                           const ChunkRows& out) {
  const std::span<const std::int64_t> map = read.seq_to_sig_map;
  const std::size_t bases = map.empty() ? 0 : map.size() - 1;
  if (base_index >= bases) return std::nullopt;

  const std::int64_t anchor = anchor_sample(map, base_index, spec.base_justify);
  const ChunkWindow win = chunk_window(anchor, signal_context_left, signal_context_right, spec.signal_len);
  // The encoding first: a chunk it drops leaves the other rows as they were.
  if (!encode_sequence_into(read, spec, base_index, win, gap, out.encoding)) return std::nullopt;
  cut_signal_into(rows.signal_rows, spec.signal_channels.size(), win, spec.signal_len, out.signal);
  cut_features_into(rows.base_rows, spec.feature_channels.size(), base_index, spec.feature_start,
                    spec.feature_end, bases, out.features);
  return anchor;
}

std::optional<SignalKmerInputs> signal_kmer_inputs(const ProcessedRead& read, __int128 window_start,
                                                   __int128 window_end, std::uint64_t signal_len,
                                                   std::uint64_t before, std::uint64_t after) {
  const std::span<const std::int64_t> map = read.seq_to_sig_map;
  if (map.size() < 2) return std::nullopt;
  const std::size_t bases = map.size() - 1;

  // First base: the one whose span holds the window's first sample inside the signal.
  const i128 s = std::max<i128>(window_start, 0);
  const std::size_t at_or_before = count_below(map, s, /*strict=*/false);
  const std::size_t i0 = at_or_before == 0 ? 0 : at_or_before - 1;
  // End base: bases starting before the window's end inside the signal, and never past the
  // map or the sequence.
  const i128 h = std::min<i128>(static_cast<i128>(read.signal.size()), window_end);
  const std::size_t i1 = std::min({bases, count_below(map, h, /*strict=*/true), read.sequence.size()});
  if (i1 < i0) return std::nullopt;

  SignalKmerInputs in;
  in.offsets.resize(i1 - i0 + 1);
  for (std::size_t k = 0; k < in.offsets.size(); ++k) {
    in.offsets[k] = clamp_to_i64(static_cast<i128>(map[i0 + k]) - window_start);
  }
  // Snap the outer edges to the chunk: the first base starts with it, the last ends with it.
  in.offsets.front() = 0;
  in.offsets.back() = clamp_to_i64(signal_len);

  const i128 first = static_cast<i128>(i0) - before;
  const std::size_t length = to_size(static_cast<i128>(i1 - i0) + before + after);
  in.subsequence.assign(length, 'N');
  const i128 lo = std::max<i128>(first, 0);
  const i128 hi = std::min<i128>(first + length, read.sequence.size());
  for (i128 pos = lo; pos < hi; ++pos) {
    in.subsequence[static_cast<std::size_t>(pos - first)] =
        read.sequence[static_cast<std::size_t>(pos)];
  }
  return in;
}

}  // namespace orvalune::signal
