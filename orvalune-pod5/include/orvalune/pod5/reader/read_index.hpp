#pragma once
// The per-file read index: every read identifier of a POD5 file with the position of its row in
// the reads table, sorted by identifier so that a lookup is a binary search over one flat array.
// It comes from the file's .p5s sidecar when a valid one exists, otherwise from one scan of the
// reads table's identifier column. Reader::read_index builds it once and keeps it for the life of
// the Reader (the member functions are declared in file_reader.hpp and defined in read_index.cpp).

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "orvalune/pod5/error.hpp"

namespace orvalune::pod5 {

struct ReadIndexEntry {
  ReadId read_id;          // the 16 bytes exactly as stored in the reads table
  std::uint32_t batch_idx;  // reads-table record batch
  std::uint32_t row_idx;    // row within that batch
};

struct ReadPosition {
  std::uint32_t batch_idx;
  std::uint32_t row_idx;
  bool operator==(const ReadPosition&) const = default;
};

namespace detail {
// Eight identifier bytes as a big-endian number, so that integer order is byte order.
inline std::uint64_t id_word(const std::uint8_t* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
  return w;
}
}  // namespace detail

// Unsigned byte order of identifiers, the order of every ReadIndex. Two word compares instead of
// a memcmp call: sorting a file's identifiers is on the path of the first read.
inline bool read_id_less(const ReadId& a, const ReadId& b) noexcept {
  static_assert(sizeof(ReadId) == 16);
  const std::uint64_t a0 = detail::id_word(a.data()), b0 = detail::id_word(b.data());
  if (a0 != b0) return a0 < b0;
  return detail::id_word(a.data() + 8) < detail::id_word(b.data() + 8);
}

// How many read indexes (Reader::read_index) and run identifier indexes (Dataset::id_index) this
// process has built: a test hook, to see that concurrent first callers share one build.
struct IndexBuildCounts {
  std::uint64_t read_index = 0;
  std::uint64_t id_index = 0;
};
IndexBuildCounts index_build_counts() noexcept;

namespace detail {
enum class IndexKind { Read, Id };
void count_index_build(IndexKind kind) noexcept;
}  // namespace detail

// Sorts entries ascending by identifier; the order of equal identifiers is unspecified.
void sort_read_index_entries(std::vector<ReadIndexEntry>& entries);

// A file's identifiers in ascending order, each with its reads-table position. Built once per
// file and kept for the life of the Reader, for every file of a run: about 20 bytes per read,
// held in two flat arrays (the identifiers, and the positions packed into 32 bits each whenever
// the file's batch and row numbers fit, as they do in every file a writer produces; otherwise
// both numbers are kept whole). Both arrays are allocated once and never written after
// construction, so processes forked after the build share their pages.
class ReadIndex {
 public:
  ReadIndex() = default;
  // Takes entries already sorted by sort_read_index_entries.
  explicit ReadIndex(const std::vector<ReadIndexEntry>& sorted);

  // Binary search; with duplicate identifiers it lands on the last of the equal entries.
  std::optional<ReadPosition> lookup(const ReadId& id) const noexcept;
  // The same search, giving the entry's place in the sorted order.
  std::optional<std::size_t> find(const ReadId& id) const noexcept;

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const ReadId& id(std::size_t i) const noexcept { return ids_[i]; }
  ReadPosition position(std::size_t i) const noexcept {
    if (wide_) return wide_[i];
    // Shifted as 64 bits: row_bits_ may be 32 (then every batch number is 0).
    return {static_cast<std::uint32_t>(std::uint64_t{packed_[i]} >> row_bits_), packed_[i] & row_mask_};
  }
  // Every entry, in order (a copy: for tests and checks, not for hot paths).
  std::vector<ReadIndexEntry> entries() const;
  // Bytes the index holds.
  std::size_t memory_bytes() const noexcept {
    return size_ * (sizeof(ReadId) + (wide_ ? sizeof(ReadPosition) : sizeof(std::uint32_t)));
  }

 private:
  std::size_t size_ = 0;
  std::unique_ptr<ReadId[]> ids_;
  std::unique_ptr<std::uint32_t[]> packed_;  // batch << row_bits_ | row
  std::unique_ptr<ReadPosition[]> wide_;     // instead of packed_ when the numbers do not fit
  std::uint32_t row_bits_ = 0;
  std::uint32_t row_mask_ = 0;
};

class Reader;

// Every 16-byte identifier of the reads table with its (batch, row), in table order, read from
// the identifier column alone (projection to column 0). A batch whose column 0 is not
// fixed-size binary is an InvalidFieldData error when `strict_type`, otherwise skipped; columns
// of another width contribute nothing.
Result<std::vector<ReadIndexEntry>> scan_read_ids(const Reader& reader, bool strict_type);

}  // namespace orvalune::pod5
