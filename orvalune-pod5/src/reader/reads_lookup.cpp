#include "orvalune/pod5/reader/reads_lookup.hpp"

#include "orvalune/pod5/reader/file_reader.hpp"

#include <fmt/format.h>

#include <cstring>
#include <optional>

#include "orvalune/pod5/arrow_helpers.hpp"
#include "orvalune/pod5/uuid.hpp"
#include "../ipc_message.hpp"

namespace orvalune::pod5 {

ReadsLookupLayout ReadsLookupLayout::locate(const ArrowIpcFooter& footer, std::uint64_t footer_offset) {
  ReadsLookupLayout layout;
  if (!footer.schema || footer.schema->big_endian) return layout;
  const IpcSchema& schema = *footer.schema;
  layout.nodes = schema.node_count;
  layout.buffers = schema.buffer_count;
  layout.v4_layout_differs = schema.v4_layout_differs;
  layout.footer_offset = footer_offset;
  layout.blocks = footer.blocks;
  for (const IpcColumn& column : schema.columns) layout.column_nodes.push_back(column.first_node);
  // Types as Arrow's schema has them; an extension type is its storage type here already.
  layout.ids_usable = !schema.columns.empty() && schema.columns[0].type == IpcType{ArrowTypeId::FixedSizeBinary, 16};
  struct Wanted {
    const char* name;
    bool (*type_ok)(const IpcColumn&);
    Column* column;
  };
  static constexpr auto is_read_id = [](const IpcColumn& c) { return c.type == IpcType{ArrowTypeId::FixedSizeBinary, 16}; };
  static constexpr auto is_float32 = [](const IpcColumn& c) {
    return c.type == IpcType{ArrowTypeId::FloatingPoint, 1};  // precision SINGLE
  };
  static constexpr auto is_signal_rows = [](const IpcColumn& c) {
    return c.type == IpcType{ArrowTypeId::List} && c.child == IpcType{ArrowTypeId::Int, 64, false};
  };
  static constexpr auto is_run_info_key = [](const IpcColumn& c) {
    return c.type.dictionary && c.index == IpcType{ArrowTypeId::Int, 16, true};
  };
  for (const Wanted& w : {Wanted{"read_id", +is_read_id, &layout.read_id},
                          Wanted{"signal", +is_signal_rows, &layout.signal},
                          Wanted{"calibration_offset", +is_float32, &layout.calibration_offset},
                          Wanted{"calibration_scale", +is_float32, &layout.calibration_scale},
                          Wanted{"run_info", +is_run_info_key, &layout.run_info}}) {
    const IpcColumn* column = schema.find_unique(w.name);  // Arrow finds no column named twice
    if (column == nullptr || !w.type_ok(*column)) return layout;
    *w.column = Column{column->first_node, column->first_buffer};
  }
  layout.usable = true;
  layout.frames = KeptFrames<ReadsBatchFrame>(layout.blocks.size());
  return layout;
}

namespace {

// One checked batch: the body and the message's buffer table, every buffer inside the body.
struct Batch {
  const ParsedBatch& parsed;
  Bytes body;
  std::int64_t rows;

  const std::uint8_t* data(std::size_t buffer) const { return body.data() + parsed.buffers[buffer].offset; }
  std::int64_t size(std::size_t buffer) const { return parsed.buffers[buffer].length; }

