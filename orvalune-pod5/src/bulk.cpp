#include "orvalune/pod5/bulk.hpp"

#include <arrow/ipc/reader.h>
#include <arrow/record_batch.h>
#include <arrow/status.h>
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <numeric>

#include "orvalune/parallel.hpp"
#include "orvalune/pod5/arrow_helpers.hpp"
#include "orvalune/pod5/reader/cache.hpp"
#include "orvalune/pod5/reader/dataset.hpp"
#include "orvalune/pod5/reader/file_reader.hpp"
#include "orvalune/pod5/reader/read_index.hpp"
#include "orvalune/pod5/reader/reads_lookup.hpp"
#include "orvalune/pod5/uuid.hpp"

namespace orvalune::pod5 {
namespace {

// Calibration and the run-info record (owned by its Reader, which the dataset keeps alive) of a
// found read; the run labels are copied only into the final records.
struct ReadMeta {
  float calibration_offset;
  float calibration_scale;
  const RunInfoData* run_info;  // null when the read names no record of its owning file
};

// The wanted identifiers, sorted and without duplicates: sorted, they are looked up in the
// order the read indexes keep them, and need no hash set.
std::vector<ReadId> parse_wanted(std::span<const std::string> ids) {
  std::vector<ReadId> wanted;
  wanted.reserve(ids.size());
  for (const auto& text : ids) {
    if (auto id = parse_uuid(text)) wanted.push_back(*id);
  }
  std::sort(wanted.begin(), wanted.end(), read_id_less);
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  return wanted;
}

// A wanted identifier of one file and, when the run's identifier table found it in the very index
// the file's Reader keeps, its entry there: its position is then read, not searched for again.
struct Want {
  static constexpr std::size_t kUnplaced = std::numeric_limits<std::size_t>::max();
  ReadId id;
  std::size_t entry = kUnplaced;
};

// Finds reads of one file and appends their reads-table records to `found`: look up the index,
// then decode each touched reads-table batch once and check every hit against it, so that a
// stale index can never hand out another read's signal. Within a batch, reads keep the order of
// `ids`. Batches of the plain layout are read side by side (a batch of many reads costs a
// thousand rows or so); a failure is that of the first failing batch in ascending order, as
// when the batches are visited in turn.
using BatchHits = std::map<std::uint32_t, std::vector<std::pair<ReadId, std::uint32_t>>>;

std::optional<ReadPosition> position_of(const ReadIndex& index, const Want& want) {
  if (want.entry < index.size() && index.id(want.entry) == want.id) return index.position(want.entry);
  return index.lookup(want.id);
}

// The wanted reads of one file by reads-table batch: (identifier, row) in the order of `ids`.
Result<BatchHits> hits_by_batch(const Reader& reader, std::span<const Want> ids) {
  ORVALUNE_POD5_ASSIGN_OR_RETURN(const ReadIndex* index, reader.read_index());
  BatchHits by_batch;
  for (const Want& want : ids) {
    if (auto pos = position_of(*index, want)) by_batch[pos->batch_idx].emplace_back(want.id, pos->row_idx);
  }
  return by_batch;
}

// Asks for the reads-table pieces look_up_file will read (a pass of each kind over every file of
// a call before any file is looked up: on a cold run each read's row would otherwise be waited
// for in turn). Failures are left to the look-up to report.
void will_need_lookup(const Reader& reader, std::span<const Want> ids, bool signal_rows, WillNeed& pages) {
  if (!reader.expects_cold_pages()) return;
  auto by_batch = hits_by_batch(reader, ids);
  if (!by_batch || by_batch->empty()) return;
  const ReadsLookupLayout& layout = reader.reads_lookup_layout();
  if (!layout.usable) return;
  const Bytes table = reader.bytes().subspan(layout.table_offset, layout.table_length);
  for (const auto& [b, hits] : *by_batch) will_need_lookup_rows(layout, table, b, hits, signal_rows, pages);
}

// Whether the reads-table batch header that looking up `ids` in `reader` reads first is in the
// page cache. Failures say yes: the look-up reports them.
bool lookup_cached(const Reader& reader, std::span<const Want> ids) {
  const auto index = reader.read_index();
  if (!index) return true;
  for (const Want& want : ids) {
    const auto pos = position_of(**index, want);
    if (!pos) continue;
    const ReadsLookupLayout& layout = reader.reads_lookup_layout();
    if (pos->batch_idx >= layout.blocks.size() || layout.blocks[pos->batch_idx].offset < 0) return true;
    return reader.page_cached(layout.table_offset + static_cast<std::uint64_t>(layout.blocks[pos->batch_idx].offset));
  }
  return true;
}

Status look_up_file(const Reader& reader, std::span<const Want> ids, std::vector<ReadData>& found) {
  ORVALUNE_POD5_ASSIGN_OR_RETURN(const BatchHits by_batch, hits_by_batch(reader, ids));
  if (by_batch.empty()) return {};

  const ReadsLookupLayout& layout = reader.reads_lookup_layout();
  const Bytes table = layout.usable ? reader.bytes().subspan(layout.table_offset, layout.table_length) : Bytes{};
  std::vector<const std::pair<const std::uint32_t, std::vector<std::pair<ReadId, std::uint32_t>>>*> batches;
  batches.reserve(by_batch.size());
  for (const auto& entry : by_batch) batches.push_back(&entry);
  std::vector<std::vector<ReadData>> found_in(batches.size());
  std::vector<Result<DirectLookup>> direct(batches.size(), DirectLookup::UseArrow);
  // Until Arrow has taken one batch of the table, the first batch goes through Arrow, which judges
  // what the direct path leaves to it (footer, schema, dictionaries); its failure is the call's
  // first, as when the batches are visited in turn.
  std::size_t first_direct = 0;
  if (layout.usable && !reader.reads_table_arrow_accepted()) {
    ORVALUNE_POD5_TRY(look_up_batch_arrow(reader, batches[0]->first, batches[0]->second, found_in[0]));
    first_direct = 1;
  }
  const auto direct_one = [&](std::size_t k) {
    if (k < first_direct || !reader.reads_table_arrow_accepted()) return;
    direct[k] = look_up_batch_direct(layout, table, batches[k]->first, batches[k]->second, found_in[k]);
  };
  if (batches.size() - first_direct == 1) {
    direct_one(first_direct);
  } else if (batches.size() > first_direct) {
    orvalune::parallel_for(batches.size(), direct_one);
  }

  for (std::size_t k = 0; k < batches.size(); ++k) {
    const auto& [b, hits] = *batches[k];
    if (!direct[k]) return std::unexpected(std::move(direct[k]).error());
    if (*direct[k] == DirectLookup::UseArrow && k >= first_direct) {
      ORVALUNE_POD5_TRY(look_up_batch_arrow(reader, b, hits, found_in[k]));
    }
    found.insert(found.end(), std::make_move_iterator(found_in[k].begin()),
                 std::make_move_iterator(found_in[k].end()));
  }
  return {};
}

}  // namespace

namespace {

// What the look-up of a call found: the requests to decode (identifier and signal rows, in
// found order) and, when `with_meta`, each found read's calibration and run-info record, by the
// same position. (Each identifier is looked up in its owning file only, once: no two requests
// carry the same identifier.)
// `dataset` keeps the files (and the run-info records `meta` points to) alive; null when nothing
// was asked for.
struct LookedUp {
  std::shared_ptr<Dataset> dataset;
  std::vector<BulkRequest> requests;
  std::vector<ReadMeta> meta;
  std::vector<std::size_t> owners;  // each request's file, for the decode
};

std::expected<LookedUp, std::string> look_up(std::string_view path, std::span<const std::string> ids,
                                             bool with_meta) {
  const std::vector<ReadId> wanted = parse_wanted(ids);

  auto dataset = cached_dataset(std::filesystem::path(path));
  if (!dataset) {
    return std::unexpected(
        fmt::format("Failed to open POD5 source {}: {}", path, dataset.error().message()));
  }
  // Nothing asked for: no file is read.
  if (wanted.empty()) return LookedUp{};
  const Dataset& ds = **dataset;
  const auto& files = ds.files();

  // Every file this call reads from must still be the file that was mapped: a page past the end
  // of a file cut short since would kill the process. (A file cut short while this call is
  // reading it is a race no check can close.) Building the identifier index reads every file,
  // so until it exists every file is checked; afterwards only the files owning a wanted read.
  auto unchanged = [&](std::span<const std::size_t> positions) -> std::expected<void, std::string> {
    if (auto st = ds.check_unchanged_on_disk(positions); !st) {
      return std::unexpected(
          fmt::format("Failed to open POD5 source {}: {}", path, st.error().message()));
    }
    return {};
  };
  if (!ds.id_index_settled()) {
    std::vector<std::size_t> all(files.size());
    std::iota(all.begin(), all.end(), std::size_t{0});
    if (auto st = unchanged(all); !st) return std::unexpected(std::move(st).error());
  }

  // Only the files that own a wanted read are visited, in dataset order, so that a call's cost
  // follows the reads asked for rather than the number of files. An identifier held by several
  // files is delivered once, from the file the identifier index names as its owner (the last in
  // dataset order): its signal rows are only meaningful in the file they are read from. A single
  // file owns whatever it holds and is asked directly.
  std::map<std::size_t, std::vector<Want>> by_file;
  if (files.size() == 1) {
    for (const ReadId& id : wanted) by_file[0].push_back(Want{id});
  } else {
    auto owners = ds.id_index();
    if (!owners) {
      return std::unexpected(fmt::format("Failed to look up reads: {}", owners.error().message()));
    }
    for (const ReadId& id : wanted) {
      const auto located = (*owners)->locate(id);
      if (!located) continue;
      const bool same_index = located->index == files[located->file].reader->read_index_if_built();
      by_file[located->file].push_back(Want{id, same_index ? located->entry : Want::kUnplaced});
    }
    std::vector<std::size_t> touched;
    touched.reserve(by_file.size());
    for (const auto& [f, file_ids] : by_file) touched.push_back(f);
    if (auto st = unchanged(touched); !st) return std::unexpected(std::move(st).error());
  }

  // The files are looked up side by side when there are several (a batch spread over many files
  // finds a read or two in each, and each costs a reads-table batch decode), then taken in
  // dataset order: the found list, and which failure is reported, are those of a visit in turn.
  std::vector<std::pair<std::size_t, const std::vector<Want>*>> visits;
  visits.reserve(by_file.size());
  for (const auto& [f, file_ids] : by_file) visits.emplace_back(f, &file_ids);
  std::vector<std::vector<ReadData>> found_in(visits.size());
  std::vector<Status> looked_up(visits.size());
  const auto each = [&](const auto& body) {
    if (visits.size() == 1) {
      body(std::size_t{0});
    } else {
      orvalune::parallel_for(visits.size(), body);
    }
  };
  // Files whose last call found their pages cached skip the asking (Reader::expects_cold_pages),
  // unless this call finds otherwise: a few of them are probed, and one page on disk sends every
  // file of the call back to asking (a job's batches are warm or cold together).
  constexpr std::size_t kProbes = 4;
  std::size_t probes = 0;
  for (const auto& [f, file_ids] : visits) {
    const Reader& reader = *files[f].reader;
    if (reader.expects_cold_pages()) continue;
    if (probes++ == kProbes) break;
    if (!lookup_cached(reader, *file_ids)) {
      for (const auto& visit : visits) files[visit.first].reader->saw_pages(false);
      break;
    }
  }
  // Each pass's pieces, of every file, go to the kernel together.
  for (const bool signal_rows : {false, true}) {
    std::vector<WillNeed> pages(visits.size());
    each([&](std::size_t k) {
      will_need_lookup(*files[visits[k].first].reader, *visits[k].second, signal_rows, pages[k]);
    });
    for (std::size_t k = 1; k < pages.size(); ++k) pages[0].take(pages[k]);
    if (!pages.empty()) pages[0].flush();
  }
  each([&](std::size_t k) {
    looked_up[k] = look_up_file(*files[visits[k].first].reader, *visits[k].second, found_in[k]);
  });

  std::vector<ReadData> found;
  std::vector<ReadMeta> meta;
  std::vector<std::size_t> owners;
  for (std::size_t k = 0; k < visits.size(); ++k) {
    const std::size_t f = visits[k].first;
    if (const Status& st = looked_up[k]; !st) {
      return std::unexpected(
          fmt::format("Failed to look up reads: {}", ds.in_file(f, st.error()).message()));
    }
    const std::size_t first = found.size();
    found.insert(found.end(), std::make_move_iterator(found_in[k].begin()),
                 std::make_move_iterator(found_in[k].end()));
    owners.resize(found.size(), f);
    if (!with_meta) continue;
    // Run labels come from the run-info record of the file that owns the identifier.
    const auto& run_info = files[f].reader->run_info();
    for (std::size_t i = first; i < found.size(); ++i) {
      const ReadData& read = found[i];
      ReadMeta m{read.calibration_offset, read.calibration_scale, nullptr};
      // A negative dictionary key names no record either.
      if (read.run_info_key >= 0 && static_cast<std::size_t>(read.run_info_key) < run_info.size()) {
        m.run_info = &run_info[read.run_info_key];
      }
      meta.push_back(m);
    }
  }

  std::vector<BulkRequest> requests;
  requests.reserve(found.size());
  for (auto& read : found) requests.emplace_back(read.read_id, std::move(read.signal_rows));
  found.clear();
  return LookedUp{*dataset, std::move(requests), std::move(meta), std::move(owners)};
}

}  // namespace

std::expected<std::vector<BulkSignal>, std::string> read_signals_by_ids(
    std::string_view path, std::span<const std::string> ids) {
  auto found = look_up(path, ids, /*with_meta=*/true);
  if (!found) return std::unexpected(std::move(found).error());
  if (!found->dataset) return std::vector<BulkSignal>{};
  const auto& meta = found->meta;
  auto decoded = found->dataset->decode_bulk(std::move(found->requests), found->owners);
  if (!decoded) {
    return std::unexpected(fmt::format("Signal extraction failed: {}", decoded.error().message()));
  }

  // decode_bulk keeps the requests' order, so each record's labels are at its own position.
  std::vector<BulkSignal> out(decoded->size());
  orvalune::parallel_for(out.size(), [&](std::size_t p) {
    auto& [id, samples] = (*decoded)[p];
    BulkSignal& s = out[p];
    s.read_id = uuid_text(id);
    s.signal = std::move(samples);
    if (p < meta.size()) {
      s.calibration_offset = meta[p].calibration_offset;
      s.calibration_scale = meta[p].calibration_scale;
      if (const RunInfoData* run_info = meta[p].run_info) {
        s.run_id = run_info->acquisition_id;
        s.flow_cell_id = run_info->flow_cell_id;
      }
    }
  }, /*grain=*/64);
  return out;
}

std::expected<void, std::string> for_each_signal_by_ids(
    std::string_view path, std::span<const std::string> ids,
    const std::function<void(const std::string& read_id, std::span<const std::int16_t> samples)>& sink) {
  auto found = look_up(path, ids, /*with_meta=*/false);  // samples only: no labels
  if (!found) return std::unexpected(std::move(found).error());
  if (!found->dataset) return {};
  std::vector<std::string> texts;
  texts.reserve(found->requests.size());
  for (const auto& request : found->requests) texts.push_back(uuid_text(request.first));
  auto st = found->dataset->decode_bulk_with(
      std::move(found->requests),
      [&](std::uint64_t position, std::span<const std::int16_t> samples) { sink(texts[position], samples); },
      found->owners);
  if (!st) return std::unexpected(fmt::format("Signal extraction failed: {}", st.error().message()));
  return {};
}

std::expected<std::unordered_map<std::string, Samples>, std::string>
read_signal_map_by_ids(std::string_view path, std::span<const std::string> ids) {
  auto records = read_signals_by_ids(path, ids);
  if (!records) return std::unexpected(std::move(records).error());
  std::unordered_map<std::string, Samples> map;
  map.reserve(records->size());
  for (auto& r : *records) map.insert_or_assign(std::move(r.read_id), std::move(r.signal));
  return map;
}

}  // namespace orvalune::pod5
