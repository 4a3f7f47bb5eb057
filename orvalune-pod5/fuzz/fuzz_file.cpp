// A whole POD5 file, as the bulk reader uses it: open from memory, count and index the reads,
// look reads up in every reads-table batch both directly and through Arrow (which must agree),
// decode every reads-table row and the signal of every read (all at once, then the first few one
// by one so that one bad read does not hide the others).

#include <arrow/ipc/reader.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "orvalune/pod5/arrow_helpers.hpp"
#include "orvalune/pod5/reader/file_reader.hpp"
#include "orvalune/pod5/reader/reads_lookup.hpp"

using namespace orvalune::pod5;

namespace {
constexpr int kMaxBatches = 64;
constexpr std::size_t kMaxReads = 1024;
constexpr std::size_t kSingleReads = 8;
constexpr std::uint64_t kLookupRows = 8;

bool same_reads(const std::vector<ReadData>& a, const std::vector<ReadData>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].read_id != b[i].read_id || a[i].signal_rows != b[i].signal_rows || a[i].run_info_key != b[i].run_info_key ||
        std::memcmp(&a[i].calibration_offset, &b[i].calibration_offset, 4) != 0 ||
        std::memcmp(&a[i].calibration_scale, &b[i].calibration_scale, 4) != 0)
      return false;
  }
  return true;
}

// The direct look-up against Arrow's, both ways. Once Arrow has taken a batch of the table (its
// footer, schema and dictionaries pass), the direct path, given the same hits of any batch, either
// declines (UseArrow) or ends exactly as the Arrow path does: the same reads, or the same error.
// So wherever it delivers rows Arrow delivers the same, and where Arrow refuses a batch it does
// not deliver. Hits are the batch's first rows with the identifiers Arrow reads there (zeros
// where it reads none, which the direct path must then not match), and a row past the end.
void check_direct_lookup(const Reader& reader) {
  const ReadsLookupLayout& layout = reader.reads_lookup_layout();
  if (!layout.usable) return;
  const Bytes table = reader.bytes().subspan(layout.table_offset, layout.table_length);
  const std::size_t batches = std::min<std::size_t>(layout.blocks.size(), kMaxBatches);
  struct Probe {
    std::vector<std::pair<ReadId, std::uint32_t>> hits;
    Status arrow;
    std::vector<ReadData> arrow_found;
  };
  std::vector<Probe> probes;
  for (std::size_t b = 0; b < batches; ++b) {
    const auto batch = static_cast<std::uint32_t>(b);
    std::vector<std::pair<ReadId, std::uint32_t>> rows;
    auto view = arrow_lookup_view(reader, batch);
    const std::uint64_t count = view ? static_cast<std::uint64_t>(view->num_rows()) : layout.blocks[b].rows;
    for (std::uint64_t r = 0; r < std::min<std::uint64_t>(count, kLookupRows); ++r) {
      ReadId id{};
      if (view) {
        const auto bytes = view->read_id_bytes(static_cast<std::int64_t>(r));
        if (bytes.size() == 16) std::copy(bytes.begin(), bytes.end(), id.begin());
      }
      rows.emplace_back(id, static_cast<std::uint32_t>(r));
    }
    const std::uint32_t past = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, UINT32_MAX));
    for (auto hits : {rows, std::vector<std::pair<ReadId, std::uint32_t>>{{rows.empty() ? ReadId{} : rows[0].first, past}}}) {
      Probe probe{std::move(hits), {}, {}};
      probe.arrow = view ? look_up_in_view(*view, batch, probe.hits, probe.arrow_found)
                         : Status(std::unexpected(view.error()));
      probes.push_back(std::move(probe));
    }
  }
  if (!reader.reads_table_arrow_accepted()) return;  // the direct path reads no batch of this table
  for (std::size_t p = 0; p < probes.size(); ++p) {
    const Probe& probe = probes[p];
    std::vector<ReadData> found;
    auto direct = look_up_batch_direct(layout, table, static_cast<std::uint32_t>(p / 2), probe.hits, found);
    if (direct && *direct == DirectLookup::UseArrow) {
      ORVALUNE_FUZZ_CHECK(found.empty());
      continue;
    }
    if (direct) {
      ORVALUNE_FUZZ_CHECK(probe.arrow.has_value() && same_reads(found, probe.arrow_found));
    } else {
      ORVALUNE_FUZZ_CHECK(!probe.arrow.has_value() && probe.arrow.error().message() == direct.error().message());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::single_thread_pool();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto opened = Reader::open_bytes(std::span<const std::uint8_t>(data, size));
  if (!opened) return 0;
  const Reader& reader = **opened;
  ORVALUNE_FUZZ_CHECK(reader.file_size() == size && !reader.path());

  (void)reader.read_count();
  (void)reader.signal_ipc_footer();
  if (auto index = reader.read_index()) {
    for (const ReadIndexEntry& entry : (*index)->entries()) {
      auto found = (*index)->lookup(entry.read_id);
      ORVALUNE_FUZZ_CHECK(found.has_value());
    }
  }

  check_direct_lookup(reader);

  const EmbeddedFile* table = reader.find_embedded(ContentType::ReadsTable);
  if (table == nullptr) return 0;
  auto arrow_reader = reader.create_arrow_reader_with_projection(*table);
  if (!arrow_reader) return 0;
  std::vector<SignalRequest> requests;
  const int batches = std::min((*arrow_reader)->num_record_batches(), kMaxBatches);
  for (int b = 0; b < batches && requests.size() < kMaxReads; ++b) {
    auto batch = (*arrow_reader)->ReadRecordBatch(b);
    if (!batch.ok()) continue;
    auto view = ReadsBatchView::from_batch(*batch);
    if (!view) continue;
    for (std::int64_t r = 0; r < view->num_rows() && requests.size() < kMaxReads; ++r) {
      auto read = view->read_data(r);
      if (read) requests.emplace_back(requests.size(), std::move(read->signal_rows));
    }
  }
  auto all = reader.get_signal_bulk_prefix(requests);
  if (all) {
    ORVALUNE_FUZZ_CHECK(all->size() == requests.size());
    for (std::size_t i = 0; i < all->size(); ++i) ORVALUNE_FUZZ_CHECK((*all)[i].first == i);
  }
  for (std::size_t i = 0; i < std::min(requests.size(), kSingleReads); ++i)
    (void)reader.get_signal_bulk_prefix(std::span<const SignalRequest>(&requests[i], 1));
  // The same reads through a sink (the one-pass extraction path) fail or succeed alike, and each
  // read's samples have the length the decoder returned for it.
  std::vector<std::size_t> sizes(requests.size(), SIZE_MAX);
  auto sunk = reader.for_each_signal(requests, {}, [&](std::uint64_t key, std::span<const std::int16_t> s) {
    if (key < sizes.size()) sizes[key] = s.size();
  });
  ORVALUNE_FUZZ_CHECK(all.has_value() == sunk.has_value());
  if (all) {
    for (std::size_t i = 0; i < all->size(); ++i) ORVALUNE_FUZZ_CHECK(sizes[i] == (*all)[i].second.size());
  }
  return 0;
}
