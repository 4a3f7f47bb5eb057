#pragma once
// Typed access to the reads and run-info tables of a POD5 file, on top of the general Arrow
// reader. Columns are found by name and type-checked once per record batch; rows then cost a few
// array loads. Older file versions are accepted: a 16-bit channel column, `start` instead of
// `start_sample`, `open_pore_level` instead of `predicted_scaling_open_pore_level`, and missing
// optional columns. Columns carrying an Arrow extension type are read as their storage type.
//
// Every lookup is bounds-checked: a damaged batch yields an Error, never a read outside a buffer.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include "orvalune/pod5/error.hpp"
#include "orvalune/pod5/types.hpp"

namespace arrow::ipc {
class RecordBatchFileReader;
}

namespace orvalune::pod5 {

// The named column of `batch` as its storage array (an extension type replaced by its storage).
// Null when the batch has no such column, or several of that name. The column is checked before
// Arrow builds an array object from it, because Arrow aborts the process on some malformed
// columns: buffers too small for the column's length, a length that differs from the batch's,
// or a map with null keys all give an Arrow error instead.
Result<std::shared_ptr<arrow::Array>> column_storage(const arrow::RecordBatch& batch, std::string_view name);

// The channel column in either of its widths: 32-bit in current files, 16-bit in older ones.
class ChannelColumn {
 public:
  static Result<ChannelColumn> bind(const arrow::RecordBatch& batch);

  // The channel of `row`, widened. `row` must be below the batch's row count.
  std::uint32_t value(std::int64_t row) const noexcept;

 private:
  std::shared_ptr<arrow::UInt32Array> wide_;
  std::shared_ptr<arrow::UInt16Array> narrow_;
};

// All reads-table columns of one record batch, bound once. The view shares the batch's buffers
// and keeps the batch alive.
// The reads-table columns a bulk read looks at.
inline constexpr std::string_view kReadsLookupColumns[] = {"run_info", "read_id", "signal",
                                                           "calibration_offset", "calibration_scale"};

class ReadsBatchView {
 public:
  // Binds the columns in a fixed order and fails at the first missing required column
  // (MissingRequiredField) or the first one of the wrong type (InvalidFieldData, "Expected ...").
  static Result<ReadsBatchView> from_batch(std::shared_ptr<arrow::RecordBatch> batch);

  // The columns a bulk read uses, and only those (kReadsLookupColumns, bound in from_batch's
  // order with its errors): the batch may hold just these. Only read_id_bytes, signal_rows and
  // signal_data may be used on such a view.
  static Result<ReadsBatchView> for_lookup(std::shared_ptr<arrow::RecordBatch> batch);

  std::int64_t num_rows() const noexcept { return batch_->num_rows(); }

  // Byte width of the read_id column; callers compare it against 16 before trusting ids.
  std::int32_t read_id_width() const noexcept { return read_id_->byte_width(); }
  // The stored read_id bytes of `row` (read_id_width() of them); empty outside the batch.
  std::span<const std::uint8_t> read_id_bytes(std::int64_t row) const noexcept;

  // The global signal-table rows of `row`, in column order.
  Result<std::vector<std::uint64_t>> signal_rows(std::int64_t row) const;

  // The whole row as an owned record; fails for a row outside the batch, a read_id column that
  // is not 16 bytes wide (InvalidUuid) or signal values that are not unsigned 64-bit.
  Result<ReadData> read_data(std::int64_t row) const;
  // What a bulk read needs of `row`: identifier, signal rows, run-info key and calibration; the
  // other fields keep their defaults. Fails as read_data does.
  Result<ReadData> signal_data(std::int64_t row) const;

  // The batch's dictionaries, decoded once: pore types and end-reason codes in dictionary order.
  const std::vector<PoreType>& pore_types() const noexcept { return pore_types_; }
  const std::vector<EndReason>& end_reasons() const noexcept { return end_reasons_; }

 private:
  ReadsBatchView() = default;

  std::shared_ptr<arrow::RecordBatch> batch_;
  // Required columns.
  std::shared_ptr<arrow::UInt64Array> start_sample_;
  std::shared_ptr<arrow::Int16Array> pore_type_keys_;
  std::shared_ptr<arrow::Int16Array> end_reason_keys_;
  std::shared_ptr<arrow::Int16Array> run_info_keys_;
  std::shared_ptr<arrow::FixedSizeBinaryArray> read_id_;
  std::shared_ptr<arrow::ListArray> signal_;
  std::shared_ptr<arrow::UInt64Array> signal_values_;  // null when the list values are mistyped
  std::shared_ptr<arrow::UInt32Array> read_number_;
  std::shared_ptr<arrow::FloatArray> median_before_;
  std::shared_ptr<arrow::UInt64Array> num_minknow_events_;
  std::shared_ptr<arrow::UInt64Array> num_samples_;
  ChannelColumn channel_;
  std::shared_ptr<arrow::UInt8Array> well_;
  std::shared_ptr<arrow::FloatArray> calibration_offset_;
  std::shared_ptr<arrow::FloatArray> calibration_scale_;
  std::shared_ptr<arrow::BooleanArray> end_reason_forced_;
  // Optional columns: null when absent or of another type.
  std::shared_ptr<arrow::FloatArray> open_pore_level_;
  std::shared_ptr<arrow::FloatArray> tracked_scaling_scale_;
  std::shared_ptr<arrow::FloatArray> tracked_scaling_shift_;
  std::shared_ptr<arrow::FloatArray> predicted_scaling_scale_;
  std::shared_ptr<arrow::FloatArray> predicted_scaling_shift_;
  std::shared_ptr<arrow::UInt32Array> num_reads_since_mux_change_;
  std::shared_ptr<arrow::FloatArray> time_since_mux_change_;
  std::shared_ptr<arrow::FloatArray> expected_open_pore_level_;
  std::shared_ptr<arrow::FloatArray> selected_read_level_;

  std::vector<PoreType> pore_types_;
  std::vector<EndReason> end_reasons_;
};

// One cell at a time, by column name. Missing column: MissingRequiredField; another type:
// InvalidFieldData "Expected StringArray" / "Expected TimestampMillisecondArray" /
// "Expected Int16Array". Null cells are not special: the stored bytes or value come back.
struct BatchFieldExtractor {
  static Result<std::string> get_string(const arrow::RecordBatch& batch, std::int64_t row,
                                        std::string_view column);
  // Milliseconds since the Unix epoch.
  static Result<std::int64_t> get_timestamp(const arrow::RecordBatch& batch, std::int64_t row,
                                            std::string_view column);
  static Result<std::int16_t> get_i16(const arrow::RecordBatch& batch, std::int64_t row,
                                      std::string_view column);
};

// The string-to-string map in `column` at `row`. Never fails: a missing column, a column that is
// not a map of strings, or a row outside the batch gives an empty map. Entries with a null key or
// value are skipped; a repeated key keeps its later value.
std::map<std::string, std::string> parse_map_column(const arrow::RecordBatch& batch,
                                                    std::string_view column, std::int64_t row);

// Every row of one run-info record batch, in row order.
Result<std::vector<RunInfoData>> decode_run_info_batch(const arrow::RecordBatch& batch);

// Every row of every record batch of an open run-info table, in batch and row order. An error
// of the Arrow reader is an Arrow error.
Result<std::vector<RunInfoData>> read_run_info_table(arrow::ipc::RecordBatchFileReader& reader);

}  // namespace orvalune::pod5
