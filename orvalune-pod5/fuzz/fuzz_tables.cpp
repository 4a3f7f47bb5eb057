// The reads and run-info tables: an embedded Arrow IPC file opened with Arrow's reader, then
// every record batch decoded as a reads-table batch (every row) and as a run-info batch.

#include <arrow/buffer.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "orvalune/pod5/arrow_helpers.hpp"

using namespace orvalune::pod5;

namespace {
constexpr int kMaxBatches = 64;
constexpr std::int64_t kMaxRows = 4096;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Opened the way a Reader opens an embedded table: in place, without threads.
  auto buffer = std::make_shared<arrow::Buffer>(data, static_cast<std::int64_t>(size));
  auto input = std::make_shared<arrow::io::BufferReader>(buffer);
  auto options = arrow::ipc::IpcReadOptions::Defaults();
  options.use_threads = false;
  auto opened = arrow::ipc::RecordBatchFileReader::Open(input, options);
  if (!opened.ok()) return 0;
  auto reader = *opened;

  (void)read_run_info_table(*reader);
  const int batches = std::min(reader->num_record_batches(), kMaxBatches);
  for (int b = 0; b < batches; ++b) {
    auto batch = reader->ReadRecordBatch(b);
    if (!batch.ok()) continue;
    (void)decode_run_info_batch(**batch);
    (void)parse_map_column(**batch, "context_tags", 0);
    (void)parse_map_column(**batch, "tracking_id", (*batch)->num_rows() - 1);
    // The bulk lookup's view binds fewer columns: it must fail no later than the full one, and
    // agree with it on every field it reads.
    auto lookup = ReadsBatchView::for_lookup(*batch);
    auto view = ReadsBatchView::from_batch(*batch);
    if (view) ORVALUNE_FUZZ_CHECK(lookup.has_value());
    if (lookup) {
      const std::int64_t rows = std::min(lookup->num_rows(), kMaxRows);
      for (std::int64_t r = 0; r < rows; ++r) {
        auto some = lookup->signal_data(r);
        if (!view) continue;
        auto all = view->read_data(r);
        ORVALUNE_FUZZ_CHECK(some.has_value() == all.has_value());
        if (some) {
          ORVALUNE_FUZZ_CHECK(some->read_id == all->read_id && some->signal_rows == all->signal_rows &&
                              some->run_info_key == all->run_info_key);
        }
      }
    }
    if (!view) continue;
    const std::int64_t rows = std::min(view->num_rows(), kMaxRows);
    for (std::int64_t r = 0; r < rows; ++r) {
      fuzz::touch(view->read_id_bytes(r));
      (void)view->signal_rows(r);
      (void)view->read_data(r);
    }
    ORVALUNE_FUZZ_CHECK(view->read_id_bytes(view->num_rows()).empty());
    ORVALUNE_FUZZ_CHECK(!view->read_data(view->num_rows()));
  }
  return 0;
}
