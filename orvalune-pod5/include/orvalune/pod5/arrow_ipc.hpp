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
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvalune/pod5/advice.hpp"
#include "orvalune/pod5/byte_buffer.hpp"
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

// Arrow's Type union codes, as a Field of the footer's Schema names its type.
enum class ArrowTypeId : std::uint8_t {
  None = 0, Null, Int, FloatingPoint, Binary, Utf8, Bool, Decimal, Date, Time, Timestamp,
  Interval, List, Struct, Union, FixedSizeBinary, FixedSizeList, Map, Duration, LargeBinary,
  LargeUtf8, LargeList, RunEndEncoded, BinaryView, Utf8View, ListView, LargeListView,
};

// A column's type as far as readers of raw buffers need it.
struct IpcType {
  ArrowTypeId id = ArrowTypeId::None;
  std::int32_t width = 0;   // Int: bits; FixedSizeBinary: bytes; FloatingPoint: precision code
  bool is_signed = false;   // Int
  bool dictionary = false;  // dictionary-encoded: batches hold integer indices, not values
  bool operator==(const IpcType&) const = default;
};

// One top-level column of a table. Every record batch lists the field nodes and the buffers of
// all columns depth first, in schema order; these say which of them are this column's.
struct IpcColumn {
  std::string name;
  IpcType type;
  IpcType child;  // the first child's type (lists, maps, ...); id None without children
  IpcType index;  // dictionary-encoded columns: the type of the indices the batches hold
  std::size_t first_node = 0;
  std::size_t node_count = 0;
  std::size_t first_buffer = 0;
  std::size_t buffer_count = 0;
};

struct IpcSchema {
  std::vector<IpcColumn> columns;  // schema order
  std::size_t node_count = 0;      // of a whole record batch
  std::size_t buffer_count = 0;
  bool big_endian = false;         // values in the buffers are big-endian
  // A union or run-end-encoded field: messages of metadata version V4 give such fields a validity
  // buffer that V5 messages do not, so the buffer positions above hold for V5 messages only.
  bool v4_layout_differs = false;
  // The first column of that name; nullptr when there is none.
  const IpcColumn* find(std::string_view name) const noexcept;
  // The column of that name when exactly one has it (Arrow's look-up by name); nullptr otherwise.
  const IpcColumn* find_unique(std::string_view name) const noexcept;
};

// Buffers a field of this type has in a record batch of metadata version V5, its children's not
// counted: the Arrow columnar format's buffer layouts. A dictionary-encoded field holds its
// indices (validity and values); null and run-end-encoded fields have none, sparse unions their
// type ids, dense unions type ids and offsets (no validity: since V5 unions have none),
// fixed-size lists and structs a validity buffer, list views validity, offsets and sizes.
// nullopt when the schema alone does not fix the count: the binary and string views carry a
// per-batch number of data buffers, and unknown type codes are unknown.
std::optional<std::size_t> own_buffer_count(ArrowTypeId type, bool dictionary, bool dense_union);

// The Schema table of a footer FlatBuffer (footer field 1), read with the same bounds-checked
// loads. Fails when the footer has no schema, when a type's buffers are not fixed by the schema
// alone (own_buffer_count) or when fields nest more than 64 deep.
Result<IpcSchema> parse_footer_schema(Bytes footer);

struct ArrowIpcFooter {
  std::vector<BatchBlock> blocks;         // footer order
  std::vector<std::uint64_t> row_starts;  // blocks.size() + 1 entries; the last is the total
  std::uint64_t first_batch_offset = 8;   // offset of block 0 (8 without blocks)
  std::uint64_t batches_end = 8;          // end of the last block (8 without blocks)
  std::uint64_t total_rows = 0;
  // The row counts came from a caller's claim that only the first and last batch headers
  // confirmed: a batch in between may hold another count, which moves every later row start.
  bool rows_claimed = false;
  // The table's schema as parse_footer_flatbuffer found it. A schema it cannot read does not
  // fail the footer (row counts need none); the error stays here for readers of buffers.
  Result<IpcSchema> schema = std::unexpected(Error::invalid_arrow_ipc("Footer schema not parsed"));
};

