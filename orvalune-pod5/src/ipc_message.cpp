// One encapsulated IPC message as a footer block places it, framed and verified the way Arrow's
// file reader frames and verifies it. Every direct reader of record batches (signal extraction,
// the identifier scan, the reads-table look-up) starts here, so that none of them takes a message
// that Arrow's reader would refuse for its framing or its metadata FlatBuffer.

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "ipc_message.hpp"

namespace orvalune::pod5 {
namespace {

std::unexpected<Error> bad_ipc(std::string_view text) {
  return std::unexpected(Error::invalid_arrow_ipc(text));
}

template <class T>
T load(Bytes buf, std::uint64_t pos) {
  T v;
  std::memcpy(&v, buf.data() + pos, sizeof v);
  return v;
}

// The checks of a FlatBuffers verifier with the options Arrow gives it (alignment checked, at most
// 128 tables deep and 8 tables per byte of metadata), for the tables of a record-batch message.
// Positions are relative to the start of the FlatBuffer, as the verifier's alignment is. Where
// this reader is stricter than the verifier it only refuses what Arrow might read.
class Verifier {
 public:
  explicit Verifier(Bytes buf) : buf_(buf), max_tables_(8 * std::uint64_t{buf.size()}) {}

  // [pos, pos + len) lies inside; like the verifier, a piece as large as the buffer does not.
  bool in(std::uint64_t pos, std::uint64_t len) const {
    return len < buf_.size() && pos <= buf_.size() - len;
  }
  bool scalar(std::uint64_t pos, std::uint64_t width) const { return pos % width == 0 && in(pos, width); }

  // The target of the uoffset at `pos`: aligned, not zero, not negative as a signed value, and
  // pointing inside the buffer.
  std::optional<std::uint64_t> follow(std::uint64_t pos) const {
    if (!scalar(pos, 4)) return std::nullopt;
    const auto o = load<std::uint32_t>(buf_, pos);
    if (o == 0 || o > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    if (!in(pos + o, 1)) return std::nullopt;
    return pos + o;
  }

  struct Table {
    std::uint64_t pos = 0;
    std::uint64_t vtable = 0;
    std::uint16_t vsize = 0;
  };
  // A table at `pos`: its soffset and vtable in place, the vtable's size even and whole.
  std::optional<Table> table(std::uint64_t pos) {
    if (!scalar(pos, 4)) return std::nullopt;
    // The soffset is subtracted in unsigned arithmetic: a negative one puts the vtable after the
    // table, and a wrapped position fails the bounds check.
    const std::uint64_t vtable = pos - static_cast<std::uint64_t>(static_cast<std::int64_t>(load<std::int32_t>(buf_, pos)));
    if (++depth_ > 128 || ++tables_ > max_tables_) return std::nullopt;
    if (!scalar(vtable, 2)) return std::nullopt;
    const auto vsize = load<std::uint16_t>(buf_, vtable);
    if ((vsize & 1) != 0 || !in(vtable, vsize)) return std::nullopt;
    return Table{pos, vtable, vsize};
  }
  void end_table() { --depth_; }

  // The position of field `id` of `t`, 0 when the vtable does not have it.
  std::uint64_t field(const Table& t, std::uint64_t id) const {
    const std::uint64_t slot = 4 + 2 * id;
    if (slot >= t.vsize) return 0;
    const auto entry = load<std::uint16_t>(buf_, t.vtable + slot);
    return entry == 0 ? 0 : t.pos + entry;
  }
  // A scalar field is absent or aligned and inside.
  bool scalar_field(const Table& t, std::uint64_t id, std::uint64_t width) const {
    const std::uint64_t at = field(t, id);
    return at == 0 || scalar(at, width);
  }
  // An offset field: absent (nullopt inside a true result) or a valid uoffset (its target).
  std::optional<std::optional<std::uint64_t>> offset_field(const Table& t, std::uint64_t id) const {
    const std::uint64_t at = field(t, id);
    if (at == 0) return std::optional<std::uint64_t>{};
    auto target = follow(at);
    if (!target) return std::nullopt;
    return target;
  }
  // A vector at `pos` of `count` elements of `width` bytes, whole inside the buffer.
  bool vector(std::uint64_t pos, std::uint64_t width, std::uint32_t* count = nullptr) const {
    if (!scalar(pos, 4)) return false;
    const auto n = load<std::uint32_t>(buf_, pos);
    if (n >= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) / width) return false;
    if (count) *count = n;
    return in(pos, 4 + width * n);
  }
  bool string(std::uint64_t pos) const {
    std::uint32_t n = 0;
    if (!vector(pos, 1, &n)) return false;
    const std::uint64_t end = pos + 4 + n;
    return in(end, 1) && buf_[end] == 0;
  }

