#include "orvalune/pod5/reader/read_index.hpp"

namespace orvalune::pod5 {

void sort_read_index_entries(std::vector<ReadIndexEntry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const ReadIndexEntry& a, const ReadIndexEntry& b) {
    return read_id_less(a.read_id, b.read_id);
  });
}

std::optional<ReadPosition> ReadIndex::lookup(const ReadId& id) const noexcept {
  std::size_t size = entries_.size();
  if (size == 0) return std::nullopt;
  // Keep lo on the last entry <= id, so that among equal identifiers the last one wins.
  std::size_t lo = 0;
  while (size > 1) {
    const std::size_t half = size / 2;
    const std::size_t mid = lo + half;
    if (!read_id_less(id, entries_[mid].read_id)) lo = mid;
    size -= half;
  }
  const ReadIndexEntry& e = entries_[lo];
  if (e.read_id != id) return std::nullopt;
  return ReadPosition{e.batch_idx, e.row_idx};
}

}  // namespace orvalune::pod5
