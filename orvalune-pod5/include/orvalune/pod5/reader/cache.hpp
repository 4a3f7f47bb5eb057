#pragma once
// The two process-wide caches: open Readers by canonical path, and Datasets by source. Entries
// are never evicted; files changed on disk after they were cached are not noticed. Each cache has
// one mutex, held only to look up or insert, never while a file is opened, walked or indexed, and
// the two are never held together. Two threads that miss on the same key may both open it; the
// first to insert wins and the other's copy is dropped.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvalune/pod5/error.hpp"
#include "orvalune/pod5/reader/dataset.hpp"
#include "orvalune/pod5/reader/file_reader.hpp"

namespace orvalune::pod5 {

// The canonical path (absolute, links resolved); the path as given when that fails.
std::filesystem::path cache_key(const std::filesystem::path& path);

struct ReaderCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<Reader>> readers;  // by cache_key text
};
ReaderCache& GLOBAL_CACHE();

// The shared Reader of a file, opened on first use under its canonical path. A freshly opened
// file with at most ORVALUNE_AUTOINDEX_MAX reads gets its read index built at once.
Result<std::shared_ptr<Reader>> cached_reader(const std::filesystem::path& path);

struct DatasetKey {
  std::vector<std::filesystem::path> roots;
  bool recursive = true;
  std::string extension = ".pod5";
  bool operator==(const DatasetKey&) const = default;
};

struct DatasetKeyHash {
  std::size_t operator()(const DatasetKey& key) const noexcept;
};

struct DatasetCache {
  std::mutex mutex;
  std::unordered_map<DatasetKey, std::shared_ptr<Dataset>, DatasetKeyHash> datasets;
  // Acquires the mutex of GLOBAL_DATASET_CACHE.
  static std::unique_lock<std::mutex> lock();
};
DatasetCache& GLOBAL_DATASET_CACHE();

// The shared Dataset of a source path, opened on first use.
Result<std::shared_ptr<Dataset>> cached_dataset(const std::filesystem::path& source);

}  // namespace orvalune::pod5
