// A whole POD5 file, as the bulk reader uses it: open from memory, count and index the reads,
// decode every reads-table row and the signal of every read (all at once, then the first few one
// by one so that one bad read does not hide the others).

#include <arrow/ipc/reader.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "orvalune/pod5/arrow_helpers.hpp"
#include "orvalune/pod5/reader/file_reader.hpp"

using namespace orvalune::pod5;

namespace {
constexpr int kMaxBatches = 64;
constexpr std::size_t kMaxReads = 1024;
constexpr std::size_t kSingleReads = 8;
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
