// The Schema table of an Arrow IPC footer: the top-level columns with their types, and where
// each column's field nodes and buffers sit in a record batch. Read with the bounds-checked
// loads of the fast path; no FlatBuffers object model.

#include <fmt/format.h>

#include <cstring>
#include <optional>

#include "orvalune/pod5/arrow_ipc.hpp"

namespace orvalune::pod5 {
namespace {

std::unexpected<Error> bad_schema(std::string_view text) {
  return std::unexpected(Error::invalid_arrow_ipc(fmt::format("Footer schema: {}", text)));
}

// A FlatBuffers table in `buf`: its position and its vtable. Fields outside the vtable are
// absent; every value read is bounds-checked against `buf`.
class FbTable {
 public:
  static Result<FbTable> at(Bytes buf, std::uint64_t pos) {
    ORVALUNE_POD5_ASSIGN_OR_RETURN(std::int32_t soffset, read_i32_le(buf, pos));
    ORVALUNE_POD5_ASSIGN_OR_RETURN(std::uint64_t vtable, fb_sub_offset(pos, soffset));
    ORVALUNE_POD5_ASSIGN_OR_RETURN(std::uint16_t vtsize, read_u16_le(buf, vtable));
    return FbTable(buf, pos, vtable, vtsize);
  }
  // The table whose uoffset is stored at `pos`.
  static Result<FbTable> follow(Bytes buf, std::uint64_t pos) {
    ORVALUNE_POD5_ASSIGN_OR_RETURN(std::uint32_t rel, read_u32_le(buf, pos));
    return at(buf, pos + rel);
  }

  // Position of field k's value; nullopt when the field is absent (its default applies).
  Result<std::optional<std::uint64_t>> field(std::uint64_t k) const {
    if (4 + 2 * k + 2 > vtsize_) return std::optional<std::uint64_t>{};
    ORVALUNE_POD5_ASSIGN_OR_RETURN(std::uint16_t entry, read_u16_le(buf_, vtable_ + 4 + 2 * k));
    if (entry == 0) return std::optional<std::uint64_t>{};
    return std::optional<std::uint64_t>{pos_ + entry};
  }
  Result<std::optional<FbTable>> table(std::uint64_t k) const {
    ORVALUNE_POD5_ASSIGN_OR_RETURN(auto where, field(k));
    if (!where) return std::optional<FbTable>{};
    ORVALUNE_POD5_ASSIGN_OR_RETURN(FbTable t, follow(buf_, *where));
    return std::optional<FbTable>{t};
  }
  template <class T>
  Result<T> scalar(std::uint64_t k, T fallback) const {
    ORVALUNE_POD5_ASSIGN_OR_RETURN(auto where, field(k));
    if (!where) return fallback;
    ORVALUNE_POD5_ASSIGN_OR_RETURN(Bytes b, slice_at(buf_, *where, sizeof(T)));
    T v;
    std::memcpy(&v, b.data(), sizeof(T));
    return v;
  }
  // A vector field: (position of its first element, element count); an absent vector is empty.
  Result<std::pair<std::uint64_t, std::uint32_t>> vector(std::uint64_t k) const {
    ORVALUNE_POD5_ASSIGN_OR_RETURN(auto where, field(k));
    if (!where) return std::pair<std::uint64_t, std::uint32_t>{0, 0};
    ORVALUNE_POD5_ASSIGN_OR_RETURN(std::uint32_t rel, read_u32_le(buf_, *where));
    const std::uint64_t v = *where + rel;
    ORVALUNE_POD5_ASSIGN_OR_RETURN(std::uint32_t count, read_u32_le(buf_, v));
    return std::pair<std::uint64_t, std::uint32_t>{v + 4, count};
  }
  Result<std::string> string(std::uint64_t k) const {
    ORVALUNE_POD5_ASSIGN_OR_RETURN(auto vec, vector(k));
    ORVALUNE_POD5_ASSIGN_OR_RETURN(Bytes text, slice_at(buf_, vec.first, vec.second));
    return std::string(text.begin(), text.end());
  }
  Bytes buf() const { return buf_; }

