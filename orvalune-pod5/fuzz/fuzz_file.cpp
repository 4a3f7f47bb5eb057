// A whole POD5 file, as the bulk reader uses it: open from memory, count and index the reads,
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
}  // namespace

// The look-up columns read straight from the batch's buffers give exactly what Arrow's view of
// the same batch gives, whenever the direct path takes the batch at all.
static void check_direct_lookup(const Reader& reader, const std::shared_ptr<arrow::RecordBatch>& batch, std::uint32_t b) {
  const ReadsLookupLayout& layout = reader.reads_lookup_layout();
  if (!layout.usable) return;
  const Bytes table = reader.bytes().subspan(layout.table_offset, layout.table_length);
  auto view = ReadsBatchView::for_lookup(batch);
  for (std::int64_t r = 0; r < std::min<std::int64_t>(batch->num_rows(), 16); ++r) {
    ReadId id{};
    if (view) {
      const auto bytes = view->read_id_bytes(r);
      if (bytes.size() == 16) std::copy(bytes.begin(), bytes.end(), id.begin());
    }
    const std::pair<ReadId, std::uint32_t> hit{id, static_cast<std::uint32_t>(r)};
    std::vector<ReadData> found;
    auto direct = look_up_batch_direct(layout, table, b, std::span(&hit, 1), found);
    if (!direct || *direct != DirectLookup::Done) continue;
    ORVALUNE_FUZZ_CHECK(view.has_value());
    auto expected = view->signal_data(r);
    ORVALUNE_FUZZ_CHECK(expected.has_value() && found.size() == 1);
    const ReadData& got = found[0];
    ORVALUNE_FUZZ_CHECK(got.read_id == expected->read_id && got.signal_rows == expected->signal_rows &&
                        got.run_info_key == expected->run_info_key);
    ORVALUNE_FUZZ_CHECK(std::memcmp(&got.calibration_offset, &expected->calibration_offset, 4) == 0 &&
                        std::memcmp(&got.calibration_scale, &expected->calibration_scale, 4) == 0);
  }
}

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

  const EmbeddedFile* table = reader.find_embedded(ContentType::ReadsTable);
  if (table == nullptr) return 0;
  auto arrow_reader = reader.create_arrow_reader_with_projection(*table);
  if (!arrow_reader) return 0;
  std::vector<SignalRequest> requests;
  const int batches = std::min((*arrow_reader)->num_record_batches(), kMaxBatches);
  for (int b = 0; b < batches && requests.size() < kMaxReads; ++b) {
    auto batch = (*arrow_reader)->ReadRecordBatch(b);
    if (!batch.ok()) continue;
    check_direct_lookup(reader, *batch, static_cast<std::uint32_t>(b));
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
