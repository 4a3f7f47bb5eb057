#pragma once
// The Arrow IPC fast path: the few FlatBuffers tables of an embedded Arrow IPC file that tell how
// many rows each record batch holds and where the buffers of one batch lie, read straight from the
// mapped bytes with bounds-checked little-endian loads. No Arrow arrays and no FlatBuffers object
// model are built. Every failure is InvalidArrowIpc.
//
// Results hold positions as numbers, never pointers, so they stay valid as long as the bytes they
// were parsed from (the Reader's map) live.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvalune/pod5/error.hpp"

namespace orvalune::pod5 {

using Bytes = std::span<const std::uint8_t>;

// Bounds-checked readers. Failure texts: "<w> read offset overflow" when position + width
// overflows, "<w> read out of bounds" when it passes the end (w = u16, u32, i32, i64).
Result<std::uint16_t> read_u16_le(Bytes buf, std::uint64_t pos);
Result<std::uint32_t> read_u32_le(Bytes buf, std::uint64_t pos);
Result<std::int32_t> read_i32_le(Bytes buf, std::uint64_t pos);
Result<std::int64_t> read_i64_le(Bytes buf, std::uint64_t pos);
// buf[offset, offset + count): "slice offset overflow" or "slice out of bounds".
Result<Bytes> slice_at(Bytes buf, std::uint64_t offset, std::uint64_t count);
// position - offset, the FlatBuffers way to find a vtable: "Invalid negative FlatBuffer offset".
Result<std::uint64_t> fb_sub_offset(std::uint64_t pos, std::int32_t offset);

// One record batch of the footer. It occupies [offset, offset + metadata_length + body_length)
// of the embedded file.
struct BatchBlock {
  std::int64_t offset = 0;
  std::int64_t body_length = 0;
  std::uint64_t rows = 0;
  std::int32_t metadata_length = 0;
  bool operator==(const BatchBlock&) const = default;
};

struct ArrowIpcFooter {
  std::vector<BatchBlock> blocks;         // footer order
  std::vector<std::uint64_t> row_starts;  // blocks.size() + 1 entries; the last is the total
  std::uint64_t first_batch_offset = 8;   // offset of block 0 (8 without blocks)
  std::uint64_t batches_end = 8;          // end of the last block (8 without blocks)
  std::uint64_t total_rows = 0;
  // The row counts came from a caller's claim that only the first and last batch headers
  // confirmed: a batch in between may hold another count, which moves every later row start.
  bool rows_claimed = false;
};

// The footer FlatBuffer of an embedded Arrow IPC file: the F bytes before its length and the
// trailing "ARROW1".
Result<Bytes> footer_flatbuffer(Bytes file);

// Parses the footer into blocks with row counts. A claimed per-batch list is used when it agrees
// with the first and last batch headers (otherwise dropped and every header read); a claimed
// total is checked against the first and last headers and refuted with an error that starts with
// "claimed row total refuted". The two claims are never given together.
Result<ArrowIpcFooter> parse_footer_flatbuffer(Bytes footer, Bytes file,
                                               std::optional<std::span<const std::uint64_t>>
                                                   claimed_rows = std::nullopt,
                                               std::optional<std::uint64_t> claimed_total =
                                                   std::nullopt);

// Row count of the record batch whose message starts at `offset`; reads only its header.
Result<std::uint64_t> parse_batch_row_count(Bytes file, std::int64_t offset);

// Row counts of the listed (block index, block offset) batches, in list order. Serial below
// kParallelRowCountThreshold batches or when ORVALUNE_POD5_FOOTER_SERIAL is on, otherwise on the worker pool; the first
// failure stops the rest.
Result<std::vector<std::pair<std::size_t, std::uint64_t>>> read_row_counts(
    Bytes file, std::span<const std::pair<std::size_t, std::int64_t>> blocks);

// Below this many headers the pool costs more than it saves. A header takes about a microsecond
// to read; starting the pool, on a process's first call, takes about half a millisecond, which
// is most of what a first read of a small file costs when its footer walk starts it.
inline constexpr std::size_t kParallelRowCountThreshold = 256;

// One parsed record-batch message: where its body lies in the embedded file and its buffers.
struct ParsedBatch {
  struct Buffer {
    std::int64_t offset = 0;  // relative to the body
    std::int64_t length = 0;
  };
  struct Node {
    std::int64_t length = 0;
    std::int64_t null_count = 0;
  };
  std::uint64_t body_offset = 0;
  std::uint64_t body_length = 0;
  std::int64_t length = 0;      // rows, as the message states them
  std::vector<Node> nodes;      // message order (fields depth first)
  std::vector<Buffer> buffers;  // message order
  bool compressed = false;      // the body's buffers are compressed

  static Result<ParsedBatch> parse(Bytes file, const BatchBlock& block);

  // The body bytes and buffer j inside it, bounds-checked with slice_at.
  Result<Bytes> body(Bytes file) const;
  Result<Bytes> buffer(Bytes body, std::size_t j) const;
};

}  // namespace orvalune::pod5