 private:
  FbTable(Bytes buf, std::uint64_t pos, std::uint64_t vtable, std::uint16_t vtsize)
      : buf_(buf), pos_(pos), vtable_(vtable), vtsize_(vtsize) {}
  Bytes buf_;
  std::uint64_t pos_;
  std::uint64_t vtable_;
  std::uint16_t vtsize_;
};

// Field table fields and the type tables' parameters this reader needs.
enum FieldSlot : std::uint64_t { kName = 0, kTypeType = 2, kType = 3, kDictionary = 4, kChildren = 5 };

constexpr int kMaxDepth = 64;

// Field nodes and buffers one field contributes to a record batch, its children included.
struct Walk {
  std::size_t nodes = 0;
  std::size_t buffers = 0;
  std::uint64_t visits = 0;  // fields seen, bounded by the footer's size: tables can be shared
  std::uint64_t max_visits = 0;
  bool v4_layout_differs = false;
};

Result<IpcType> field_type(const FbTable& field) {
  IpcType type;
  ORVALUNE_POD5_ASSIGN_OR_RETURN(std::uint8_t code, field.scalar<std::uint8_t>(kTypeType, 0));
  type.id = static_cast<ArrowTypeId>(code);
  ORVALUNE_POD5_ASSIGN_OR_RETURN(auto dictionary, field.table(kDictionary));
  type.dictionary = dictionary.has_value();
  ORVALUNE_POD5_ASSIGN_OR_RETURN(auto params, field.table(kType));
  if (!params) return type;
  switch (type.id) {
    case ArrowTypeId::Int: {  // bitWidth: int, is_signed: bool
      ORVALUNE_POD5_ASSIGN_OR_RETURN(type.width, params->scalar<std::int32_t>(0, 0));
      ORVALUNE_POD5_ASSIGN_OR_RETURN(std::uint8_t is_signed, params->scalar<std::uint8_t>(1, 0));
      type.is_signed = is_signed != 0;
      break;
    }
    case ArrowTypeId::FixedSizeBinary: {  // byteWidth: int
      ORVALUNE_POD5_ASSIGN_OR_RETURN(type.width, params->scalar<std::int32_t>(0, 0));
      break;
    }
    case ArrowTypeId::FloatingPoint: {  // precision: short
      ORVALUNE_POD5_ASSIGN_OR_RETURN(std::int16_t precision, params->scalar<std::int16_t>(0, 0));
      type.width = precision;
      break;
    }
    default:
      break;
  }
  return type;
}

// Buffers of one field itself (not its children) in a record batch.
Result<std::optional<std::size_t>> own_buffers(const FbTable& field, const IpcType& type) {
  bool dense = false;
  if (type.id == ArrowTypeId::Union && !type.dictionary) {  // Union.mode: 0 sparse, 1 dense
    ORVALUNE_POD5_ASSIGN_OR_RETURN(auto params, field.table(kType));
    std::int16_t mode = 0;
    if (params) {
      ORVALUNE_POD5_ASSIGN_OR_RETURN(mode, params->scalar<std::int16_t>(0, 0));
    }
    dense = mode == 1;
  }
  return own_buffer_count(type.id, type.dictionary, dense);
}

Status walk_field(const FbTable& field, int depth, Walk& walk) {
  if (depth > kMaxDepth) return bad_schema(fmt::format("fields nest deeper than {}", kMaxDepth));
  if (++walk.visits > walk.max_visits) return bad_schema("more fields than its bytes can hold");
  ORVALUNE_POD5_ASSIGN_OR_RETURN(IpcType type, field_type(field));
  ORVALUNE_POD5_ASSIGN_OR_RETURN(auto buffers, own_buffers(field, type));
  if (!buffers)
    return bad_schema(fmt::format("type code {} has no fixed buffer layout",
                                  static_cast<int>(type.id)));
  walk.nodes += 1;
  walk.buffers += *buffers;
  if (!type.dictionary && (type.id == ArrowTypeId::Union || type.id == ArrowTypeId::RunEndEncoded))
    walk.v4_layout_differs = true;
  // A dictionary-encoded field's children describe its values, which live in dictionary
  // batches, not in the record batch.
  if (type.dictionary) return {};
  ORVALUNE_POD5_ASSIGN_OR_RETURN(auto children, field.vector(kChildren));
  for (std::uint32_t i = 0; i < children.second; ++i) {
    ORVALUNE_POD5_ASSIGN_OR_RETURN(
        FbTable child, FbTable::follow(field.buf(), children.first + 4 * std::uint64_t{i}));
    ORVALUNE_POD5_TRY(walk_field(child, depth + 1, walk));
  }
  return {};
}

}  // namespace

std::optional<std::size_t> own_buffer_count(ArrowTypeId type, bool dictionary, bool dense_union) {
  if (dictionary) return 2;  // validity, indices
  using enum ArrowTypeId;
  switch (type) {
    case Null:
    case RunEndEncoded:
      return 0;
    case Struct:
    case FixedSizeList:
      return 1;
    case Int: case FloatingPoint: case Bool: case Decimal: case Date: case Time: case Timestamp:
    case Interval: case Duration: case FixedSizeBinary: case List: case LargeList: case Map:
      return 2;
    case Binary: case Utf8: case LargeBinary: case LargeUtf8: case ListView: case LargeListView:
      return 3;
    case Union:
      return dense_union ? 2 : 1;
    default:  // None, the view types, unknown codes
      return std::nullopt;
  }
}

const IpcColumn* IpcSchema::find_unique(std::string_view name) const noexcept {
  const IpcColumn* found = nullptr;
  for (const IpcColumn& column : columns) {
    if (column.name != name) continue;
    if (found) return nullptr;
    found = &column;
  }
  return found;
}

const IpcColumn* IpcSchema::find(std::string_view name) const noexcept {
  for (const IpcColumn& column : columns) {
    if (column.name == name) return &column;
  }
  return nullptr;
}

Result<IpcSchema> parse_footer_schema(Bytes footer) {
  // Footer fields: 0 version, 1 schema; Schema fields: 0 endianness, 1 fields.
  ORVALUNE_POD5_ASSIGN_OR_RETURN(FbTable root, FbTable::follow(footer, 0));
  ORVALUNE_POD5_ASSIGN_OR_RETURN(auto schema, root.table(1));
  if (!schema) return bad_schema("missing");
  IpcSchema out;
  ORVALUNE_POD5_ASSIGN_OR_RETURN(std::int16_t endianness, schema->scalar<std::int16_t>(0, 0));
  out.big_endian = endianness == 1;
  ORVALUNE_POD5_ASSIGN_OR_RETURN(auto fields, schema->vector(1));
  Walk walk;
  walk.max_visits = footer.size();
  out.columns.reserve(std::min<std::uint64_t>(fields.second, footer.size() / 4));
  for (std::uint32_t i = 0; i < fields.second; ++i) {
    ORVALUNE_POD5_ASSIGN_OR_RETURN(FbTable field,
                                   FbTable::follow(footer, fields.first + 4 * std::uint64_t{i}));
    IpcColumn column;
    ORVALUNE_POD5_ASSIGN_OR_RETURN(column.name, field.string(kName));
    ORVALUNE_POD5_ASSIGN_OR_RETURN(column.type, field_type(field));
    if (column.type.dictionary) {  // DictionaryEncoding fields: 0 id, 1 indexType (an Int table)
      ORVALUNE_POD5_ASSIGN_OR_RETURN(auto encoding, field.table(kDictionary));
      ORVALUNE_POD5_ASSIGN_OR_RETURN(auto index, encoding->table(1));
      if (index) {
        column.index.id = ArrowTypeId::Int;
        ORVALUNE_POD5_ASSIGN_OR_RETURN(column.index.width, index->scalar<std::int32_t>(0, 0));
        ORVALUNE_POD5_ASSIGN_OR_RETURN(std::uint8_t is_signed, index->scalar<std::uint8_t>(1, 0));
        column.index.is_signed = is_signed != 0;
      }
    }
    if (!column.type.dictionary) {
      ORVALUNE_POD5_ASSIGN_OR_RETURN(auto children, field.vector(kChildren));
      if (children.second > 0) {
        ORVALUNE_POD5_ASSIGN_OR_RETURN(FbTable child, FbTable::follow(footer, children.first));
        ORVALUNE_POD5_ASSIGN_OR_RETURN(column.child, field_type(child));
      }
    }
    column.first_node = walk.nodes;
    column.first_buffer = walk.buffers;
    ORVALUNE_POD5_TRY(walk_field(field, 0, walk));
    column.node_count = walk.nodes - column.first_node;
    column.buffer_count = walk.buffers - column.first_buffer;
    out.columns.push_back(std::move(column));
  }
  out.v4_layout_differs = walk.v4_layout_differs;
  out.node_count = walk.nodes;
  out.buffer_count = walk.buffers;
  return out;
}

}  // namespace orvalune::pod5
