#pragma once
// A POD5 source (one file, or a directory tree searched for ".pod5" files) as an ordered list of
// open Readers, with an identifier index that maps every read identifier to the file holding it.
// Datasets are built once per source and shared through the dataset cache (cache.hpp).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvalune/pod5/error.hpp"
#include "orvalune/pod5/reader/file_reader.hpp"
#include "orvalune/pod5/reader/id_index.hpp"
#include "orvalune/pod5/reader/publish_once.hpp"
#include "orvalune/pod5/samples.hpp"

namespace orvalune::pod5 {

class Reader;


struct DatasetFile {
  std::filesystem::path path;  // as found by the directory walk
  std::shared_ptr<Reader> reader;
};

// Appends every POD5 file under `path` to `files`. A path that is not a directory (or cannot be
// examined) is taken as a POD5 file whatever its name. Directories are walked recursively,
// following symbolic links; a link back to a directory already being walked is not entered
// again, so link loops end. Within directories only names ending in ".pod5" are taken.
std::expected<void, std::error_code> collect_pod5(const std::filesystem::path& path,
                                                  std::vector<std::filesystem::path>& files);

// A read to decode: its identifier and its global signal-table rows in reads-table order.
using BulkRequest = std::pair<ReadId, std::vector<std::uint64_t>>;
using BulkSamples = std::pair<ReadId, Samples>;

class Dataset {
 public:
  // Walks, sorts and de-duplicates the files of `source`, opens them in parallel through the
  // reader cache and warms the identifier index when the dataset is small enough.
  static Result<std::shared_ptr<Dataset>> open_with(const std::filesystem::path& source);

  // `name_files`: the files were found by a directory walk, so errors raised while reading one
  // of them name it (in_file); a single-file source is named by the caller's own message.
  explicit Dataset(std::vector<DatasetFile> files, bool name_files = false)
      : files_(std::move(files)), name_files_(name_files) {}
  Dataset(const Dataset&) = delete;
  Dataset& operator=(const Dataset&) = delete;

  const std::vector<DatasetFile>& files() const noexcept { return files_; }

  // An error raised while reading files()[file], led by that file's path when the dataset came
  // from a directory walk: "DIR/sub/b.pod5: Invalid POD5 signature".
  Error in_file(std::size_t file, const Error& error) const;

  // Checks, with one stat each, that the files at these positions of files() are still the ones
  // that were mapped; call it before reading from them. Every changed file's Reader is dropped
  // from the caches, and so is this dataset (cache.hpp), and the first change is returned as
  // Io "file changed on disk since it was opened; ...", through in_file.
  Status check_unchanged_on_disk(std::span<const std::size_t> files) const;

  // Identifier -> owning file, built once over the files' own read indexes (built side by side
  // where missing). An identifier held by several files maps to the last of them. A failure is
  // stored too and returned (InvalidState) on every later call.
  Result<const IdIndex*> id_index() const;
  // Whether id_index() has been attempted already, so that calling it reads no file.
  bool id_index_settled() const noexcept { return id_index_cell_.get() != nullptr; }

  // Builds the identifier index now when the dataset has several files and at most
  // ORVALUNE_AUTOINDEX_MAX reads in all; failures are left for the first real use to report.
  void warm_id_index() const;

  // Decodes the complete signal of every read, sending each to the file that the identifier
  // index names as its owner (a single-file dataset needs no index). Results are in input order.
  // `owners`, when given, holds each read's owning file as the index named it already (a look-up
  // asked it), so that it is not asked again.
  Result<std::vector<BulkSamples>> decode_bulk(std::vector<BulkRequest> reads,
                                               std::span<const std::size_t> owners = {}) const;
  // The same decode, each read's samples handed to sink(position in `reads`, samples) on the
  // worker that decoded them, in a buffer of that worker reused for its next read, instead of
  // being returned. Fails as decode_bulk does.
  Status decode_bulk_with(std::vector<BulkRequest> reads, const SampleSink& sink,
                          std::span<const std::size_t> owners = {}) const;

 private:
  // Reads grouped by owning file; the request key is the read's position in the request list.
  struct Groups {
    std::vector<std::vector<SignalRequest>> groups;
    std::vector<std::vector<ReadId>> ids;  // what each read's rows must carry
    std::vector<std::size_t> touched;      // files with a group, in dataset order
  };
  Result<Groups> group_by_owner(std::vector<BulkRequest>& reads, std::span<const std::size_t> owners) const;
  // Decodes every group into into(position) and hands it to done(position, samples).
  Status decode_groups(Groups g, const std::function<Samples&(std::uint64_t)>& into,
                       const std::function<void(std::uint64_t, const Samples&)>& done) const;

  std::vector<DatasetFile> files_;
  bool name_files_ = false;
  PublishOnce<std::expected<IdIndex, std::string>> id_index_cell_;
};

}  // namespace orvalune::pod5
