#include "orvalune/pod5/reader/cache.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>

#include "orvalune/pod5/env.hpp"

namespace orvalune::pod5 {

std::filesystem::path cache_key(const std::filesystem::path& path) {
  const std::string& text = path.native();
  // realpath would silently stop at an embedded zero byte and resolve another path.
  if (text.find('\0') != std::string::npos) return path;
  char* resolved = ::realpath(text.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::filesystem::path key(resolved);
  std::free(resolved);
  return key;
}

ReaderCache& GLOBAL_CACHE() {
  static ReaderCache cache;  // created on first use, never destroyed before exit
  return cache;
}

Result<std::shared_ptr<Reader>> cached_reader(const std::filesystem::path& path) {
  const std::filesystem::path key = cache_key(path);
  ReaderCache& cache = GLOBAL_CACHE();
  std::shared_ptr<Reader> hit;
  {
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.readers.find(key.native()); it != cache.readers.end()) hit = it->second;
  }
  if (hit) {
    // A new dataset may be built on a Reader that no call has checked since its file changed;
    // indexing it would read through a stale map. Open such a file afresh instead.
    if (hit->check_unchanged_on_disk()) return hit;
    forget_reader(*hit);
  }

  // Opened under the canonical path, so that its sidecar is looked for next to the real file.
  ORVALUNE_POD5_ASSIGN_OR_RETURN(std::shared_ptr<Reader> reader, Reader::open(key));
  // Before the Reader is shared: a cold file of a run past the page cache is indexed from direct
  // reads, and the lines below find the index built.
  (void)reader->index_past_page_cache(autoindex_max());
  const auto count = reader->read_count();
  const std::uint64_t n = count ? *count : std::numeric_limits<std::uint64_t>::max();
  if (n <= autoindex_max()) (void)reader->read_index();

  std::lock_guard lock(cache.mutex);
  auto [it, inserted] = cache.readers.try_emplace(key.native(), std::move(reader));
  return it->second;
}

void forget_reader(const Reader& reader) {
  // Dropped handles are released after the locks: the last one unmaps its file.
  std::vector<std::shared_ptr<Reader>> readers;
  {
    ReaderCache& cache = GLOBAL_CACHE();
    std::lock_guard lock(cache.mutex);
    // Only an entry that still holds this Reader: another thread may have reopened the path.
    std::erase_if(cache.readers, [&](auto& entry) {
      if (entry.second.get() != &reader) return false;
      readers.push_back(std::move(entry.second));
      return true;
    });
  }
  std::vector<std::shared_ptr<Dataset>> datasets;
  {
    auto lock = DatasetCache::lock();
    std::erase_if(GLOBAL_DATASET_CACHE().datasets, [&](auto& entry) {
      const auto& files = entry.second->files();
      if (std::none_of(files.begin(), files.end(),
                       [&](const DatasetFile& f) { return f.reader.get() == &reader; })) {
        return false;
      }
      datasets.push_back(std::move(entry.second));
      return true;
    });
  }
}

std::size_t DatasetKeyHash::operator()(const DatasetKey& key) const noexcept {
  std::size_t h = 0;
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  for (const auto& root : key.roots) mix(std::hash<std::string>{}(root.native()));
  mix(key.recursive);
  mix(std::hash<std::string>{}(key.extension));
  return h;
}

DatasetCache& GLOBAL_DATASET_CACHE() {
  static DatasetCache cache;
  return cache;
}

std::unique_lock<ForkSafeMutex> DatasetCache::lock() {
  return std::unique_lock<ForkSafeMutex>(GLOBAL_DATASET_CACHE().mutex);
}

Result<std::shared_ptr<Dataset>> cached_dataset(const std::filesystem::path& source) {
  DatasetKey key{{cache_key(source)}, true, ".pod5"};
  {
    auto lock = DatasetCache::lock();
    auto& datasets = GLOBAL_DATASET_CACHE().datasets;
    if (auto it = datasets.find(key); it != datasets.end()) return it->second;
  }

  // Opening takes the reader cache's lock; ours is released first so the two are never held
  // together.
  ORVALUNE_POD5_ASSIGN_OR_RETURN(std::shared_ptr<Dataset> dataset, Dataset::open_with(source));

  auto lock = DatasetCache::lock();
  auto [it, inserted] = GLOBAL_DATASET_CACHE().datasets.try_emplace(std::move(key), std::move(dataset));
  return it->second;
}

}  // namespace orvalune::pod5
