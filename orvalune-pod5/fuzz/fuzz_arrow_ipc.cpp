// The Arrow IPC fast path over a signal table: the footer FlatBuffer and its schema, batch row
// counts with and without claims (as a sidecar supplies them), record-batch buffers (compressed
// bodies decompressed) and signal-row extraction.
//
// Input: 4 header bytes [mode, a, b, c], then the embedded Arrow IPC file.
//   mode % 4 == 0  no claim
//   mode % 4 == 1  the true per-batch rows with c rows moved from batch a to batch b (a stale
//                  claim that keeps the first and last count when a and b are inner batches)
//   mode % 4 == 2  a claimed total: the true total plus the signed byte a
//   mode % 4 == 3  a per-batch list made up from a, b, c

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <vector>

#include "fuzz_support.hpp"
#include "orvalune/pod5/arrow_ipc.hpp"
#include "orvalune/pod5/reader/signal_extractor.hpp"

using namespace orvalune::pod5;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::single_thread_pool();
  return 0;
}

namespace {

void use_footer(const ArrowIpcFooter& footer, Bytes table) {
  ORVALUNE_FUZZ_CHECK(footer.row_starts.size() == footer.blocks.size() + 1);
  ORVALUNE_FUZZ_CHECK(footer.row_starts.back() == footer.total_rows);
  for (const BatchBlock& block : footer.blocks) {
    auto batch = ParsedBatch::parse(table, block);
    if (!batch) continue;
    auto body = batch->body(table);
    if (!body) continue;
    ByteBuffer storage;
    for (std::size_t j = 0; j < batch->buffers.size(); ++j) {
      auto buffer = batch->buffer(*body, j);
      if (buffer) fuzz::touch(*buffer);
      // Values of a buffer: decompressed within the bounds, or the stored bytes themselves.
      for (const std::uint64_t need : {std::uint64_t{0}, 8 * block.rows + 8}) {
        auto values = batch->buffer_values(*body, j, need, storage);
        if (!values) continue;
        fuzz::touch(*values);
        ORVALUNE_FUZZ_CHECK(buffer.has_value());
        if (!batch->compression)
          ORVALUNE_FUZZ_CHECK(values->data() == buffer->data() && values->size() == buffer->size());
      }
    }
  }
  // Every row, a row past the end, and one row twice; capped so a huge claim stays cheap.
  std::vector<std::uint64_t> rows(std::min<std::uint64_t>(footer.total_rows, 512));
  std::iota(rows.begin(), rows.end(), std::uint64_t{0});
  if (!rows.empty()) rows.push_back(rows.front());
  auto chunks = extract_signal_rows(footer, table, rows);
  if (chunks) {
    ORVALUNE_FUZZ_CHECK(chunks->size() == rows.size());
    for (const RawSignalChunk& chunk : *chunks) fuzz::touch(chunk.data);
  }
  const std::uint64_t past[] = {footer.total_rows};
  ORVALUNE_FUZZ_CHECK(!extract_signal_rows(footer, table, past));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint8_t mode = data[0] % 4, a = data[1], b = data[2], c = data[3];
  const Bytes table(data + 4, size - 4);

  auto fb = footer_flatbuffer(table);
  if (!fb) return 0;
  auto plain = parse_footer_flatbuffer(*fb, table);
  if (plain) use_footer(*plain, table);

  std::vector<std::uint64_t> claimed;
  if (mode == 1 && plain && !plain->blocks.empty()) {
    for (const BatchBlock& block : plain->blocks) claimed.push_back(block.rows);
    const std::size_t from = a % claimed.size(), to = b % claimed.size();
    const std::uint64_t moved = std::min<std::uint64_t>(c, claimed[from]);
    claimed[from] -= moved;
    claimed[to] += moved;
  } else if (mode == 3) {
    for (std::size_t k = 0; k <= a % 8; ++k) claimed.push_back(b + k * c);
  }

  Result<ArrowIpcFooter> parsed = std::unexpected(Error::invalid_arrow_ipc("no claim"));
  if (mode == 1 || mode == 3) {
    parsed = parse_footer_flatbuffer(*fb, table, std::span<const std::uint64_t>(claimed));
  } else if (mode == 2) {
    const std::uint64_t total = plain ? plain->total_rows : 0;
    parsed = parse_footer_flatbuffer(*fb, table, std::nullopt,
                                     total + static_cast<std::uint64_t>(static_cast<std::int8_t>(a)));
  }
  if (parsed) use_footer(*parsed, table);
  return 0;
}