  // A column of `length` rows: its node says so, its null count is possible and, when it has
  // nulls, its validity bitmap covers every row; its buffer `values` holds `width` bytes a row.
  // Lengths are declared by the file and may be anything up to INT64_MAX: once known to be
  // non-negative they are rounded in unsigned 64 bits, where adding 7 cannot overflow.
  bool column_ok(const ReadsLookupLayout::Column& c, std::int64_t length, std::size_t values,
                 std::int64_t width) const {
    const ParsedBatch::FieldNode& node = parsed.nodes[c.node];
    if (length < 0 || node.length != length || node.null_count < 0 || node.null_count > length) return false;
    const auto rows = static_cast<std::uint64_t>(length);
    if (node.null_count > 0 && static_cast<std::uint64_t>(size(c.buffer)) < (rows + 7) / 8) return false;
    return width == 0 || static_cast<std::uint64_t>(size(c.buffer + values) / width) >= rows;
  }
};

// Rows of batch `b`, as its message header states them (read with the footer).
std::int64_t rows_of(const ReadsLookupLayout& layout, std::size_t b) {
  return static_cast<std::int64_t>(layout.blocks[b].rows);
}

// The message of batch `b` when it is of the layout's plain form: framed as Arrow's reader frames
// it, uncompressed, without custom metadata or view buffers, with the schema's node and buffer
// counts, every buffer aligned and inside the body and every column as long as the batch. Arrow's
// reader takes such a message whichever columns it reads.
std::optional<std::pair<ParsedBatch, Bytes>> plain_batch(const ReadsLookupLayout& layout, Bytes table,
                                                         std::size_t b) {
  if (b >= layout.blocks.size() || layout.blocks[b].rows > std::uint64_t{INT64_MAX}) return std::nullopt;
  const BatchBlock& block = layout.blocks[b];
  // Batches lie before the footer (ParsedBatch::parse checks the signs and the file's end).
  const std::uint64_t end = static_cast<std::uint64_t>(block.offset) +
                            static_cast<std::uint64_t>(static_cast<std::int64_t>(block.metadata_length)) +
                            static_cast<std::uint64_t>(block.body_length);
  auto parsed = ParsedBatch::parse(table, block);
  if (!parsed || end > layout.footer_offset || parsed->compression || parsed->custom_metadata ||
      parsed->variadic_counts != 0 || (parsed->version == kMetadataV4 && layout.v4_layout_differs) ||
      parsed->length != static_cast<std::int64_t>(block.rows) || parsed->nodes.size() != layout.nodes ||
      parsed->buffers.size() != layout.buffers) {
    return std::nullopt;
  }
  auto body = parsed->body(table);
  if (!body) return std::nullopt;
  for (const auto& buffer : parsed->buffers) {
    if (buffer.offset < 0 || buffer.length < 0 || buffer.offset % 8 != 0 ||
        static_cast<std::uint64_t>(buffer.offset) > body->size() ||
        static_cast<std::uint64_t>(buffer.length) > body->size() - static_cast<std::uint64_t>(buffer.offset)) {
      return std::nullopt;
    }
  }
  for (const std::size_t node : layout.column_nodes) {
    if (parsed->nodes[node].length != parsed->length) return std::nullopt;
  }
  return std::pair{std::move(*parsed), *body};
}

// The frame of a plain batch when its look-up columns' nodes and buffers are as Arrow's
// validation wants them. Only the message is read: the scan keeps frames without touching more
// of a cold file than the identifiers.
std::optional<ReadsBatchFrame> frame_of(const ReadsLookupLayout& layout, Bytes table, std::size_t b,
                                        const std::pair<ParsedBatch, Bytes>& plain) {
  const ParsedBatch& parsed = plain.first;
  const Batch in{parsed, plain.second, rows_of(layout, b)};
  const std::int64_t rows = in.rows;
  if (!in.column_ok(layout.read_id, rows, 1, 16) || !in.column_ok(layout.calibration_offset, rows, 1, 4) ||
      !in.column_ok(layout.calibration_scale, rows, 1, 4) || !in.column_ok(layout.run_info, rows, 1, 2) ||
      !in.column_ok(layout.signal, rows, 0, 0)) {
    return std::nullopt;
  }
  // The signal rows: 32-bit offsets into the child's 64-bit values.
  const ReadsLookupLayout::Column child{layout.signal.node + 1, layout.signal.buffer + 2};
  const std::int64_t values = parsed.nodes[child.node].length;
  if (values < 0 || !in.column_ok(child, values, 1, 8)) return std::nullopt;
  const std::size_t offsets_buffer = layout.signal.buffer + 1;
  // rows + 1 offsets; rows may be INT64_MAX, so the count is compared without adding to it.
  if (rows > 0 && in.size(offsets_buffer) / 4 <= rows) return std::nullopt;
  const auto at = [&](std::size_t buffer) { return static_cast<std::uint64_t>(in.data(buffer) - table.data()); };
  return ReadsBatchFrame{at(layout.read_id.buffer + 1), at(offsets_buffer), at(child.buffer + 1),
                         at(layout.run_info.buffer + 1), at(layout.calibration_offset.buffer + 1),
                         at(layout.calibration_scale.buffer + 1), values};
}

// The frame of batch `b`, kept or found now; nothing when the batch is not of the plain form.
std::optional<ReadsBatchFrame> batch_frame(const ReadsLookupLayout& layout, Bytes table, std::size_t b) {
  if (!layout.usable || b >= layout.blocks.size()) return std::nullopt;
  if (auto kept = layout.frames.find(b)) return *kept;
  auto plain = plain_batch(layout, table, b);
  std::optional<ReadsBatchFrame> frame = plain ? frame_of(layout, table, b, *plain) : std::nullopt;
  layout.frames.keep(b, frame);
  return frame;
}

}  // namespace

void will_need_read_ids(const ReadsLookupLayout& layout, Bytes table) noexcept {
  if (!layout.ids_usable) return;
  WillNeed pages;
  for (std::size_t b = 0; b < layout.blocks.size(); ++b) {
    auto plain = plain_batch(layout, table, b);
    if (!plain) return;
    const Batch in{plain->first, plain->second, rows_of(layout, b)};
    if (!in.column_ok(ReadsLookupLayout::Column{0, 0}, in.rows, 1, 16)) return;
    pages.add(Bytes(in.data(1), 16 * static_cast<std::size_t>(in.rows)));
  }
}

void will_need_lookup_rows(const ReadsLookupLayout& layout, Bytes table, std::uint32_t batch,
                           std::span<const std::pair<ReadId, std::uint32_t>> hits, bool signal_rows,
                           WillNeed& pages) {
  const auto frame = batch_frame(layout, table, batch);
  if (!frame) return;
  // The frame's checks put every row's fields inside their buffers, and the signal-row values
  // between 0 and `values` inside the child's.
  const std::int64_t rows = rows_of(layout, batch);
  const auto piece = [&](std::uint64_t at, std::uint64_t n) { pages.add(table.subspan(at, n)); };
  const auto offset = [&](std::uint64_t r) {
    std::int32_t o;
    std::memcpy(&o, table.data() + frame->signal_offsets + 4 * r, 4);
    return o;
  };
  for (const auto& [id, row] : hits) {
    if (row >= static_cast<std::uint64_t>(std::max<std::int64_t>(rows, 0))) continue;
    if (!signal_rows) {
      piece(frame->read_ids + 16 * std::uint64_t{row}, 16);
      piece(frame->calibration_offset + 4 * std::uint64_t{row}, 4);
      piece(frame->calibration_scale + 4 * std::uint64_t{row}, 4);
      piece(frame->run_info + 2 * std::uint64_t{row}, 2);
      piece(frame->signal_offsets + 4 * std::uint64_t{row}, 8);
      continue;
    }
    // The signal rows' values, where the list offsets (asked for in the first pass) place them.
    const std::int32_t begin = offset(row), end = offset(std::uint64_t{row} + 1);
    if (begin < 0 || end < begin || end > frame->values) continue;
    piece(frame->signal_values + 8 * static_cast<std::uint64_t>(begin), 8 * static_cast<std::uint64_t>(end - begin));
  }
}

std::optional<std::vector<ReadIndexEntry>> scan_read_ids_direct(const ReadsLookupLayout& layout, Bytes table,
                                                                std::size_t expected_rows) {
  if (!layout.ids_usable) return std::nullopt;
  // On a cold file the scan would wait for one page after another: every header is asked for
  // first, then every identifier column the headers place, and only then is anything copied.
  WillNeed headers;
  for (const BatchBlock& block : layout.blocks) {
    if (block.offset >= 0 && static_cast<std::uint64_t>(block.offset) < table.size())
      headers.add(table.subspan(static_cast<std::uint64_t>(block.offset),
                              std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max(block.metadata_length, 0)) + 8,
                                                      table.size() - static_cast<std::uint64_t>(block.offset))));
  }
  headers.flush();
  WillNeed columns;
  std::vector<std::pair<ParsedBatch, Bytes>> batches;
  batches.reserve(layout.blocks.size());
  for (std::size_t b = 0; b < layout.blocks.size(); ++b) {
    auto plain = plain_batch(layout, table, b);
    if (!plain) return std::nullopt;
    const Batch in{plain->first, plain->second, rows_of(layout, b)};
    if (!in.column_ok(ReadsLookupLayout::Column{0, 0}, in.rows, 1, 16)) return std::nullopt;
    columns.add(Bytes(in.data(1), 16 * static_cast<std::size_t>(in.rows)));
    // Checked here once, so that no later look-up parses the message again.
    if (layout.usable) layout.frames.keep(b, frame_of(layout, table, b, *plain));
    batches.push_back(std::move(*plain));
  }
  columns.flush();
  std::vector<ReadIndexEntry> entries;
  entries.reserve(std::min<std::size_t>(expected_rows, table.size() / 16));
  for (std::size_t b = 0; b < batches.size(); ++b) {
    const Batch in{batches[b].first, batches[b].second, rows_of(layout, b)};
    const std::uint8_t* ids = in.data(1);
    for (std::int64_t r = 0; r < in.rows; ++r) {
      ReadIndexEntry e;
      std::memcpy(e.read_id.data(), ids + 16 * r, 16);
      e.batch_idx = static_cast<std::uint32_t>(b);
      e.row_idx = static_cast<std::uint32_t>(r);
      entries.push_back(e);
    }
  }
  return entries;
}

