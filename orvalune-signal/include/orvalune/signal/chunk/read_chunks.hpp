#pragma once
// The chunks of one read: one per motif position that falls inside the read, in list order, as
// inference results or as training results. Every array is an owned buffer that the caller can
// move out and hand over without copying.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvalune/signal/chunk/config.hpp"
#include "orvalune/signal/chunk/cut.hpp"
#include "orvalune/signal/chunk/prepare.hpp"
#include "orvalune/signal/chunk/rows.hpp"

namespace orvalune::signal {

// Signal context counted in bases instead of samples: the window of the chunk at base p then
// covers exactly bases clamp(p - left) .. clamp(p + right), whatever their dwell.
struct BaseContext {
  std::int64_t left = 0;
  std::int64_t right = 0;
};

struct ChunkResult {
  std::vector<float> signal;                   // C x T, channel-major
  std::vector<float> encoding;                 // encoding_rows x encoding_width
  std::uint64_t encoding_rows = 0;
  std::uint64_t encoding_width = 0;
  std::optional<std::vector<float>> features;  // F x E; absent when no feature channel
  std::string read_id;
  std::uint64_t feature_channels = 0;          // F
  std::uint64_t feature_width = 0;             // E
  std::int64_t position = 0;                   // the motif base
};

struct TrainingChunkResult {
  std::vector<float> signal;                 // signal channel 0, T values
  std::string sequence;                      // 2k + 1 bases around the motif base, UTF-8
  std::vector<float> dwell;                  // E per-base dwells over the feature window
  std::vector<float> features;               // F x E
  std::string read_id;
  std::vector<std::int64_t> seq_to_sig_map;  // window-relative base starts, or empty
  std::string sequence_with_kmer_context;    // window bases with k-mer context, or empty
  std::vector<float> signal_residual;        // signal channel 1 when there are two, else empty
  std::uint64_t feature_channel_count = 0;   // F
  std::int64_t base_idx = 0;
  std::int64_t focus_signal_pos = 0;         // anchor's offset inside the chunk signal
  // The inference encoding of the same chunk, only when asked for (see training_chunks).
  std::vector<float> encoding;               // encoding_rows x encoding_width
  std::uint64_t encoding_rows = 0;
  std::uint64_t encoding_width = 0;
};

// Inference chunks cut with `spec` (the configuration's inference spec).
std::vector<ChunkResult> inference_chunks(const ProcessedRead& read, const ReadRows& rows,
                                          const ChunkSpec& spec,
                                          std::span<const std::int64_t> motif_positions,
                                          std::optional<BaseContext> base_context,
                                          std::string_view read_id);

// Training chunks cut with the configuration's training ChunkSpec; the k-mer context of the window
// subsequence is the configuration's signal k-mer context whatever the encoding. With
// `with_encoding`, each chunk also carries the inference spec's sequence encoding, cut in the same
// pass (the two specs differ only in it); the chunks are the same ones, so a chunk whose window
// touches no base keeps a zero signal k-mer encoding where inference would drop it.
std::vector<TrainingChunkResult> training_chunks(const ProcessedRead& read, const ReadRows& rows,
                                                 const PipelineConfig& config,
                                                 std::span<const std::int64_t> motif_positions,
                                                 std::optional<BaseContext> base_context,
                                                 std::string_view read_id,
                                                 bool with_encoding = false);

// Where inference_chunks_into cuts a read's chunks: the read's i-th chunk goes to row i of each
// array (rows of the sizes chunk_shape gives, the features null when there are none), its
// motif position to position[i]. Room for one row per motif position is always enough.
struct InferenceRows {
  float* signal = nullptr;
  float* encoding = nullptr;
  float* features = nullptr;
  std::int64_t* position = nullptr;
};

// inference_chunks cut straight into stacked arrays instead of owned buffers; the same chunks,
// bit for bit. Returns how many rows it wrote.
std::size_t inference_chunks_into(const ProcessedRead& read, const ReadRows& rows,
                                  const ChunkSpec& spec,
                                  std::span<const std::int64_t> motif_positions,
                                  std::optional<BaseContext> base_context, const InferenceRows& out);

// Where training_chunks_into cuts a read's chunks: row i of each array for its i-th chunk, as for
// InferenceRows, plus the training fields. The fields whose length varies are appended to the
// vectors, with each chunk's length (0 where the training result holds none).
struct TrainingRows {
  float* signal = nullptr;               // C x T: channel 0, then the residual when there are two
  float* encoding = nullptr;             // the inference spec's encoding
  float* features = nullptr;             // F x E
  float* dwell = nullptr;                // E
  std::int64_t* base_idx = nullptr;
  std::int64_t* focus_signal_pos = nullptr;
  std::uint8_t* sequence = nullptr;      // 2k + 1 bytes: the bases themselves, not UTF-8
  std::vector<std::int64_t>* seq_to_sig_map = nullptr;
  std::vector<std::int64_t>* seq_to_sig_map_lengths = nullptr;
  std::string* sequence_with_kmer_context = nullptr;
  std::vector<std::int64_t>* sequence_with_kmer_context_lengths = nullptr;
};

// training_chunks(..., with_encoding = true) cut straight into stacked arrays; the same chunks,
// bit for bit. Returns how many rows it wrote.
std::size_t training_chunks_into(const ProcessedRead& read, const ReadRows& rows,
                                 const PipelineConfig& config,
                                 std::span<const std::int64_t> motif_positions,
                                 std::optional<BaseContext> base_context, const TrainingRows& out);

// Byte text as characters: bytes below 128 unchanged, the others as their two-byte UTF-8 form.
std::string bytes_to_utf8(std::string_view bytes);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace orvalune::signal
