#include "orvalune/pod5/reader/id_index.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <random>

#include "orvalune/parallel.hpp"

namespace orvalune::pod5 {
namespace {

constexpr std::uint16_t kEmpty = 0;
// Regions hold about this many entries (some 40 kB of table each, well inside a core's cache).
// Below a few regions' worth a table is filled in one pass.
constexpr std::uint64_t kRegionEntries = 4096;
constexpr std::uint64_t kRegionMinEntries = 4 * kRegionEntries;

// The tag of a hash: its low bits (independent of the high bits that choose the slot), never 0.
std::uint16_t tag_of(std::uint64_t h) noexcept { return static_cast<std::uint16_t>(h | 1); }

// A seed drawn once per process: identifiers come from files, and a file crafted to pile its
// identifiers onto one run of slots must not know where the slots are.
std::uint64_t process_seed() {
  static const std::uint64_t seed = [] {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device() ^ 0x9E3779B97F4A7C15ull;
  }();
  return seed;
}

// An entry on its way to its region, with its hash (so that the region needs no identifier to
// place it, except to compare when a tag matches). Three 32-bit words: 12 bytes an entry.
struct Routed {
  std::uint32_t hash_lo, hash_hi, entry;
  std::uint64_t hash() const noexcept { return std::uint64_t{hash_hi} << 32 | hash_lo; }
};

}  // namespace

std::size_t IdIndex::file_of(std::uint64_t entry) const noexcept {
  // The last file starting at or before `entry`; empty files share their start with the next.
  const auto it = std::upper_bound(starts_.begin(), starts_.end(), entry);
  return static_cast<std::size_t>(it - starts_.begin()) - 1;
}

const ReadId& IdIndex::id_of(std::uint64_t entry) const noexcept {
  const std::size_t f = file_of(entry);
  return files_[f]->id(static_cast<std::size_t>(entry - starts_[f]));
}

template <class SameId>
IdIndex::Found IdIndex::probe(std::uint64_t h, std::size_t begin, std::size_t end,
                              SameId&& same_id) const noexcept {
  std::size_t slot = home(h);
  const std::uint16_t tag = tag_of(h);
  while (true) {
    const std::uint16_t t = tags_[slot];
    if (t == kEmpty) return {slot, false};
    if (t == tag && same_id(entries_[slot])) return {slot, true};
    if (++slot == end) slot = begin;
  }
}

bool IdIndex::place(std::uint64_t h, std::uint32_t entry, std::size_t begin, std::size_t end,
                    std::size_t& distinct) noexcept {
  const Found found = probe(h, begin, end, [&](std::uint32_t other) { return id_of(other) == id_of(entry); });
  // An identifier seen before (in an earlier file, or earlier in this one) moves to this entry:
  // the last file holding it owns it, as the last of equal entries does in a file.
  // A region is never filled to its last slot, so that every probe meets an empty one.
  if (!found.present && ++distinct >= end - begin) return false;
  tags_[found.slot] = tag_of(h);
  entries_[found.slot] = entry;
  return true;
}

void IdIndex::fill_in_order() noexcept {
  region_ = capacity_;
  std::fill_n(tags_.get(), capacity_, kEmpty);
  distinct_ = 0;
  // The table has more slots than entries: there is always room.
  for (std::size_t f = 0; f < files_.size(); ++f) {
    for (std::size_t i = 0; i < files_[f]->size(); ++i) {
      (void)place(hash(files_[f]->id(i)), static_cast<std::uint32_t>(starts_[f] + i), 0, capacity_, distinct_);
    }
  }
}

bool IdIndex::fill_regions(std::size_t regions) {
  // Routing is a stable counting sort by region: contiguous ranges of files are counted, then
  // scattered, side by side, each range into its own share of every region's list, so that each
  // list keeps file order.
  const std::size_t ranges = std::min<std::size_t>(files_.size(), 64);
  const auto first_file = [&](std::size_t r) { return r * files_.size() / ranges; };
  const auto for_each_entry = [&](std::size_t r, auto&& visit) {
    for (std::size_t f = first_file(r); f < first_file(r + 1); ++f) {
      const ReadIndex& file = *files_[f];
      for (std::size_t i = 0; i < file.size(); ++i) visit(hash(file.id(i)), static_cast<std::uint32_t>(starts_[f] + i));
    }
  };
  std::vector<std::uint64_t> next(ranges * regions, 0);  // counts, then where each range writes next
  orvalune::parallel_for(ranges, [&](std::size_t r) {
    std::uint64_t* counts = next.data() + r * regions;
    for_each_entry(r, [&](std::uint64_t h, std::uint32_t) { ++counts[home(h) / region_]; });
  });
  std::vector<std::uint64_t> region_start(regions + 1, 0);
  for (std::size_t g = 0, at = 0; g < regions; ++g) {
    region_start[g] = at;
    for (std::size_t r = 0; r < ranges; ++r) {
      const std::uint64_t n = next[r * regions + g];
      next[r * regions + g] = at;
      at += n;
    }
    region_start[g + 1] = at;
  }
  const std::unique_ptr<Routed[]> routed(new Routed[starts_.back()]);
  orvalune::parallel_for(ranges, [&](std::size_t r) {
    std::uint64_t* at = next.data() + r * regions;
    for_each_entry(r, [&](std::uint64_t h, std::uint32_t entry) {
      routed[at[home(h) / region_]++] = {static_cast<std::uint32_t>(h), static_cast<std::uint32_t>(h >> 32), entry};
    });
  });

  std::atomic<bool> full{false};
  std::vector<std::size_t> distinct(regions, 0);
  orvalune::parallel_for(
      regions,
      [&](std::size_t g) {
        if (full.load(std::memory_order_relaxed)) return;  // all is filled again anyway
        const std::size_t begin = g * region_, end = std::min(begin + region_, capacity_);
        for (std::uint64_t k = region_start[g]; k < region_start[g + 1]; ++k) {
          if (!place(routed[k].hash(), routed[k].entry, begin, end, distinct[g])) {
            full.store(true, std::memory_order_relaxed);
            return;
          }
        }
      },
      16);
  if (full.load()) return false;
  for (std::size_t d : distinct) distinct_ += d;
  return true;
}

Result<IdIndex> IdIndex::build(std::vector<const ReadIndex*> files,
                               std::vector<std::unique_ptr<ReadIndex>> owned, std::size_t regions) {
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

  // Inserting identifiers in file order touches the table at random: a cache miss per read once
  // the table outgrows the cache, most of the build. Instead the table is cut into regions of a
  // few thousand slots, every entry is first routed to the region of its home slot, and each
  // region is then filled on its own, side by side, within the cache; probes wrap around within
  // their region. Hashes are seeded, so no file can crowd one region; should one fill up all the
  // same, the table is filled again as a single region, in file order.
  if (regions == 0) regions = total < kRegionMinEntries ? 1 : static_cast<std::size_t>(total / kRegionEntries);
  regions = std::clamp<std::size_t>(regions, 1, index.capacity_);
  index.region_ = (index.capacity_ + regions - 1) / regions;
  regions = (index.capacity_ + index.region_ - 1) / index.region_;
  if (regions == 1 || !index.fill_regions(regions)) index.fill_in_order();
  return index;
}

std::optional<IdIndex::Located> IdIndex::locate(const ReadId& id) const noexcept {
  if (capacity_ == 0) return std::nullopt;
  const std::uint64_t h = hash(id);
  const std::size_t begin = home(h) / region_ * region_;
  const Found found = probe(h, begin, std::min(begin + region_, capacity_),
                            [&](std::uint32_t other) { return id_of(other) == id; });
  if (!found.present) return std::nullopt;
  const std::uint64_t entry = entries_[found.slot];
  const std::size_t f = file_of(entry);
  return Located{f, static_cast<std::size_t>(entry - starts_[f]), files_[f]};
}

std::optional<std::size_t> IdIndex::owner(const ReadId& id) const noexcept {
  const auto located = locate(id);
  if (!located) return std::nullopt;
  return located->file;
}

}  // namespace orvalune::pod5
