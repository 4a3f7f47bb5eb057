#pragma once
// Cutting one chunk (the fixed-size model input of one motif base) out of a prepared read and its
// whole-read rows: a window of every signal row around the base's anchor sample, the sequence
// around the base in the configured encoding, and a window of every per-base feature row.
//
// Window arithmetic is exact: context sizes come straight from callers and may be anything a
// signed 64-bit integer holds, so sums and differences are formed in 128 bits and only clamped
// where a result has to be stored in 64 bits.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvalune/signal/chunk/config.hpp"
#include "orvalune/signal/chunk/prepare.hpp"
#include "orvalune/signal/chunk/rows.hpp"

namespace orvalune::signal {

// The sample of base i that a chunk is centred on: Start map[i], Center the midpoint of map[i]
// and map[i + 1] (truncated toward zero), End map[i + 1]. i + 1 must be a valid map index.
std::int64_t anchor_sample(std::span<const std::int64_t> map, std::size_t base, BaseJustify justify);

// The samples a chunk of signal_len samples covers around an anchor a: the window [a - left,
// a + right) of width max(left + right, 0). A window no wider than the chunk is used whole,
// left-aligned; a wider one is cropped to signal_len samples around its middle.
struct ChunkWindow {
  __int128 start = 0;       // ws = a - left
  __int128 end = 0;         // we = a + right
  __int128 width = 0;       // W
  bool cropped = false;     // signal_len < W
  __int128 crop_start = 0;  // ws + floor((W - signal_len) / 2), meaningful when cropped

  // The window the chunk's samples are taken from: [start, end) whole, or the crop.
  __int128 taken_start() const { return cropped ? crop_start : start; }
  __int128 taken_end(std::uint64_t signal_len) const {
    return cropped ? crop_start + signal_len : end;
  }
};
ChunkWindow chunk_window(std::int64_t anchor, std::int64_t left, std::int64_t right,
                         std::uint64_t signal_len);

// The pieces of one chunk, each an owned buffer ready to be handed over without copying.
struct ChunkPieces {
  std::vector<float> signal;            // C x T, channel-major
  std::vector<float> encoding;          // encoding_rows x encoding_width, row-major
  std::vector<float> features;          // F x E, channel-major, E = max(fe - fs + 1, 0)
  std::uint64_t encoding_rows = 0;      // 4 one-hot, 4 * (before + after + 1) k-mer, 0 none
  std::uint64_t encoding_width = 0;     // 2k + 1 one-hot, T k-mer, 0 none
  std::uint64_t base_index = 0;
  std::int64_t anchor_sample = 0;
};

// Cuts the chunk of base `base_index` with the ChunkSpec's signal context. Absent when the base is
// not in the read, or when the signal k-mer encoding has no inputs for the window.
std::optional<ChunkPieces> cut_chunk(const ProcessedRead& read, const ReadRows& rows,
                                     const ChunkSpec& spec, std::uint64_t base_index);

// What becomes of a chunk whose window touches no base, so that the signal k-mer encoding has no
// inputs: inference drops it; a training chunk that also carries its encoding keeps it (training
// never drops a chunk for its encoding) with an encoding of zeros of the usual shape.
enum class EncodingGap : std::uint8_t { DropChunk, ZeroEncoding };

// Same, with the signal context given explicitly instead of the ChunkSpec's (context in bases turns
// into a different left/right context per chunk).
std::optional<ChunkPieces> cut_chunk(const ProcessedRead& read, const ReadRows& rows,
                                     const ChunkSpec& spec, std::uint64_t base_index,
                                     std::int64_t signal_context_left,
                                     std::int64_t signal_context_right,
                                     EncodingGap gap = EncodingGap::DropChunk);

// The element counts of a chunk's pieces under a ChunkSpec, the sizes cut_chunk gives them.
// Sizes that no buffer could hold saturate at SIZE_MAX.
struct ChunkShape {
  std::size_t signal = 0;                                   // C x T
  std::size_t encoding = 0;                                 // encoding_rows x encoding_width
  std::uint64_t encoding_rows = 0, encoding_width = 0;      // as in ChunkPieces
  std::size_t features = 0;                                 // F x E
  std::uint64_t feature_width = 0;                          // E
};
ChunkShape chunk_shape(const ChunkSpec& spec);

// Where cut_chunk_into writes one chunk: rows of caller arrays, each of the chunk_shape size
// (a row of zero size may be null).
struct ChunkRows {
  float* signal = nullptr;
  float* encoding = nullptr;
  float* features = nullptr;
};

// cut_chunk writing every element of the chunk's rows in place of new buffers, so that a batch
// can cut its chunks straight into its stacked arrays (uninitialised memory is fine). Returns the
// anchor sample; absent, with the rows left as they were, when the chunk is.
std::optional<std::int64_t> cut_chunk_into(const ProcessedRead& read, const ReadRows& rows,
                                           const ChunkSpec& spec, std::uint64_t base_index,
                                           std::int64_t signal_context_left,
                                           std::int64_t signal_context_right, EncodingGap gap,
                                           const ChunkRows& out);

// What the signal k-mer encoding of a chunk window needs: the bases the window touches, their
// starts relative to the window (first and last snapped to 0 and T), and the bases' text with
// `before` and `after` context bases, 'N' beyond the read.
struct SignalKmerInputs {
  std::vector<std::int64_t> offsets;
  std::string subsequence;
};

// For the window [window_start, window_end) of a chunk of signal_len samples. Absent when the
// map has fewer than 2 entries or the window touches no base. The map is searched as if sorted;
// a map that is not still gives in-bounds results.
std::optional<SignalKmerInputs> signal_kmer_inputs(const ProcessedRead& read, __int128 window_start,
                                                   __int128 window_end, std::uint64_t signal_len,
                                                   std::uint64_t before, std::uint64_t after);

}  // namespace orvalune::signal
