#include "orvalune/pod5/reader/dataset.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <optional>
#include <unordered_set>

#include "orvalune/parallel.hpp"
#include "orvalune/pod5/compression/vbz.hpp"
#include "orvalune/pod5/env.hpp"
#include "orvalune/pod5/reader/cache.hpp"
#include "orvalune/pod5/reader/file_reader.hpp"
#include "../positioned_file.hpp"
#include "../utf8.hpp"

namespace orvalune::pod5 {
namespace {

constexpr std::string_view kPod5Extension = ".pod5";

// Not noexcept: the UTF-8 check describes a fault in an allocated string.
bool is_pod5_name(std::string_view name) {
  return name.size() > 4 && name.ends_with(kPod5Extension) && is_valid_utf8(name);
}

struct DirId {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirId&) const = default;
};

// One level of the walk. `ancestors` holds the directories being walked above this one: entering
// one of them again would only repeat what is already being listed, forever for a link loop.
std::expected<void, std::error_code> walk(const std::filesystem::path& dir,
                                          std::vector<DirId>& ancestors,
                                          std::vector<std::filesystem::path>& files) {
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::expected<void, std::error_code> result;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(handle);
    if (entry == nullptr) {
      if (errno != 0) result = std::unexpected(std::error_code(errno, std::generic_category()));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::filesystem::path child = dir / name;
    struct stat st;
    const bool is_dir = ::stat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (is_dir) {
      const DirId id{st.st_dev, st.st_ino};
      if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) continue;
      ancestors.push_back(id);
      result = walk(child, ancestors, files);
      ancestors.pop_back();
      if (!result) break;
    } else if (is_pod5_name(name)) {
      files.push_back(std::move(child));
    }
  }
  ::closedir(handle);
  return result;
}

// ["a", "b\"c"]: each path in double quotes, with quotes and backslashes escaped.
std::string quoted_list(const std::vector<std::filesystem::path>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : paths[i].native()) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

}  // namespace


std::expected<void, std::error_code> collect_pod5(const std::filesystem::path& path,
                                                  std::vector<std::filesystem::path>& files) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    files.push_back(path);
    return {};
  }
  std::vector<DirId> ancestors{{st.st_dev, st.st_ino}};
  return walk(path, ancestors, files);
}

Result<std::shared_ptr<Dataset>> Dataset::open_with(const std::filesystem::path& source) {
  std::vector<std::filesystem::path> paths;
  if (auto walked = collect_pod5(source, paths); !walked) {
    return std::unexpected(
        Error::io(fmt::format("scanning {}: {}", source.string(), walked.error().message())));
  }
  // The walk hands back a non-directory source itself and nothing else; everything else was found
  // inside a directory, and only the file's own path tells the user which one failed.
  const bool name_files = !(paths.size() == 1 && paths[0] == source);
  std::stable_sort(paths.begin(), paths.end());  // path order compares component by component
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());

  // One file reached under two names (a link and its target) is opened once.
  std::unordered_set<std::string> keys;
  std::erase_if(paths, [&](const std::filesystem::path& p) {
    return !keys.insert(cache_key(p).native()).second;
  });
  if (paths.empty()) {
    return std::unexpected(Error::invalid_state(fmt::format(
        "no POD5 files found matching '{}' in: {}", kPod5Extension, quoted_list({source}))));
  }

  // Each open waits for its file's first and last pages before it can go on; asked for all at
  // once, a cold run's files are served side by side instead of two at a time.
  constexpr std::uint64_t kTail = 8 * 1024;
  if (paths.size() > 1) {
    orvalune::parallel_for(paths.size(), [&](std::size_t i) { will_need_ends(paths[i], kTail); }, 16);
  }
  auto opened = orvalune::parallel_map<Result<std::shared_ptr<Reader>>>(
      paths.size(), [&](std::size_t i) { return cached_reader(paths[i]); });
  std::vector<DatasetFile> files;
  files.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!opened[i]) {
      if (!name_files) return std::unexpected(std::move(opened[i]).error());
      return std::unexpected(opened[i].error().in_file(paths[i].string()));
    }
    files.push_back({std::move(paths[i]), std::move(*opened[i])});
  }
  auto dataset = std::make_shared<Dataset>(std::move(files), name_files);
  dataset->warm_id_index();
  return dataset;
}

Error Dataset::in_file(std::size_t file, const Error& error) const {
  if (!name_files_ || file >= files_.size()) return error;
  return error.in_file(files_[file].path.string());
}

