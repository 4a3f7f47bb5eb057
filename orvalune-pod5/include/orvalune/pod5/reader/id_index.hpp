#pragma once
// Which file of a dataset holds each read identifier. A run is 10-20 million reads in thousands
// of files, and every file already keeps its identifiers in its own sorted read index: this table
// refers to those entries instead of copying them. It is one open-addressing table sized once for
// all files, at most 80% full, of 6-byte slots (about 7.5 bytes per read) held as two arrays: a
// 16-bit tag (a fingerprint of the identifier's hash, never 0; 0 marks an empty slot) and the
// entry's number in the files' concatenated indexes. Building it is one pass over the files'
// entries; a look-up scans a run of adjacent tags and reads an identifier only when a tag
// matches (one time in 32,768 for another identifier). Nothing is written after the build, so
// processes forked afterwards share its pages.

#include <cstddef>
#include <cstdint>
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
  static Result<IdIndex> build(std::vector<const ReadIndex*> files,
                               std::vector<std::unique_ptr<ReadIndex>> owned = {});

  // The position in `files` of the file owning `id`, or nullopt.
  std::optional<std::size_t> owner(const ReadId& id) const noexcept;

  std::size_t size() const noexcept { return distinct_; }  // distinct identifiers
  std::size_t memory_bytes() const noexcept {
    return capacity_ * (sizeof(std::uint16_t) + sizeof(std::uint32_t)) + starts_.size() * sizeof(std::uint64_t);
  }

 private:
  struct Found {
    std::size_t slot;
    bool present;
  };
  std::uint64_t hash(const ReadId& id) const noexcept;
  std::size_t home(std::uint64_t h) const noexcept;  // the first slot to probe
  std::size_t file_of(std::uint64_t entry) const noexcept;
  const ReadId& id_of(std::uint64_t entry) const noexcept;
  // The slot holding `id`, or the empty slot where it would go.
  Found probe(const ReadId& id, std::uint64_t h) const noexcept;

  std::vector<const ReadIndex*> files_;
  std::vector<std::unique_ptr<ReadIndex>> owned_;
  std::vector<std::uint64_t> starts_;  // entry numbers: file i holds [starts_[i], starts_[i + 1])
  std::unique_ptr<std::uint16_t[]> tags_;     // 0: empty slot
  std::unique_ptr<std::uint32_t[]> entries_;  // the entry of an occupied slot
  std::size_t capacity_ = 0;
  std::size_t distinct_ = 0;
  std::uint64_t seed_ = 0;
};

}  // namespace orvalune::pod5
