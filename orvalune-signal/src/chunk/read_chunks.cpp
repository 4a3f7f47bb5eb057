/*
 * Turns a prepared read into model chunks, one for each motif position that lies inside the read,
 * in the order the positions are given. Each position first gets its signal context. That context
 * is either fixed by the spec or derived from a base window through the signal map, and the chunk
 * is then cut from rows that were built beforehand. The vector functions return one result per
 * chunk. The _into functions write chunk n at offset n times the chunk shape in caller buffers.
 * They append variable-length k-mer data to growing vectors, with one length per chunk.
 */
#include <orvalune/signal/chunk/read_chunks.hpp>

#include <algorithm>
#include <limits>

namespace orvalune::signal {

namespace {

using i128 = __int128;

std::int64_t clamp_to_i64(i128 v) {
  return static_cast<std::int64_t>(std::clamp<i128>(v, std::numeric_limits<std::int64_t>::min(),
                                                    std::numeric_limits<std::int64_t>::max()));
}

std::size_t base_count(const ProcessedRead& read) {
  // The map holds one boundary per base plus a closing one, so B bases use B + 1 entries; an empty
  // map counts as zero bases instead of underflowing.
  return read.seq_to_sig_map.empty() ? 0 : read.seq_to_sig_map.size() - 1;
}

// Left and right signal context of the chunk at base p. With context in bases, the window is
// stretched or shrunk so that it runs from the start of base lo to the end of base hi - 1.
struct SampleContext {
  std::int64_t left;
  std::int64_t right;
};

// Example: p = 10, left = 2, right = 3 in a 20-base read gives lo = 8 and hi = 14, so left =
// anchor - map[8] and right = map[14] - anchor. hi may reach B, the closing map entry. Callers
// pass only in-read positions, so last is at least 0 and the clamp bounds stay ordered.
SampleContext sample_context(const ProcessedRead& read, std::size_t p, const ChunkSpec& spec,
                             const std::optional<BaseContext>& base_context) {
  if (!base_context) return {spec.signal_context_left, spec.signal_context_right};
  const std::span<const std::int64_t> map = read.seq_to_sig_map;
  const i128 last = static_cast<i128>(base_count(read)) - 1;
  const auto lo = static_cast<std::size_t>(
      std::clamp<i128>(static_cast<i128>(p) - base_context->left, 0, last));
  const auto hi = static_cast<std::size_t>(
      std::clamp<i128>(static_cast<i128>(p) + base_context->right, 0, last) + 1);
  // Both lengths are measured from the anchor sample of base p, as anchor_sample picks it with
  // spec.base_justify.
  const std::int64_t a = anchor_sample(map, p, spec.base_justify);
  return {clamp_to_i64(static_cast<i128>(a) - map[lo]), clamp_to_i64(static_cast<i128>(map[hi]) - a)};
}

// Motif positions outside the read yield no chunk.
bool in_read(std::int64_t p, std::size_t bases) {
  return p >= 0 && static_cast<std::uint64_t>(p) < bases;
}

std::uint64_t feature_width(const ChunkSpec& spec) {
  // The range is inclusive: feature_start = -2 and feature_end = 2 give 5 bases. An end before the
  // start gives 0, and i128 keeps the subtraction from overflowing.
  const i128 e = std::max<i128>(static_cast<i128>(spec.feature_end) - spec.feature_start + 1, 0);
  return static_cast<std::uint64_t>(std::min<i128>(e, std::numeric_limits<std::uint64_t>::max()));
}

// Dwell (map[j + 1] - map[j]) of bases p + fs .. p + fe into out (E floats), zero for bases
// outside the read.
void window_dwell_into(const ProcessedRead& read, std::size_t p, const ChunkSpec& spec, float* out) {
  const std::size_t width = feature_width(spec);
  std::fill(out, out + width, 0.0f);
  const std::span<const std::int64_t> map = read.seq_to_sig_map;
  const i128 bases = static_cast<i128>(base_count(read));
  // first is the base that lands in out[0]. For p = 1, feature_start = -2 and width 5, first = -1,
  // so out[0] stays 0 and bases 0..3 fill out[1..4] when the read has them.
  const i128 first = static_cast<i128>(p) + spec.feature_start;
  const i128 lo = std::max<i128>(first, 0);
  const i128 hi = std::min<i128>(first + static_cast<i128>(width), bases);
  for (i128 j = lo; j < hi; ++j) {
    const auto jj = static_cast<std::size_t>(j);
    // map[jj + 1] is in range because j < B. The difference is taken in i128, so an unordered map
    // gives a negative dwell instead of overflowing.
    out[static_cast<std::size_t>(j - first)] = static_cast<float>(static_cast<i128>(map[jj + 1]) - map[jj]);
  }
}

std::vector<float> window_dwell(const ProcessedRead& read, std::size_t p, const ChunkSpec& spec) {
  std::vector<float> dwell(feature_width(spec));
  if (!dwell.empty()) window_dwell_into(read, p, spec, dwell.data());
  return dwell;
}

std::size_t motif_length(std::int64_t kmer_context) {
  // A negative kmer_context counts as 0, giving one base; k = 3 gives 7.
  return static_cast<std::size_t>(2 * static_cast<i128>(std::max<std::int64_t>(kmer_context, 0)) + 1);
}

// The 2k + 1 bases around p into out, 'N' beyond the read, one byte each.
void motif_bytes_into(const std::string& sequence, std::size_t p, std::int64_t kmer_context,
                      std::uint8_t* out) {
  const i128 k = std::max<std::int64_t>(kmer_context, 0);
  const std::size_t n = motif_length(kmer_context);
  std::fill(out, out + n, static_cast<std::uint8_t>('N'));
  // Read positions before 0 or past sequence.size() keep 'N'. The bound here is the sequence
  // length, not the map's base count.
  const i128 first = static_cast<i128>(p) - k;
  const i128 lo = std::max<i128>(first, 0);
  const i128 hi = std::min<i128>(first + static_cast<i128>(n), sequence.size());
  for (i128 pos = lo; pos < hi; ++pos) {
    out[static_cast<std::size_t>(pos - first)] = static_cast<std::uint8_t>(sequence[static_cast<std::size_t>(pos)]);
  }
}

// The same as text, each byte one character.
std::string motif_sequence(const std::string& sequence, std::size_t p, std::int64_t kmer_context) {
  std::string bytes(motif_length(kmer_context), 'N');
  // bytes_to_utf8 widens any byte of 0x80 or more to two bytes, so the returned text can be longer
  // than 2k + 1.
  motif_bytes_into(sequence, p, kmer_context, reinterpret_cast<std::uint8_t*>(bytes.data()));
  return bytes_to_utf8(bytes);
}

// Offset of the anchor inside the chunk signal. With context in bases the window may have been
// cropped around its middle, which moves the anchor left by the cropped amount.
std::int64_t focus_signal_pos(const PipelineConfig& config, const SampleContext& ctx,
                              bool context_in_bases, std::uint64_t signal_len) {
  if (!context_in_bases) return config.signal_context_left;
  const i128 width = std::max<i128>(static_cast<i128>(ctx.left) + ctx.right, 0);
  const i128 len = signal_len;
  // Example: left = 30, right = 50 and signal_len = 60 give width 80 and a crop of 20, so the
  // anchor moves to 30 - 10 = 20. A crop of 21 also gives 10, by integer division.
  if (len < width) return clamp_to_i64(ctx.left - (width - len) / 2);
  return ctx.left;
}

// Hands every motif position that lies inside the read, in list order, to f(p, base, ctx).
template <class F>
void for_each_position(const ProcessedRead& read, const ChunkSpec& spec,
                       std::span<const std::int64_t> motif_positions,
                       const std::optional<BaseContext>& base_context, F&& f) {
  const std::size_t bases = base_count(read);
  for (const std::int64_t p : motif_positions) {
    if (!in_read(p, bases)) continue;
    const auto base = static_cast<std::size_t>(p);
    f(p, base, sample_context(read, base, spec, base_context));
  }
}

// Cuts the chunk of every motif position that lies inside the read, in list order, and hands
// it to emit(p, base, ctx, pieces); positions outside the read or without a chunk are skipped.
template <class Emit>
void for_each_chunk(const ProcessedRead& read, const ReadRows& rows, const ChunkSpec& spec,
                    std::span<const std::int64_t> motif_positions,
                    const std::optional<BaseContext>& base_context, EncodingGap gap, Emit&& emit) {
  for_each_position(read, spec, motif_positions, base_context,
                    [&](std::int64_t p, std::size_t base, const SampleContext& ctx) {
    // When cut_chunk yields no chunk, the position is skipped. The pieces are passed as mutable so
    // that emit can move out of them.
    if (auto pieces = cut_chunk(read, rows, spec, base, ctx.left, ctx.right, gap)) {
      emit(p, base, ctx, *pieces);
    }
  });
}

}  // namespace

// An encoding gap drops the chunk, so the result can be shorter than the list of in-read
// positions. position keeps the signed motif position as given.
std::vector<ChunkResult> inference_chunks(const ProcessedRead& read, const ReadRows& rows,
                                          const ChunkSpec& spec,
                                          std::span<const std::int64_t> motif_positions,
                                          std::optional<BaseContext> base_context,
                                          std::string_view read_id) {
  std::vector<ChunkResult> out;
  for_each_chunk(read, rows, spec, motif_positions, base_context, EncodingGap::DropChunk,
                 [&](std::int64_t p, std::size_t, const SampleContext&, ChunkPieces& pieces) {
    ChunkResult r;
    r.signal = std::move(pieces.signal);
    r.encoding = std::move(pieces.encoding);
    r.encoding_rows = pieces.encoding_rows;
    r.encoding_width = pieces.encoding_width;
    r.feature_channels = spec.feature_channels.size();
    r.feature_width = feature_width(spec);
    // Without feature channels, the result keeps its default features.
    if (r.feature_channels != 0) r.features = std::move(pieces.features);
    r.read_id = read_id;
    r.position = p;
    out.push_back(std::move(r));
  });
  return out;
}

std::vector<TrainingChunkResult> training_chunks(const ProcessedRead& read, const ReadRows& rows,
                                                 const PipelineConfig& config,
                                                 std::span<const std::int64_t> motif_positions,
                                                 std::optional<BaseContext> base_context,
                                                 std::string_view read_id, bool with_encoding) {
  std::vector<TrainingChunkResult> out;
  // The inference spec is the training spec plus its encoding, so cutting with it gives the same
  // signal, features and windows.
  const ChunkSpec& spec = with_encoding ? config.inference_spec : config.training_spec;
  const std::uint64_t len = spec.signal_len;
  for_each_chunk(read, rows, spec, motif_positions, base_context, EncodingGap::ZeroEncoding,
                 [&](std::int64_t p, std::size_t base, const SampleContext& ctx, ChunkPieces& pieces) {
    TrainingChunkResult r;
    // Channel 0 stays in the chunk's own buffer; channel 1, when present, is the residual.
    r.signal = std::move(pieces.signal);
    // The cut signal holds its channels back to back, len samples each. Samples len .. 2*len - 1
    // become the residual, and the buffer is then truncated to channel 0.
    if (spec.signal_channels.size() > 1) {
      r.signal_residual.assign(r.signal.begin() + static_cast<std::ptrdiff_t>(len),
                               r.signal.begin() + static_cast<std::ptrdiff_t>(2 * len));
      r.signal.resize(len);
    }

    // The k-mer inputs of the window the chunk's samples came from.
    const ChunkWindow win = chunk_window(pieces.anchor_sample, ctx.left, ctx.right, len);
    const auto [before, after] = config.signal_kmer_context;
    // When no inputs come back, the map and the text stay default. Text that fails the UTF-8 check
    // is left out, while its offsets are still kept.
    if (auto inputs = signal_kmer_inputs(read, win.taken_start(), win.taken_end(len), len,
                                         before, after)) {
      r.seq_to_sig_map = std::move(inputs->offsets);
      if (is_valid_utf8(inputs->subsequence)) {
        r.sequence_with_kmer_context = std::move(inputs->subsequence);
      }
    }

    r.dwell = window_dwell(read, base, spec);
    r.focus_signal_pos = focus_signal_pos(config, ctx, base_context.has_value(), len);
    r.sequence = motif_sequence(read.sequence, base, config.kmer_context);
    r.features = std::move(pieces.features);
    r.feature_channel_count = spec.feature_channels.size();
    r.read_id = read_id;
    r.base_idx = p;
    r.encoding = std::move(pieces.encoding);
    r.encoding_rows = pieces.encoding_rows;
    r.encoding_width = pieces.encoding_width;
    out.push_back(std::move(r));
  });
  return out;
}

// Slot n is handed to the cut before success is known, and n advances only on success. Whatever a
// failed cut wrote is therefore overwritten by the next chunk or lies past the returned count. The
// buffers need one slot for each in-read position.
std::size_t inference_chunks_into(const ProcessedRead& read, const ReadRows& rows,
                                  const ChunkSpec& spec,
                                  std::span<const std::int64_t> motif_positions,
                                  std::optional<BaseContext> base_context, const InferenceRows& out) {
  const ChunkShape shape = chunk_shape(spec);
  std::size_t n = 0;
  for_each_position(read, spec, motif_positions, base_context,
                    [&](std::int64_t p, std::size_t base, const SampleContext& ctx) {
    const ChunkRows dst{out.signal + n * shape.signal, out.encoding + n * shape.encoding,
                        out.features + n * shape.features};
    if (cut_chunk_into(read, rows, spec, base, ctx.left, ctx.right, EncodingGap::DropChunk, dst)) {
      out.position[n++] = p;
    }
  });
  return n;
}

// Cuts with the inference spec and zero-fills encoding gaps. The k-mer map and text vary in size.
// They are appended to shared vectors, with one length per chunk pushed in the same order so a
// reader can split them; 0 marks missing inputs or rejected text.
std::size_t training_chunks_into(const ProcessedRead& read, const ReadRows& rows,
                                 const PipelineConfig& config,
                                 std::span<const std::int64_t> motif_positions,
                                 std::optional<BaseContext> base_context, const TrainingRows& out) {
  const ChunkSpec& spec = config.inference_spec;
  const ChunkShape shape = chunk_shape(spec);
  const std::uint64_t len = spec.signal_len;
  const std::size_t motif_len = motif_length(config.kmer_context);
  std::size_t n = 0;
  for_each_position(read, spec, motif_positions, base_context,
                    [&](std::int64_t p, std::size_t base, const SampleContext& ctx) {
    const ChunkRows dst{out.signal + n * shape.signal, out.encoding + n * shape.encoding,
                        out.features + n * shape.features};
    const auto anchor = cut_chunk_into(read, rows, spec, base, ctx.left, ctx.right,
                                       EncodingGap::ZeroEncoding, dst);
    // Returning before any length is pushed keeps the length vectors aligned with the returned
    // count.
    if (!anchor) return;
    const ChunkWindow win = chunk_window(*anchor, ctx.left, ctx.right, len);
    const auto [before, after] = config.signal_kmer_context;
    std::size_t map_len = 0, text_len = 0;
    if (auto inputs = signal_kmer_inputs(read, win.taken_start(), win.taken_end(len), len, before, after)) {
      map_len = inputs->offsets.size();
      out.seq_to_sig_map->insert(out.seq_to_sig_map->end(), inputs->offsets.begin(), inputs->offsets.end());
      if (is_valid_utf8(inputs->subsequence)) {
        text_len = inputs->subsequence.size();
        out.sequence_with_kmer_context->append(inputs->subsequence);
      }
    }
    out.seq_to_sig_map_lengths->push_back(static_cast<std::int64_t>(map_len));
    out.sequence_with_kmer_context_lengths->push_back(static_cast<std::int64_t>(text_len));
    window_dwell_into(read, base, spec, out.dwell + n * shape.feature_width);
    out.focus_signal_pos[n] = focus_signal_pos(config, ctx, base_context.has_value(), len);
    // These are raw sequence bytes, not widened as in motif_sequence, so each slot is exactly
    // motif_len bytes.
    motif_bytes_into(read.sequence, base, config.kmer_context, out.sequence + n * motif_len);
    out.base_idx[n] = p;
    ++n;
  });
  return n;
}

// Each byte is read as code point U+0000..U+00FF. Bytes below 0x80 are copied, and the rest become
// two bytes, e.g. 0xE9 becomes 0xC3 0xA9.
std::string bytes_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3, cp = c & 0x07;
    } else {
      return false;  // stray continuation byte, overlong two-byte lead, or past U+10FFFF
    }
    // This is true when fewer than extra bytes follow the lead byte. Written this way, the check
    // cannot overflow.
    if (n - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // C0 and C1 are already rejected as leads, so only three- and four-byte overlongs are tested.
    // For example, E0 80 80 decodes to 0 and fails. F4 90 80 80 decodes to 0x110000 and fails the
    // range check.
    const bool overlong = (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000);
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    if (overlong || surrogate || cp > 0x10FFFF) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace orvalune::signal