 private:
  Bytes buf_;
  std::uint64_t max_tables_;
  std::uint64_t depth_ = 0;
  std::uint64_t tables_ = 0;
};

// Message fields: 0 version, 1 header_type, 2 header, 3 bodyLength, 4 custom_metadata.
// RecordBatch fields: 0 length, 1 nodes, 2 buffers, 3 compression, 4 variadicBufferCounts.
// BodyCompression fields: 0 codec, 1 method. KeyValue fields: 0 key, 1 value.
constexpr std::uint8_t kRecordBatchHeader = 3;

// A vector of KeyValue tables, each with both strings (Arrow refuses a missing key or value).
bool verify_key_values(Verifier& v, std::uint64_t vec, Bytes buf) {
  std::uint32_t n = 0;
  if (!v.vector(vec, 4, &n)) return false;
  for (std::uint64_t i = 0; i < n; ++i) {
    // An element is followed as the verifier follows it: only the table it reaches is checked.
    const std::uint64_t at = vec + 4 + 4 * i;
    auto kv = v.table(at + load<std::uint32_t>(buf, at));
    if (!kv) return false;
    for (std::uint64_t id : {0, 1}) {
      auto text = v.offset_field(*kv, id);
      if (!text || !*text || !v.string(**text)) return false;
    }
    v.end_table();
  }
  return true;
}

// The RecordBatch table at `pos`, verified; its fields are then read without further checks.
std::optional<IpcRecordBatchHeader> verify_record_batch(Verifier& v, std::uint64_t pos, Bytes buf) {
  auto t = v.table(pos);
  if (!t || !v.scalar_field(*t, 0, 8)) return std::nullopt;
  IpcRecordBatchHeader out;
  if (const std::uint64_t at = v.field(*t, 0)) out.length = load<std::int64_t>(buf, at);
  for (const std::uint64_t id : {1, 2}) {  // nodes, buffers: vectors of 16-byte structs
    auto vec = v.offset_field(*t, id);
    if (!vec) return std::nullopt;
    if (!*vec) continue;
    std::uint32_t n = 0;
    if (!v.vector(**vec, 16, &n)) return std::nullopt;
    (id == 1 ? out.nodes : out.buffers) = {**vec + 4, n};
  }
  auto compression = v.offset_field(*t, 3);
  if (!compression) return std::nullopt;
  if (*compression) {
    auto c = v.table(**compression);
    if (!c || !v.scalar_field(*c, 0, 1) || !v.scalar_field(*c, 1, 1)) return std::nullopt;
    out.codec = 0;  // LZ4_FRAME and BUFFER are the defaults
    if (const std::uint64_t at = v.field(*c, 0)) out.codec = buf[at];
    if (const std::uint64_t at = v.field(*c, 1)) out.method = buf[at];
    v.end_table();
  }
  auto variadic = v.offset_field(*t, 4);
  if (!variadic) return std::nullopt;
  if (*variadic) {
    std::uint32_t n = 0;
    if (!v.vector(**variadic, 8, &n)) return std::nullopt;
    out.variadic_counts = {**variadic + 4, n};
  }
  v.end_table();
  return out;
}

}  // namespace

Result<IpcRecordBatchMessage> frame_record_batch(Bytes file, const BatchBlock& block) {
  const std::uint64_t n = file.size();
  // The block itself: where Arrow's reader finds it, and aligned as it requires.
  if (block.offset < 0 || block.metadata_length <= 0 || block.body_length < 0)
    return bad_ipc("Batch range out of bounds");
  const auto o = static_cast<std::uint64_t>(block.offset);
  const auto meta_len = static_cast<std::uint64_t>(block.metadata_length);
  const auto body_len = static_cast<std::uint64_t>(block.body_length);
  if (o > n || meta_len > n - o || body_len > n - o - meta_len) return bad_ipc("Batch range out of bounds");
  if (o % 8 != 0 || meta_len % 8 != 0 || body_len % 8 != 0)
    return bad_ipc(fmt::format("Unaligned block: offset {}, metadata length {}, body length {}", o, meta_len,
                               body_len));

  // The prefix: the continuation marker and the metadata length, or (before the marker existed)
  // the length alone. Together they are exactly the block's metadata length.
  const auto first = load<std::int32_t>(file, o);
  std::int32_t length = first;
  std::uint64_t prefix = 4;
  if (first == -1) {
    if (meta_len < 8) return bad_ipc("Message prefix out of bounds");
    length = load<std::int32_t>(file, o + 4);
    prefix = 8;
  } else if (first < 0) {
    return bad_ipc(fmt::format("Invalid continuation marker {}", first));
  }
  if (length == 0) return bad_ipc("Empty message in place of a record batch");
  if (length < 0) return bad_ipc(fmt::format("Negative metadata length {}", length));
  if (prefix + static_cast<std::uint64_t>(length) != meta_len)
    return bad_ipc(fmt::format("Message prefix declares {} bytes of metadata, its block {}",
                               prefix + static_cast<std::uint64_t>(length), meta_len));

  IpcRecordBatchMessage out;
  out.metadata = file.subspan(o + prefix, static_cast<std::uint64_t>(length));
  out.body_offset = o + meta_len;
  out.body_length = body_len;
  const Bytes meta = out.metadata;
  // The FlatBuffer, root first; a buffer too small for any table fails here.
  Verifier v(meta);
  constexpr std::uint64_t kMinFlatBuffer = 12;
  auto root = meta.size() >= kMinFlatBuffer ? v.follow(0) : std::nullopt;
  auto message = root ? v.table(*root) : std::nullopt;
  const auto invalid = [] { return bad_ipc("Invalid message FlatBuffer"); };
  if (!message || !v.scalar_field(*message, 0, 2) || !v.scalar_field(*message, 1, 1)) return invalid();
  auto header = v.offset_field(*message, 2);
  if (!header) return invalid();
  std::uint8_t header_type = 0;
  if (const std::uint64_t at = v.field(*message, 1)) header_type = meta[at];
  if (*header && header_type == kRecordBatchHeader) {
    auto parsed = verify_record_batch(v, **header, meta);
    if (!parsed) return invalid();
    out.header = *parsed;
  }
  if (!v.scalar_field(*message, 3, 8)) return invalid();
  auto custom = v.offset_field(*message, 4);
  if (!custom || (*custom && !verify_key_values(v, **custom, meta))) return invalid();
  out.custom_metadata = custom->has_value();
  v.end_table();

  // What the metadata says: a version this reader (and Arrow's) knows, a record batch, and a body
  // of the length the block gives it.
  std::int16_t version = 0;  // V1 when absent
  if (const std::uint64_t at = v.field(*message, 0)) version = load<std::int16_t>(meta, at);
  if (version != kMetadataV4 && version != kMetadataV5)
    return bad_ipc(fmt::format("Unsupported metadata version {}", version));
  out.version = version;
  if (header_type != kRecordBatchHeader || !*header)
    return bad_ipc(fmt::format("Message is not a record batch (header type {})", header_type));
  std::int64_t declared_body = 0;
  if (const std::uint64_t at = v.field(*message, 3)) declared_body = load<std::int64_t>(meta, at);
  if (declared_body != block.body_length)
    return bad_ipc(fmt::format("Message body length {} differs from its block's {}", declared_body,
                               block.body_length));
  if (out.header.codec && *out.header.codec > 1)
    return bad_ipc(fmt::format("Unsupported body compression codec {}", *out.header.codec));
  if (out.header.method != 0)
    return bad_ipc(fmt::format("Unsupported body compression method {}", out.header.method));
  return out;
}

}  // namespace orvalune::pod5
