#pragma once
// The reads-table columns a bulk look-up uses (identifier, signal rows, calibration, run-info
// key), read straight from the record batches in the Reader's map. Decoding a batch through
// Arrow costs a fifth of a millisecond whatever few rows are wanted from it; a call spread over
// hundreds of files paid that for every file. Here the table's schema is checked once per file,
// locating the five columns' nodes and buffers in every batch message; a batch is then read by
// checking its message against that layout and copying out the wanted rows.
//
// The direct path reads only the plain layout and is stricter than Arrow: a batch it does not
// take whole (compressed body, another node or buffer count, a buffer out of line, a column of
// the wrong length, offsets out of range) goes through Arrow's reader as before, so results
// and errors are exactly Arrow's.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvalune/pod5/arrow_ipc.hpp"
#include "orvalune/pod5/error.hpp"
#include "orvalune/pod5/reader/read_index.hpp"
#include "orvalune/pod5/types.hpp"

namespace arrow {
class Schema;
}

namespace orvalune::pod5 {

struct ReadsLookupLayout {
  struct Column {
    std::size_t node = 0;
    std::size_t buffer = 0;  // its first buffer (validity)
  };
  bool usable = false;       // false: every look-up batch goes through Arrow
  bool ids_usable = false;   // column 0 is a 16-byte identifier column the scan can read directly
  std::uint64_t table_offset = 0, table_length = 0;  // the reads table within the file
  std::vector<BatchBlock> blocks;
  std::size_t nodes = 0;    // per batch message
  std::size_t buffers = 0;  // per batch message
  Column read_id, signal, calibration_offset, calibration_scale, run_info;

  // The layout of a table with this schema, whose footer lists `blocks` (Arrow's reader counting
  // `arrow_batches`); unusable when the two disagree, a column is missing, named twice, of another
  // type, or a field's footprint in the message is not one this reader counts (unions, views,
  // run-end encoded).
  static ReadsLookupLayout locate(const arrow::Schema& schema, std::vector<BatchBlock> blocks,
                                  std::size_t arrow_batches);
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
// UseArrow (nothing appended) when the batch is not of the plain layout.
Result<DirectLookup> look_up_batch_direct(const ReadsLookupLayout& layout, Bytes table,
                                          std::uint32_t batch,
                                          std::span<const std::pair<ReadId, std::uint32_t>> hits,
                                          std::vector<ReadData>& found);

// Every identifier of column 0 with its (batch, row), in table order, read from the batches
// directly; nothing when any batch is not of the plain layout (the caller then scans through
// Arrow, which reports why).
std::optional<std::vector<ReadIndexEntry>> scan_read_ids_direct(const ReadsLookupLayout& layout, Bytes table,
                                                                std::size_t expected_rows);

}  // namespace orvalune::pod5