Status Dataset::check_unchanged_on_disk(std::span<const std::size_t> files) const {
  // One stat per file, side by side when there are many (a call spread over hundreds of files
  // otherwise spends a path walk per file on the calling thread alone).
  constexpr std::size_t kParallelChecks = 64;
  std::vector<Status> checks(files.size());
  const auto check = [&](std::size_t k) {
    if (files[k] < files_.size()) checks[k] = files_[files[k]].reader->check_unchanged_on_disk();
  };
  if (files.size() < kParallelChecks) {
    for (std::size_t k = 0; k < files.size(); ++k) check(k);
  } else {
    orvalune::parallel_for(files.size(), check, 16);
  }
  std::optional<Error> first;
  for (std::size_t k = 0; k < files.size(); ++k) {
    if (checks[k]) continue;
    // Every changed file is dropped now, so that one retry sees them all opened afresh.
    forget_reader(*files_[files[k]].reader);
    if (!first) first = in_file(files[k], checks[k].error());
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

void Dataset::warm_id_index() const {
  // A single file owns every read it holds: its own read index answers alone.
  if (files_.size() <= 1) return;
  constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();
  auto counts = orvalune::parallel_map<std::uint64_t>(files_.size(), [&](std::size_t i) {
    auto n = files_[i].reader->read_count();
    return n ? *n : kUnknown;
  });
  std::uint64_t total = 0;
  for (std::uint64_t n : counts) {
    if (n == kUnknown) {
      total = kUnknown;
      break;
    }
    total += n;  // plain unsigned addition
  }
  if (total <= autoindex_max()) (void)id_index();
}

namespace {

// A file's index for the dataset's identifier table: its own read index, built now if it was not
// (side by side with the other files'); or, when that cannot be built (a stale sidecar, an
// identifier column of another type), an index of the identifier column read leniently, which
// the dataset keeps. Only a file whose identifier column cannot be read at all fails.
struct FileIds {
  const ReadIndex* index = nullptr;
  std::unique_ptr<ReadIndex> own;
};

Result<FileIds> file_ids(const Reader& reader) {
  if (auto built = reader.read_index()) return FileIds{*built, nullptr};
  ORVALUNE_POD5_ASSIGN_OR_RETURN(auto entries, scan_read_ids(reader, /*strict_type=*/false));
  sort_read_index_entries(entries);
  auto own = std::make_unique<ReadIndex>(entries);
  const ReadIndex* index = own.get();
  return FileIds{index, std::move(own)};
}

}  // namespace

Result<const IdIndex*> Dataset::id_index() const {
  using Cell = std::expected<IdIndex, std::string>;
  auto build = [&]() -> Result<std::unique_ptr<Cell>> {
    // Every file's identifier columns are asked for before any is scanned, so that a cold run's
    // files are read side by side (already built indexes need nothing).
    orvalune::parallel_for(files_.size(), [&](std::size_t i) {
      if (files_[i].reader->read_index_if_built() == nullptr) files_[i].reader->will_need_read_ids();
    });
    auto per_file = orvalune::parallel_map<Result<FileIds>>(
        files_.size(), [&](std::size_t i) { return file_ids(*files_[i].reader); });
    std::vector<const ReadIndex*> indexes;
    std::vector<std::unique_ptr<ReadIndex>> owned;
    indexes.reserve(files_.size());
    for (std::size_t i = 0; i < files_.size(); ++i) {
      if (!per_file[i]) return std::make_unique<Cell>(std::unexpected(in_file(i, per_file[i].error()).message()));
      indexes.push_back(per_file[i]->index);
      if (per_file[i]->own) owned.push_back(std::move(per_file[i]->own));
    }
    auto index = IdIndex::build(std::move(indexes), std::move(owned));
    detail::count_index_build(detail::IndexKind::Id);
    if (!index) return std::make_unique<Cell>(std::unexpected(index.error().message()));
    return std::make_unique<Cell>(std::move(*index));
  };
  ORVALUNE_POD5_ASSIGN_OR_RETURN(const Cell* cell, id_index_cell_.get_or_build(build));
  // A failure is permanent for this dataset: the same text on every call, never retried.
  if (!*cell) return std::unexpected(Error::invalid_state(cell->error()));
  return &**cell;
}

Result<Dataset::Groups> Dataset::group_by_owner(std::vector<BulkRequest>& reads,
                                                std::span<const std::size_t> known) const {
  // A single file owns every read asked of it; only several files need the identifier index.
  const IdIndex* owners = nullptr;
  if (known.size() != reads.size()) known = {};
  if (files_.size() > 1 && known.empty()) {
    ORVALUNE_POD5_ASSIGN_OR_RETURN(owners, id_index());
  }
  Groups g;
  g.groups.resize(files_.size());
  g.ids.resize(files_.size());
  for (std::size_t p = 0; p < reads.size(); ++p) {
    std::size_t file = known.empty() ? 0 : known[p];
    if (owners != nullptr) {
      auto owner = owners->owner(reads[p].first);
      if (!owner) return std::unexpected(Error::read_id_not_found(reads[p].first));
      file = *owner;
    }
    if (file >= files_.size()) return std::unexpected(Error::read_id_not_found(reads[p].first));
    g.groups[file].emplace_back(p, std::move(reads[p].second));
    g.ids[file].push_back(reads[p].first);
  }
  for (std::size_t f = 0; f < files_.size(); ++f) {
    if (!g.groups[f].empty()) g.touched.push_back(f);
  }
  return g;
}

// The files' groups decode side by side: a batch spread over many files holds a read or two per
// file, too little to keep the pool busy within one file, and one file after another left the
// workers waiting at every file. Every file of a wave is planned (its rows located, its bytes
// asked of the disk) before any is decoded, so that a cold batch has all its files' requests in
// flight at once; waves bound the descriptors a call holds open. Failures are reported for the
// first file, in dataset order, whose group failed, as when the files were visited in turn.
Status Dataset::decode_groups(Groups g, const std::function<Samples&(std::uint64_t)>& into,
                              const std::function<void(std::uint64_t, const Samples&)>& done) const {
  constexpr std::size_t kFilesPerWave = 128;
  const auto each = [](std::size_t n, const auto& body) {
    if (n == 1) {
      body(0);
    } else {
      orvalune::parallel_for(n, body);
    }
  };
  // One ceiling for the whole call, whichever files its reads lie in.
  InflateBudget budget(max_inflate_mib());
  for (std::size_t first = 0; first < g.touched.size(); first += kFilesPerWave) {
    const std::span<const std::size_t> wave =
        std::span<const std::size_t>(g.touched).subspan(first, std::min(kFilesPerWave, g.touched.size() - first));
    // Each step's requests, of every file of the wave, go to the kernel together.
    std::vector<WillNeed> pages(wave.size());
    const auto flush = [&] {
      for (std::size_t k = 1; k < pages.size(); ++k) pages[0].take(pages[k]);
      pages[0].flush();
    };
    each(wave.size(), [&](std::size_t k) { files_[wave[k]].reader->will_need_signal_rows(g.groups[wave[k]], pages[k]); });
    flush();
    std::vector<Result<PlannedSignal>> planned(wave.size());
    each(wave.size(), [&](std::size_t k) {
      const std::size_t f = wave[k];
      planned[k] = files_[f].reader->plan_signal(std::move(g.groups[f]), g.ids[f], &pages[k]);
    });
    flush();
    std::vector<Status> decoded(wave.size());
    each(wave.size(), [&](std::size_t k) {
      if (planned[k]) decoded[k] = files_[wave[k]].reader->decode_planned(*planned[k], into, done, &budget);
    });
    for (std::size_t k = 0; k < wave.size(); ++k) {
      if (!planned[k]) return std::unexpected(in_file(wave[k], planned[k].error()));
      if (!decoded[k]) return std::unexpected(in_file(wave[k], decoded[k].error()));
    }
  }
  return {};
}

Result<std::vector<BulkSamples>> Dataset::decode_bulk(std::vector<BulkRequest> reads,
                                                     std::span<const std::size_t> owners) const {
  ORVALUNE_POD5_ASSIGN_OR_RETURN(Groups g, group_by_owner(reads, owners));
  std::vector<Samples> slots(reads.size());
  std::vector<std::uint8_t> filled(reads.size(), 0);
  ORVALUNE_POD5_TRY(decode_groups(
      std::move(g), [&](std::uint64_t p) -> Samples& { return slots[p]; },
      [&](std::uint64_t p, const Samples&) { filled[p] = 1; }));

  std::vector<BulkSamples> out;
  out.reserve(reads.size());
  for (std::size_t p = 0; p < reads.size(); ++p) {
    if (!filled[p]) {
      return std::unexpected(
          Error::invalid_state("every position was filled by its owning file's bucket"));
    }
    out.emplace_back(reads[p].first, std::move(slots[p]));
  }
  return out;
}

Status Dataset::decode_bulk_with(std::vector<BulkRequest> reads, const SampleSink& sink,
                                 std::span<const std::size_t> owners) const {
  ORVALUNE_POD5_ASSIGN_OR_RETURN(Groups g, group_by_owner(reads, owners));
  return decode_groups(
      std::move(g),
      [](std::uint64_t) -> Samples& {
        thread_local Samples samples;
        return samples;
      },
      [&](std::uint64_t p, const Samples& samples) { sink(p, samples); });
}

}  // namespace orvalune::pod5
