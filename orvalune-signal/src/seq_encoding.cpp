#include <orvalune/signal/seq_encoding.hpp>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include <orvalune/parallel.hpp>

namespace orvalune::signal {

namespace {

constexpr std::size_t kSaturated = std::numeric_limits<std::size_t>::max();

std::size_t saturating_add(std::size_t a, std::size_t b) noexcept {
  std::size_t r;
  return __builtin_add_overflow(a, b, &r) ? kSaturated : r;
}

std::size_t saturating_mul(std::size_t a, std::size_t b) noexcept {
  std::size_t r;
  return __builtin_mul_overflow(a, b, &r) ? kSaturated : r;
}

// channels * signal_len, saturated: a saturated size never equals the size of a real buffer.
std::size_t encoding_size(std::uint64_t signal_len, std::uint64_t kmer_before,
                          std::uint64_t kmer_after) noexcept {
  return saturating_mul(signal_kmer_channels(kmer_before, kmer_after), signal_len);
}

// Writes the runs of 1.0 of one encoding into `out`, which is already zero and already known to
// hold channels * signal_len floats (so every size below fits in size_t and int64).
//
// Loop order: base outer, k-mer position inner, so each base's span is clamped once; every write
// is one contiguous run inside one channel row, and since all writes store 1.0 the order in
// which overlapping spans land does not matter.
void write_kmer_runs(std::span<const std::int8_t> codes, std::span<const std::int64_t> map,
                     std::size_t signal_len, std::size_t kmer_positions, float* out) {
  if (signal_len == 0 || map.size() < 2) return;
  const std::size_t bases = map.size() - 1;
  const auto len = static_cast<std::int64_t>(signal_len);
  for (std::size_t j = 0; j < bases && j < codes.size(); ++j) {
    const std::int64_t s = std::clamp<std::int64_t>(map[j], 0, len);
    const std::int64_t e = std::clamp<std::int64_t>(map[j + 1], 0, len);
    if (s >= e) continue;
    // Position i reads codes[j + i]; codes beyond the sequence mark nothing.
    const std::size_t positions = std::min(kmer_positions, codes.size() - j);
    for (std::size_t i = 0; i < positions; ++i) {
      const std::int8_t b = codes[j + i];
      // Negative codes are gaps; codes above 3 are not bases either and would land in the next
      // position's rows (or past the buffer for the last one), so they are skipped as well.
      if (b < 0 || b > 3) continue;
      float* row = out + (4 * i + static_cast<std::size_t>(b)) * signal_len;
      std::fill(row + s, row + e, 1.0f);
    }
  }
}

EncodingError row_layout_error() {
  return {"output buffer must be `channels * signal_len` for the encoding to be laid out row-major"};
}

// Every row's offsets must be ordered and inside the array they index.
std::expected<void, EncodingError> check_offsets(std::span<const std::uint64_t> offsets,
                                                 std::size_t array_len, const char* offsets_name,
                                                 const char* array_name) {
  for (std::size_t r = 0; r + 1 < offsets.size(); ++r) {
    const std::uint64_t begin = offsets[r];
    const std::uint64_t end = offsets[r + 1];
    if (begin > end || end > array_len) {
      return std::unexpected(EncodingError{
          fmt::format("{} must be ordered and within {}: row {} spans [{}, {}) of {} values",
                      offsets_name, array_name, r, begin, end, array_len)});
    }
  }
  return {};
}

}  // namespace

std::vector<std::int8_t> base_codes(std::string_view bases) {
  std::vector<std::int8_t> codes(bases.size());
  std::transform(bases.begin(), bases.end(), codes.begin(), base_code);
  return codes;
}

void encode_base_onehot_into(std::string_view sequence, std::int64_t first, std::size_t width,
                             float* out) {
  std::fill(out, out + 4 * width, 0.0f);
  // Only the columns whose position falls inside the sequence can be set; computed in 128 bits
  // so that a window far outside the sequence cannot overflow.
  const __int128 lo = std::max<__int128>(first, 0);
  const __int128 hi = std::min<__int128>(static_cast<__int128>(first) + width, sequence.size());
  for (__int128 pos = lo; pos < hi; ++pos) {
    const std::int8_t b = base_code(sequence[static_cast<std::size_t>(pos)]);
    if (b >= 0) out[static_cast<std::size_t>(b) * width + static_cast<std::size_t>(pos - first)] = 1.0f;
  }
}

std::vector<float> encode_base_onehot(std::string_view sequence, std::int64_t first,
                                      std::size_t width) {
  std::vector<float> out(saturating_mul(4, width));  // refuses a saturated size
  if (!out.empty()) encode_base_onehot_into(sequence, first, width, out.data());
  return out;
}

std::size_t signal_kmer_channels(std::uint64_t kmer_before, std::uint64_t kmer_after) noexcept {
  const std::size_t positions = saturating_add(saturating_add(kmer_before, kmer_after), 1);
  return saturating_mul(4, positions);
}

std::expected<void, EncodingError> encode_signal_kmer_into(std::span<const std::int8_t> seq_ints,
                                                           std::span<const std::int64_t> seq_to_sig,
                                                           std::uint64_t signal_len,
                                                           std::uint64_t kmer_before,
                                                           std::uint64_t kmer_after,
                                                           std::span<float> out) {
  if (out.size() != encoding_size(signal_len, kmer_before, kmer_after)) {
    return std::unexpected(row_layout_error());
  }
  std::fill(out.begin(), out.end(), 0.0f);
  write_kmer_runs(seq_ints, seq_to_sig, signal_len, kmer_before + kmer_after + 1, out.data());
  return {};
}

std::vector<float> encode_signal_kmer(std::span<const std::int8_t> seq_ints,
                                      std::span<const std::int64_t> seq_to_sig,
                                      std::uint64_t signal_len, std::uint64_t kmer_before,
                                      std::uint64_t kmer_after) {
  // The zero-filled allocation is the only zeroing pass; vector refuses a saturated size.
  std::vector<float> out(encoding_size(signal_len, kmer_before, kmer_after), 0.0f);
  if (!out.empty()) {
    write_kmer_runs(seq_ints, seq_to_sig, signal_len, kmer_before + kmer_after + 1, out.data());
  }
  return out;
}

std::expected<void, EncodingError> encode_signal_kmer_batch_into(const SignalKmerBatch& batch,
                                                                 std::uint64_t signal_len,
                                                                 std::uint64_t kmer_before,
                                                                 std::uint64_t kmer_after,
                                                                 std::span<float> out) {
  if (batch.seq_ints_offsets.size() != batch.seq_to_signal_offsets.size()) {
    return std::unexpected(EncodingError{
        "seq_ints_offsets and seq_to_signal_offsets must describe the same number of rows"});
  }
  const std::size_t rows =
      batch.seq_ints_offsets.empty() ? 0 : batch.seq_ints_offsets.size() - 1;
  const std::size_t piece = encoding_size(signal_len, kmer_before, kmer_after);
  if (out.size() != saturating_mul(rows, piece)) {
    return std::unexpected(EncodingError{
        "output buffer must be `rows * channels * signal_len` for the encoding to be laid out "
        "row-major"});
  }
  if (piece == 0) return std::unexpected(EncodingError{"chunk_size must not be zero"});
  if (auto ok = check_offsets(batch.seq_ints_offsets, batch.seq_ints.size(), "seq_ints_offsets",
                              "seq_ints");
      !ok) {
    return ok;
  }
  if (auto ok = check_offsets(batch.seq_to_signal_offsets, batch.seq_to_signal.size(),
                              "seq_to_signal_offsets", "seq_to_signal");
      !ok) {
    return ok;
  }

  const std::size_t kmer_positions = kmer_before + kmer_after + 1;
  orvalune::parallel_for(rows, [&](std::size_t r) {
    const std::uint64_t c0 = batch.seq_ints_offsets[r];
    const std::uint64_t m0 = batch.seq_to_signal_offsets[r];
    const auto codes = batch.seq_ints.subspan(c0, batch.seq_ints_offsets[r + 1] - c0);
    const auto map = batch.seq_to_signal.subspan(m0, batch.seq_to_signal_offsets[r + 1] - m0);
    float* dst = out.data() + r * piece;
    // Zeroing here, just before the runs are written, keeps the piece in cache for the writes
    // and spreads the first touch of a fresh buffer over the workers.
    std::fill(dst, dst + piece, 0.0f);
    write_kmer_runs(codes, map, signal_len, kmer_positions, dst);
  });
  return {};
}

}  // namespace orvalune::signal
