#include "orvalune/pod5/reader/id_index.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <random>

namespace orvalune::pod5 {
namespace {

constexpr std::uint16_t kEmpty = 0;

// The tag of a hash: its low bits (independent of the high bits that choose the slot), never 0.
std::uint16_t tag_of(std::uint64_t h) noexcept { return static_cast<std::uint16_t>(h | 1); }

std::uint64_t fmix64(std::uint64_t h) noexcept {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return h;
}

// A seed drawn once per process: identifiers come from files, and a file crafted to pile its
// identifiers onto one run of slots must not know where the slots are.
std::uint64_t process_seed() {
  static const std::uint64_t seed = [] {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device() ^ 0x9E3779B97F4A7C15ull;
  }();
  return seed;
}

}  // namespace

std::uint64_t IdIndex::hash(const ReadId& id) const noexcept {
  std::uint64_t a, b;
  std::memcpy(&a, id.data(), 8);
  std::memcpy(&b, id.data() + 8, 8);
  return fmix64(fmix64(a ^ seed_) + std::rotl(b, 29) * 0x9E3779B97F4A7C15ull);
}

std::size_t IdIndex::file_of(std::uint64_t entry) const noexcept {
  // The last file starting at or before `entry`; empty files share their start with the next.
  const auto it = std::upper_bound(starts_.begin(), starts_.end(), entry);
  return static_cast<std::size_t>(it - starts_.begin()) - 1;
}

const ReadId& IdIndex::id_of(std::uint64_t entry) const noexcept {
  const std::size_t f = file_of(entry);
  return files_[f]->id(static_cast<std::size_t>(entry - starts_[f]));
}

std::size_t IdIndex::home(std::uint64_t h) const noexcept {
  // Multiply-shift maps the hash's high bits onto any table size: sized to the reads rather than
  // to the next power of two, the table never holds up to twice the slots it needs.
  return static_cast<std::size_t>((static_cast<unsigned __int128>(h) * capacity_) >> 64);
}

IdIndex::Found IdIndex::probe(const ReadId& id, std::uint64_t h) const noexcept {
  std::size_t slot = home(h);
  const std::uint16_t tag = tag_of(h);
  while (true) {
    const std::uint16_t t = tags_[slot];
    if (t == kEmpty) return {slot, false};
    if (t == tag && id_of(entries_[slot]) == id) return {slot, true};
    if (++slot == capacity_) slot = 0;
  }
}

Result<IdIndex> IdIndex::build(std::vector<const ReadIndex*> files,
                               std::vector<std::unique_ptr<ReadIndex>> owned) {
  IdIndex index;
  index.seed_ = process_seed();
  index.files_ = std::move(files);
  index.owned_ = std::move(owned);
  index.starts_.assign(index.files_.size() + 1, 0);
  for (std::size_t f = 0; f < index.files_.size(); ++f) {
    index.starts_[f + 1] = index.starts_[f] + index.files_[f]->size();
  }
  const std::uint64_t total = index.starts_.back();
  if (total > 0xFFFF'FFFFull) {
    return std::unexpected(Error::invalid_state(
        fmt::format("a dataset of {} read index entries is more than one index can hold", total)));
  }
  // A load of at most 0.8: linear probing then reads about three slots for a hit, and a miss
  // ends within the same few cache lines.
  index.capacity_ = static_cast<std::size_t>(total + total / 4 + 1);
  index.tags_.reset(new std::uint16_t[index.capacity_]());
  index.entries_.reset(new std::uint32_t[index.capacity_]);

  // Prefetching the slots of the next few identifiers while inserting this one hides most of the
  // cache misses of a table far larger than the cache.
  constexpr std::size_t kAhead = 8;
  for (std::size_t f = 0; f < index.files_.size(); ++f) {
    const ReadIndex& file = *index.files_[f];
    const std::size_t n = file.size();
    std::uint64_t hashes[kAhead];
    for (std::size_t i = 0; i < std::min(n, kAhead); ++i) {
      hashes[i] = index.hash(file.id(i));
      __builtin_prefetch(&index.tags_[index.home(hashes[i])], 1);
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t h = hashes[i % kAhead];
      if (i + kAhead < n) {
        const std::uint64_t next = index.hash(file.id(i + kAhead));
        hashes[i % kAhead] = next;
        const std::size_t slot = index.home(next);
        __builtin_prefetch(&index.tags_[slot], 1);
        __builtin_prefetch(&index.entries_[slot], 1);
      }
      const Found found = index.probe(file.id(i), h);
      // An identifier seen before (in an earlier file, or earlier in this one) moves to this
      // entry: the last file holding it owns it, as the last of equal entries does in a file.
      if (!found.present) ++index.distinct_;
      index.tags_[found.slot] = tag_of(h);
      index.entries_[found.slot] = static_cast<std::uint32_t>(index.starts_[f] + i);
    }
  }
  return index;
}

std::optional<std::size_t> IdIndex::owner(const ReadId& id) const noexcept {
  if (capacity_ == 0) return std::nullopt;
  const Found found = probe(id, hash(id));
  if (!found.present) return std::nullopt;
  return file_of(entries_[found.slot]);
}

}  // namespace orvalune::pod5
