#include "orvalune/pod5/bulk.hpp"

#include <arrow/ipc/reader.h>
#include <arrow/record_batch.h>
#include <arrow/status.h>
#include <fmt/format.h>

#include <map>
#include <numeric>
#include <unordered_set>

#include "orvalune/pod5/arrow_helpers.hpp"
#include "orvalune/pod5/reader/cache.hpp"
#include "orvalune/pod5/reader/dataset.hpp"
#include "orvalune/pod5/reader/file_reader.hpp"
#include "orvalune/pod5/uuid.hpp"

namespace orvalune::pod5 {
namespace {

using WantedSet = std::unordered_set<ReadId, ReadIdHash>;

// Calibration and the run-info record (owned by its Reader, which the dataset keeps alive) of a
// found read; the run labels are copied only into the final records.
struct ReadMeta {
  float calibration_offset;
  float calibration_scale;
  const RunInfoData* run_info;  // null when the read names no record of its owning file
};

WantedSet parse_wanted(std::span<const std::string> ids) {
  WantedSet wanted;
  wanted.reserve(ids.size());
  for (const auto& text : ids) {
    if (auto id = parse_uuid(text)) wanted.insert(*id);
  }
  return wanted;
}

// Finds the wanted reads of one file and appends their reads-table records to `found`: look up
// the index, then decode each touched reads-table batch once and check every hit against it, so
// that a stale index can never hand out another read's signal.
Status look_up_file(const Reader& reader, const WantedSet& wanted, std::vector<ReadData>& found) {
  ORVALUNE_POD5_ASSIGN_OR_RETURN(const ReadIndex* index, reader.read_index());
  std::map<std::uint32_t, std::vector<std::pair<ReadId, std::uint32_t>>> by_batch;
  for (const ReadId& id : wanted) {
    if (auto pos = index->lookup(id)) by_batch[pos->batch_idx].emplace_back(id, pos->row_idx);
  }

  const EmbeddedFile* table = reader.find_embedded(ContentType::ReadsTable);
  if (table == nullptr) return std::unexpected(Error::missing_required_field("reads table"));
  ORVALUNE_POD5_ASSIGN_OR_RETURN(auto arrow_reader, reader.create_arrow_reader_with_projection(*table));

  const int batch_count = arrow_reader->num_record_batches();
  for (const auto& [b, hits] : by_batch) {
    // Arrow does not range-check the batch number itself in release builds.
    if (b >= static_cast<std::uint32_t>(batch_count)) {
      return std::unexpected(Error::arrow(arrow::Status::IndexError(fmt::format(
          "record batch {} requested from a table of {} record batches", b, batch_count))));
    }
    auto batch = arrow_reader->ReadRecordBatch(static_cast<int>(b));
    if (!batch.ok()) return std::unexpected(Error::arrow(batch.status()));
    ORVALUNE_POD5_ASSIGN_OR_RETURN(auto view, ReadsBatchView::from_batch(*std::move(batch)));
    const auto rows = static_cast<std::uint64_t>(view.num_rows());
    for (const auto& [id, row] : hits) {
      if (row >= rows) {
        return std::unexpected(Error::read_index_row_out_of_range(id, row, b, rows));
      }
      auto stored = uuid_from_bytes(view.read_id_bytes(row));
      if (!stored) return std::unexpected(Error::invalid_uuid(stored.error()));
      if (*stored != id) return std::unexpected(Error::read_index_read_mismatch(id, b, row, *stored));
      ORVALUNE_POD5_ASSIGN_OR_RETURN(ReadData read, view.read_data(row));
      found.push_back(std::move(read));
    }
  }
  return {};
}

}  // namespace

std::expected<std::vector<BulkSignal>, std::string> read_signals_by_ids(
    std::string_view path, std::span<const std::string> ids) {
  const WantedSet wanted = parse_wanted(ids);

  auto dataset = cached_dataset(std::filesystem::path(path));
  if (!dataset) {
    return std::unexpected(
        fmt::format("Failed to open POD5 source {}: {}", path, dataset.error().message()));
  }
  const auto& files = (*dataset)->files();

  // Every file this call reads from must still be the file that was mapped: a page past the end
  // of a file cut short since would kill the process. (A file cut short while this call is
  // reading it is a race no check can close.) The look-up below visits every file.
  std::vector<std::size_t> touched(files.size());
  std::iota(touched.begin(), touched.end(), std::size_t{0});
  if (auto st = (*dataset)->check_unchanged_on_disk(touched); !st) {
    return std::unexpected(
        fmt::format("Failed to open POD5 source {}: {}", path, st.error().message()));
  }

  std::vector<ReadData> found;
  std::vector<std::size_t> found_in;  // file position of each found record
  if (!wanted.empty()) {
    for (std::size_t f = 0; f < files.size(); ++f) {
      if (auto st = look_up_file(*files[f].reader, wanted, found); !st) {
        return std::unexpected(fmt::format("Failed to look up reads: {}",
                                           (*dataset)->in_file(f, st.error()).message()));
      }
      found_in.resize(found.size(), f);
    }
  }

  // Run labels come from the run-info record of the file that owns the identifier.
  std::unordered_map<ReadId, ReadMeta, ReadIdHash> meta;
  meta.reserve(found.size());
  Result<const IdIndex*> owners = nullptr;
  if (!found.empty()) owners = (*dataset)->id_index();
  if (!owners) {
    return std::unexpected(fmt::format("Failed to resolve owning file: {}", owners.error().message()));
  }
  // An identifier held by several files is delivered once, from the file the identifier index
  // names as its owner (the last in dataset order). Its signal rows are only meaningful in the
  // file they were read from, so the other files' records are dropped rather than decoded
  // against the owner's signal table.
  std::vector<bool> keep(found.size(), true);
  for (std::size_t k = 0; k < found.size(); ++k) {
    const ReadData& read = found[k];
    ReadMeta m{read.calibration_offset, read.calibration_scale, nullptr};
    if (auto owner = (*owners)->find(read.read_id); owner != (*owners)->end()) {
      if (owner->second != found_in[k]) {
        keep[k] = false;
        continue;
      }
      const auto& run_info = files[owner->second].reader->run_info();
      // A negative dictionary key names no record either.
      if (read.run_info_key >= 0 && static_cast<std::size_t>(read.run_info_key) < run_info.size()) {
        m.run_info = &run_info[read.run_info_key];
      }
    }
    meta.insert_or_assign(read.read_id, m);
  }

  std::vector<BulkRequest> requests;
  requests.reserve(found.size());
  for (std::size_t k = 0; k < found.size(); ++k) {
    if (keep[k]) requests.emplace_back(found[k].read_id, std::move(found[k].signal_rows));
  }
  found.clear();
  auto decoded = (*dataset)->decode_bulk(std::move(requests));
  if (!decoded) {
    return std::unexpected(fmt::format("Signal extraction failed: {}", decoded.error().message()));
  }

  std::vector<BulkSignal> out;
  out.reserve(decoded->size());
  for (auto& [id, samples] : *decoded) {
    BulkSignal s;
    s.read_id = uuid_text(id);
    s.signal = std::move(samples);
    if (auto m = meta.find(id); m != meta.end()) {
      s.calibration_offset = m->second.calibration_offset;
      s.calibration_scale = m->second.calibration_scale;
      if (const RunInfoData* run_info = m->second.run_info) {
        s.run_id = run_info->acquisition_id;
        s.flow_cell_id = run_info->flow_cell_id;
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::expected<std::unordered_map<std::string, std::vector<std::int16_t>>, std::string>
read_signal_map_by_ids(std::string_view path, std::span<const std::string> ids) {
  auto records = read_signals_by_ids(path, ids);
  if (!records) return std::unexpected(std::move(records).error());
  std::unordered_map<std::string, std::vector<std::int16_t>> map;
  map.reserve(records->size());
  for (auto& r : *records) map.insert_or_assign(std::move(r.read_id), std::move(r.signal));
  return map;
}

}  // namespace orvalune::pod5
