#pragma once
// Which file of a dataset holds each read identifier. A run is 10-20 million reads in thousands
// of files, and every file already keeps its identifiers in its own sorted read index: this table
// refers to those entries instead of copying them. It is one open-addressing table sized once for
// all files, at most 80% full, of 6-byte slots (about 7.5 bytes per read) held as two arrays: a
// 16-bit tag (a fingerprint of the identifier's hash, never 0; 0 marks an empty slot) and the
// entry's number in the files' concatenated indexes. Building it is one pass over the files'
// entries; a look-up scans a run of adjacent tags and reads an identifier only when a tag
// matches (one time in 32,768 for another identifier). The table is built in regions of a few
// thousand slots, side by side, each within the cache (a probe wraps around within its region).
// Nothing is written after the build, so processes forked afterwards share its pages.

#include <cstddef>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "orvalune/pod5/error.hpp"
#include "orvalune/pod5/reader/read_index.hpp"

namespace orvalune::pod5 {

class IdIndex {
 public:
  IdIndex() = default;
  IdIndex(IdIndex&&) noexcept = default;
  IdIndex& operator=(IdIndex&&) noexcept = default;

  // The table over `files` (file i's sorted read index; none may be null), which must outlive
  // it; `owned` keeps alive the indexes among them that nothing else holds. An identifier held by
  // several files belongs to the last of them. At most 2^32 - 1 entries in all.
  // `regions`: how many regions to fill side by side; 0 for one per few thousand entries.
  static Result<IdIndex> build(std::vector<const ReadIndex*> files,
                               std::vector<std::unique_ptr<ReadIndex>> owned = {}, std::size_t regions = 0);

  // The position in `files` of the file owning `id`, or nullopt.
  std::optional<std::size_t> owner(const ReadId& id) const noexcept;

  // The owning file and the identifier's entry in that file's index (`index`): a caller that
  // holds the same index reads the read's position there without searching it again.
  struct Located {
    std::size_t file;
    std::size_t entry;
    const ReadIndex* index;
  };
  std::optional<Located> locate(const ReadId& id) const noexcept;

  std::size_t size() const noexcept { return distinct_; }  // distinct identifiers
  std::size_t memory_bytes() const noexcept {
    return capacity_ * (sizeof(std::uint16_t) + sizeof(std::uint32_t)) + starts_.size() * sizeof(std::uint64_t);
  }

 private:
  struct Found {
    std::size_t slot;
    bool present;
  };
  static std::uint64_t mix(std::uint64_t h) noexcept {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 33);
  }
  std::uint64_t hash(const ReadId& id) const noexcept {
    std::uint64_t a, b;
    std::memcpy(&a, id.data(), 8);
    std::memcpy(&b, id.data() + 8, 8);
    return mix(mix(a ^ seed_) + std::rotl(b, 29) * 0x9E3779B97F4A7C15ull);
  }
  // The first slot to probe. Multiply-shift maps the hash's high bits onto any table size: sized
  // to the reads rather than to the next power of two, the table never holds up to twice the
  // slots it needs.
  std::size_t home(std::uint64_t h) const noexcept {
    return static_cast<std::size_t>((static_cast<unsigned __int128>(h) * capacity_) >> 64);
  }
  std::size_t file_of(std::uint64_t entry) const noexcept;
  const ReadId& id_of(std::uint64_t entry) const noexcept;
  // The slot holding the identifier that same_id(entry) recognises, or the empty slot where it
  // would go; the probe wraps around within the home slot's region [begin, end).
  template <class SameId>
  Found probe(std::uint64_t h, std::size_t begin, std::size_t end, SameId&& same_id) const noexcept;
  // Places `entry` (hash h) in its region [begin, end); false when that would leave the region
  // without an empty slot (`distinct` counts the identifiers placed in it).
  bool place(std::uint64_t h, std::uint32_t entry, std::size_t begin, std::size_t end,
             std::size_t& distinct) noexcept;
  // Fills the table region by region, side by side; false when a region filled up.
  bool fill_regions(std::size_t regions);
  // Fills the table afresh as one region, in file order.
  void fill_in_order() noexcept;

  std::vector<const ReadIndex*> files_;
  std::vector<std::unique_ptr<ReadIndex>> owned_;
  std::vector<std::uint64_t> starts_;  // entry numbers: file i holds [starts_[i], starts_[i + 1])
  std::unique_ptr<std::uint16_t[]> tags_;     // 0: empty slot
  std::unique_ptr<std::uint32_t[]> entries_;  // the entry of an occupied slot
  std::size_t capacity_ = 0;
  std::size_t region_ = 1;  // the table is built in regions of this many slots; probes wrap in one
  std::size_t distinct_ = 0;
  std::uint64_t seed_ = 0;
};

}  // namespace orvalune::pod5
