#pragma once
// Sequence encodings of a chunk: the per-base one-hot of the bases around a motif base, and the
// signal-level k-mer encoding that marks, for every signal sample, which bases surround the base
// the sample belongs to.
//
// Signal k-mer layout. With W = kmer_before + kmer_after + 1 k-mer positions the output has
// channels = 4 * W rows of signal_len floats, row-major. Row 4 * i + b is 1.0 at every sample
// whose base has code b at k-mer position i (i = kmer_before is the base itself) and 0.0
// elsewhere.
//
// Base codes: A = 0, C = 1, G = 2, T/U = 3, and a negative code marks a position without a base
// (skipped). seq_ints[j + kmer_before] is the code of base j; base j owns the samples
// [map[j], map[j + 1]) after both ends are clamped into [0, signal_len].

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvalune::signal {

// Base code of one sequence byte: A/a 0, C/c 1, G/g 2, T/t/U/u 3, any other byte -1.
constexpr std::int8_t base_code(char c) noexcept {
  switch (c) {
    case 'A': case 'a': return 0;
    case 'C': case 'c': return 1;
    case 'G': case 'g': return 2;
    case 'T': case 't': case 'U': case 'u': return 3;
    default: return -1;
  }
}

// Base codes of a whole byte string, one per byte.
std::vector<std::int8_t> base_codes(std::string_view bases);

// One-hot of the sequence positions first .. first + width - 1: 4 rows by `width` columns,
// row-major. Column m has a 1.0 in row base_code(sequence[first + m]); positions outside the
// sequence read as 'N' and, like any byte without a code, leave their column zero.
std::vector<float> encode_base_onehot(std::string_view sequence, std::int64_t first,
                                      std::size_t width);

// The same into out, which holds 4 * width floats; every element is written.
void encode_base_onehot_into(std::string_view sequence, std::int64_t first, std::size_t width,
                             float* out);

// A broken precondition of an encoder: a buffer of the wrong size, inconsistent row offsets, a
// zero piece length. The message is the exact text callers report.
struct EncodingError {
  std::string message;
};

// Number of rows of the signal k-mer encoding, 4 * (kmer_before + kmer_after + 1), saturated at
// SIZE_MAX when it cannot be represented (no buffer can then have the matching size).
std::size_t signal_kmer_channels(std::uint64_t kmer_before, std::uint64_t kmer_after) noexcept;

// Sets out to zero and writes the encoding. out must hold exactly channels * signal_len floats.
std::expected<void, EncodingError> encode_signal_kmer_into(std::span<const std::int8_t> seq_ints,
                                                           std::span<const std::int64_t> seq_to_sig,
                                                           std::uint64_t signal_len,
                                                           std::uint64_t kmer_before,
                                                           std::uint64_t kmer_after,
                                                           std::span<float> out);

// Allocating form: a new zero-filled buffer of channels * signal_len floats with the encoding
// written into it. Sizes that cannot be allocated throw std::length_error or std::bad_alloc.
std::vector<float> encode_signal_kmer(std::span<const std::int8_t> seq_ints,
                                      std::span<const std::int64_t> seq_to_sig,
                                      std::uint64_t signal_len, std::uint64_t kmer_before,
                                      std::uint64_t kmer_after);

// Many rows in compressed-row form: row r's codes are seq_ints[seq_ints_offsets[r] ..
// seq_ints_offsets[r + 1]) and its map is seq_to_signal[seq_to_signal_offsets[r] ..
// seq_to_signal_offsets[r + 1]). Both offset arrays have R + 1 entries (or none for R = 0).
struct SignalKmerBatch {
  std::span<const std::int8_t> seq_ints;
  std::span<const std::uint64_t> seq_ints_offsets;
  std::span<const std::int64_t> seq_to_signal;
  std::span<const std::uint64_t> seq_to_signal_offsets;
};

// Encodes every row of the batch into consecutive pieces of channels * signal_len floats of out,
// rows spread over the shared worker pool. Each piece is zero-filled by the task that encodes it,
// so out may be handed over uninitialised: the memory is then written once, in parallel. All
// preconditions are checked before any row is touched; signal_len = 0 is refused with
// "chunk_size must not be zero".
std::expected<void, EncodingError> encode_signal_kmer_batch_into(const SignalKmerBatch& batch,
                                                                 std::uint64_t signal_len,
                                                                 std::uint64_t kmer_before,
                                                                 std::uint64_t kmer_after,
                                                                 std::span<float> out);

}  // namespace orvalune::signal
