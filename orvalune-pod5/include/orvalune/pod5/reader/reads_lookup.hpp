#pragma once
// The reads-table columns a bulk look-up uses (identifier, signal rows, calibration, run-info
// key), read straight from the record batches in the Reader's map. Decoding a batch through
// Arrow costs a fifth of a millisecond whatever few rows are wanted from it; a call spread over
// hundreds of files paid that for every file. Here the table's schema is checked once per file,
// locating the five columns' nodes and buffers in every batch message; a batch is then read by
// checking its message against that layout and copying out the wanted rows.
//
// The table's layout comes from the one schema parse of the Arrow IPC layer (arrow_ipc.hpp), the
// layout signal extraction uses too; no Arrow reader is opened for it.
//
// The direct path agrees with Arrow's reader both ways: it delivers rows only where the Arrow path
// (Reader::reads_table_batch, then ReadsBatchView::for_lookup) delivers the same rows, and
// wherever that path refuses a batch the direct path does not take it. Per batch it takes only a
// message of the plain form, checked for everything Arrow checks and more: framing and metadata
// as Arrow's file reader frames them (ParsedBatch::parse), uncompressed, without custom metadata,
// the schema's node and buffer counts, every buffer aligned and inside the body, every column as
// long as the batch, and the look-up columns as Arrow's validation wants them. What Arrow alone
// judges, once per table (its footer and schema as Arrow converts them, the dictionary batches),
// the direct path leaves to Arrow: a table's batches are read directly only after Arrow has
// accepted one of them (Reader::reads_table_arrow_accepted). Every batch it does not take goes
// through Arrow's reader, so results and errors are Arrow's.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvalune/pod5/arrow_ipc.hpp"
#include "orvalune/pod5/error.hpp"
#include "orvalune/pod5/reader/kept_frames.hpp"
#include "orvalune/pod5/reader/read_index.hpp"
#include "orvalune/pod5/types.hpp"

namespace orvalune::pod5 {

class Reader;
class ReadsBatchView;  // arrow_helpers.hpp

// Where the look-up columns of one batch of the plain form lie (offsets from the table's start),
// its message checked once: a call spread over many files looks up a read or two per batch, and
// parsing the batch's message each time touched a header of a kilobyte, on a page of its own.
struct ReadsBatchFrame {
  std::uint64_t read_ids = 0, signal_offsets = 0, signal_values = 0;
  std::uint64_t run_info = 0, calibration_offset = 0, calibration_scale = 0;
  std::int64_t values = 0;  // signal-row values in the batch
};

struct ReadsLookupLayout {
  struct Column {
    std::size_t node = 0;
    std::size_t buffer = 0;  // its first buffer (validity)
  };
  bool usable = false;       // false: every look-up batch goes through Arrow
  bool ids_usable = false;   // column 0 is a 16-byte identifier column the scan can read directly
  std::uint64_t table_offset = 0, table_length = 0;  // the reads table within the file
  std::uint64_t footer_offset = 0;  // where the table's footer starts: every batch ends before it
  std::vector<BatchBlock> blocks;
  std::size_t nodes = 0;    // per batch message
  std::size_t buffers = 0;  // per batch message
  bool v4_layout_differs = false;  // messages of metadata version V4 place buffers otherwise
  std::vector<std::size_t> column_nodes;  // the node of every top-level column
  Column read_id, signal, calibration_offset, calibration_scale, run_info;
  // Each batch's frame (or that it is not of the plain form), kept by the first look-up or scan
  // that checks the batch. A layout therefore serves one table's bytes: a Reader's, whose
  // messages never change while it lives (a scan of the index's image of them included).
  KeptFrames<ReadsBatchFrame> frames;

  // The layout of a table whose footer parsed to `footer` (its schema included) and whose footer
  // FlatBuffer starts at `footer_offset`; unusable when the schema did not parse, is big-endian, a
  // look-up column is missing, named twice or of another type.
  static ReadsLookupLayout locate(const ArrowIpcFooter& footer, std::uint64_t footer_offset);
};

// Asks for the identifier column of every batch of the plain layout (will_need) without waiting,
// reading only the batch headers; nothing for other layouts.
void will_need_read_ids(const ReadsLookupLayout& layout, Bytes table) noexcept;

// Adds to `pages` the pieces of the reads table that look_up_batch_direct will read for `hits` of
// batch `batch`: with `signal_rows` false the identifier, calibration,
// run-info key and signal-list offsets of each row; with it true the signal-row values those
// offsets (asked for by the first pass) place. Nothing for other layouts.
void will_need_lookup_rows(const ReadsLookupLayout& layout, Bytes table, std::uint32_t batch,
                           std::span<const std::pair<ReadId, std::uint32_t>> hits, bool signal_rows,
                           WillNeed& pages);

enum class DirectLookup { Done, UseArrow };

// Looks up `hits` (identifier, row) in batch `batch` of the reads table `table`, appending one
// ReadData (identifier, signal rows, run-info key, calibration) per hit to `found` in order.
// Fails, exactly as the Arrow path does, with ReadIndexRowOutOfRange or ReadIndexReadMismatch;
// UseArrow (nothing appended) when the batch is not of the plain layout. It does not ask whether
// Arrow has accepted the table: look_up_reads_batch does.
Result<DirectLookup> look_up_batch_direct(const ReadsLookupLayout& layout, Bytes table,
                                          std::uint32_t batch,
                                          std::span<const std::pair<ReadId, std::uint32_t>> hits,
                                          std::vector<ReadData>& found);

// The same look-up through Arrow's reader: the oracle of the direct path, in two steps.
// arrow_lookup_view decodes the batch (Reader::reads_table_batch) and binds its look-up columns
// (ReadsBatchView::for_lookup); a batch that comes through tells the Reader that Arrow accepts
// its reads table. look_up_in_view then checks and reads the hits.
Result<ReadsBatchView> arrow_lookup_view(const Reader& reader, std::uint32_t batch);
Status look_up_in_view(const ReadsBatchView& view, std::uint32_t batch,
                       std::span<const std::pair<ReadId, std::uint32_t>> hits, std::vector<ReadData>& found);
Status look_up_batch_arrow(const Reader& reader, std::uint32_t batch,
                           std::span<const std::pair<ReadId, std::uint32_t>> hits, std::vector<ReadData>& found);

// Every identifier of column 0 with its (batch, row), in table order, read from the batches
// directly; nothing when any batch is not of the plain layout (the caller then scans through
// Arrow, which reports why).
std::optional<std::vector<ReadIndexEntry>> scan_read_ids_direct(const ReadsLookupLayout& layout, Bytes table,
                                                                std::size_t expected_rows);

}  // namespace orvalune::pod5
