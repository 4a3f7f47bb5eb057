#pragma once
// The two process-wide caches: open Readers by canonical path, and Datasets by source. Entries
// stay until the file behind a Reader changes on disk: a call that finds its Reader's file changed
// (Reader::check_unchanged_on_disk) drops that Reader and every Dataset holding it, and the next
// use opens the file afresh. Files added to or removed from a cached directory are not noticed
// until then. Each cache has
// one mutex, held only to look up or insert, never while a file is opened, walked or indexed, and
// the two are never held together. Two threads that miss on the same key may both open it; the
// first to insert wins and the other's copy is dropped. The mutexes are fork-safe (see
// orvalune/fork_safety.hpp): a worker forked while a thread of the parent was looking up a file
// finds them free and the maps whole.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvalune/fork_safety.hpp"
#include "orvalune/pod5/error.hpp"
#include "orvalune/pod5/reader/dataset.hpp"
#include "orvalune/pod5/reader/file_reader.hpp"

namespace orvalune::pod5 {

// The canonical path (absolute, links resolved); the path as given when that fails.
std::filesystem::path cache_key(const std::filesystem::path& path);

struct ReaderCache {
  ForkSafeMutex mutex;
  std::unordered_map<std::string, std::shared_ptr<Reader>> readers;  // by cache_key text
};
ReaderCache& GLOBAL_CACHE();

// The shared Reader of a file, opened on first use under its canonical path, and opened afresh
// when the cached one's file has changed on disk since. A freshly opened file with at most
// ORVALUNE_AUTOINDEX_MAX reads gets its read index built at once.
Result<std::shared_ptr<Reader>> cached_reader(const std::filesystem::path& path);

// Drops `reader` from GLOBAL_CACHE and every Dataset holding it from GLOBAL_DATASET_CACHE, so that
// the next use of its path opens the file afresh. Handles already taken stay valid.
void forget_reader(const Reader& reader);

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
  ForkSafeMutex mutex;
  std::unordered_map<DatasetKey, std::shared_ptr<Dataset>, DatasetKeyHash> datasets;
  // Acquires the mutex of GLOBAL_DATASET_CACHE.
  static std::unique_lock<ForkSafeMutex> lock();
};
DatasetCache& GLOBAL_DATASET_CACHE();

// The shared Dataset of a source path, opened on first use.
Result<std::shared_ptr<Dataset>> cached_dataset(const std::filesystem::path& source);

}  // namespace orvalune::pod5