Result<DirectLookup> look_up_batch_direct(const ReadsLookupLayout& layout, Bytes table,
                                          std::uint32_t batch,
                                          std::span<const std::pair<ReadId, std::uint32_t>> hits,
                                          std::vector<ReadData>& found) {
  const auto frame = batch_frame(layout, table, batch);
  if (!frame) return DirectLookup::UseArrow;
  const std::int64_t rows = rows_of(layout, batch);
  const std::int64_t values = frame->values;
  const std::uint8_t* base = table.data();
  const auto offset = [&](std::int64_t r) {
    std::int32_t o;
    std::memcpy(&o, base + frame->signal_offsets + 4 * r, 4);
    return o;
  };
  if (rows > 0 && (offset(0) < 0 || offset(rows) > values || offset(0) > offset(rows))) {
    return DirectLookup::UseArrow;
  }

  std::vector<ReadData> out;
  out.reserve(hits.size());
  for (const auto& [id, row] : hits) {
    if (row >= static_cast<std::uint64_t>(rows)) {
      return std::unexpected(Error::read_index_row_out_of_range(id, row, batch, static_cast<std::uint64_t>(rows)));
    }
    ReadData read;
    std::memcpy(read.read_id.data(), base + frame->read_ids + 16 * std::size_t{row}, 16);
    if (read.read_id != id) return std::unexpected(Error::read_index_read_mismatch(id, batch, row, read.read_id));
    const std::int32_t begin = offset(row), end = offset(std::int64_t{row} + 1);
    if (begin < 0 || end < begin || end > values) return DirectLookup::UseArrow;
    const std::uint8_t* first = base + frame->signal_values + 8 * static_cast<std::size_t>(begin);
    read.signal_rows.resize(static_cast<std::size_t>(end - begin));
    // A read without samples has no signal rows, and its empty vector no storage to copy into.
    if (!read.signal_rows.empty()) std::memcpy(read.signal_rows.data(), first, 8 * read.signal_rows.size());
    std::memcpy(&read.run_info_key, base + frame->run_info + 2 * std::size_t{row}, 2);
    std::memcpy(&read.calibration_offset, base + frame->calibration_offset + 4 * std::size_t{row}, 4);
    std::memcpy(&read.calibration_scale, base + frame->calibration_scale + 4 * std::size_t{row}, 4);
    out.push_back(std::move(read));
  }
  found.insert(found.end(), std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
  return DirectLookup::Done;
}

Result<ReadsBatchView> arrow_lookup_view(const Reader& reader, std::uint32_t batch) {
  ORVALUNE_POD5_ASSIGN_OR_RETURN(auto decoded, reader.reads_table_batch(batch));
  ORVALUNE_POD5_ASSIGN_OR_RETURN(auto view, ReadsBatchView::for_lookup(std::move(decoded)));
  // Whether Arrow takes the table (its footer, schema and dictionaries, read before any batch) is
  // known once one batch has come through; a batch it refuses says nothing about the others.
  reader.note_reads_table_arrow_accepted();
  return view;
}

Status look_up_in_view(const ReadsBatchView& view, std::uint32_t batch,
                       std::span<const std::pair<ReadId, std::uint32_t>> hits, std::vector<ReadData>& found) {
  const auto rows = static_cast<std::uint64_t>(view.num_rows());
  for (const auto& [id, row] : hits) {
    if (row >= rows) return std::unexpected(Error::read_index_row_out_of_range(id, row, batch, rows));
    auto stored = uuid_from_bytes(view.read_id_bytes(row));
    if (!stored) return std::unexpected(Error::invalid_uuid(stored.error()));
    if (*stored != id) return std::unexpected(Error::read_index_read_mismatch(id, batch, row, *stored));
    ORVALUNE_POD5_ASSIGN_OR_RETURN(ReadData read, view.signal_data(row));
    found.push_back(std::move(read));
  }
  return {};
}

Status look_up_batch_arrow(const Reader& reader, std::uint32_t batch,
                           std::span<const std::pair<ReadId, std::uint32_t>> hits, std::vector<ReadData>& found) {
  const ForeignSection arrow;  // the decoded batch is read and released inside
  ORVALUNE_POD5_ASSIGN_OR_RETURN(const ReadsBatchView view, arrow_lookup_view(reader, batch));
  return look_up_in_view(view, batch, hits, found);
}

const ReadsLookupLayout& Reader::reads_lookup_layout() const {
  std::call_once(reads_lookup_once_, [&] {
    auto layout = std::make_unique<ReadsLookupLayout>();
    const Bytes file = index_bytes();
    const EmbeddedFile* embedded = find_embedded(ContentType::ReadsTable);
    const auto range = embedded ? embedded_range(file, *embedded) : std::nullopt;
    auto footer = range ? footer_flatbuffer(*range) : Result<Bytes>(std::unexpected(Error::invalid_state("no reads table")));
    auto parsed = footer ? parse_footer_flatbuffer(*footer, *range) : Result<ArrowIpcFooter>(std::unexpected(footer.error()));
    if (parsed) {
      *layout = ReadsLookupLayout::locate(*parsed, static_cast<std::uint64_t>(footer->data() - range->data()));
      layout->table_offset = static_cast<std::uint64_t>(range->data() - file.data());
      layout->table_length = range->size();
    }
    reads_lookup_.reset(layout.release());
  });
  return *reads_lookup_;
}

void Reader::will_need_read_ids() const {
  const ReadsLookupLayout& layout = reads_lookup_layout();
  if (layout.usable || layout.ids_usable)
    pod5::will_need_read_ids(layout, bytes().subspan(layout.table_offset, layout.table_length));
}

}  // namespace orvalune::pod5