// The footer FlatBuffer of an embedded Arrow IPC file: the F bytes before its length and the
// trailing "ARROW1".
Result<Bytes> footer_flatbuffer(Bytes file);

// The record batches the footer lists, their rows not read (0): what locating their headers needs.
Result<std::vector<BatchBlock>> parse_footer_blocks(Bytes footer);

// Parses the footer into blocks with row counts, and its schema (see ArrowIpcFooter::schema). A
// claimed per-batch list is used when it agrees with the first and last batch headers (otherwise
// dropped and every header read); a claimed total is checked against the first and last headers
// and refuted with an error that starts with "claimed row total refuted". The two claims are
// never given together.
Result<ArrowIpcFooter> parse_footer_flatbuffer(Bytes footer, Bytes file,
                                               std::optional<std::span<const std::uint64_t>>
                                                   claimed_rows = std::nullopt,
                                               std::optional<std::uint64_t> claimed_total =
                                                   std::nullopt);

// Asks for the header of every record batch the footer of the IPC file `file` lists (will_need),
// without waiting for them. A damaged footer asks for nothing.
void will_need_batch_headers(Bytes file) noexcept;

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

// How a record batch's body is compressed (Arrow's BodyCompression, one codec for all buffers).
// Each non-empty buffer then starts with its uncompressed length as a little-endian int64, -1
// meaning the bytes after it are stored uncompressed.
enum class BodyCodec : std::uint8_t { Lz4Frame = 0, Zstd = 1 };

// A declared uncompressed length is believed only up to what the compressed frames can produce
// (judged from their block headers, never from a declared content size) and, past this many
// times the compressed bytes, only up to what the caller's rows need: such ratios come from
// data like constant runs, whose size the rows state anyway.
inline constexpr std::uint64_t kMaxBufferExpansion = 256;

// One parsed record-batch message: where its body lies in the embedded file, its field nodes
// and buffers, and the codec of its body.
struct ParsedBatch {
  struct Buffer {
    std::int64_t offset = 0;  // relative to the body
    std::int64_t length = 0;  // as stored: compressed bodies count the length prefix too
  };
  struct FieldNode {
    std::int64_t length = 0;
    std::int64_t null_count = 0;
  };
  std::uint64_t body_offset = 0;
  std::uint64_t body_length = 0;
  std::vector<FieldNode> nodes;  // message order (depth first over the columns)
  std::vector<Buffer> buffers;   // message order
  std::optional<BodyCodec> compression;  // nullopt: every buffer is stored as it is
  std::int16_t version = 0;              // the Message's MetadataVersion (3 = V4, 4 = V5)
  std::int64_t length = 0;               // rows, as the RecordBatch table states them
  bool custom_metadata = false;          // the Message carries key-value metadata
  std::uint32_t variadic_counts = 0;     // entries of variadicBufferCounts (view types)

  // Frames the message as Arrow's file reader does (see frame_record_batch in ipc_message.hpp:
  // alignment, the prefix against the block's metadata length, a verified FlatBuffer, version,
  // header type, the body length against the block's) and reads its RecordBatch table. A codec
  // other than LZ4_FRAME and ZSTD, or a method other than one compressed block per buffer, is an
  // error.
  static Result<ParsedBatch> parse(Bytes file, const BatchBlock& block);

  // The body bytes and buffer j inside it, bounds-checked with slice_at. These are the bytes
  // as stored, compressed when the body is.
  Result<Bytes> body(Bytes file) const;
  Result<Bytes> buffer(Bytes body, std::size_t j) const;

  // Buffer j's values. Without compression, and for a buffer stored uncompressed (-1) or empty,
  // they are returned in place; otherwise they are decompressed into `storage` (its contents
  // replaced) and returned from there. `need` is how many bytes the caller's rows need: the
  // declared length must be plausible (see kMaxBufferExpansion) before anything is allocated,
  // and the codec must produce exactly that length. Whether the values are long enough for the
  // rows is the caller's check.
  Result<Bytes> buffer_values(Bytes body, std::size_t j, std::uint64_t need,
                              ByteBuffer& storage) const;
};

}  // namespace orvalune::pod5
