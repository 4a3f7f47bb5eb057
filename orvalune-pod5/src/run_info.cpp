// The run-info table: one RunInfoData per acquisition run, decoded once when a file is opened.
// Four columns are required (the run's identity, start and ADC range, plus its sample rate); the
// other columns are descriptive and default to empty when a file lacks them or stores them
// differently.

#include <algorithm>
#include <arrow/ipc/reader.h>

#include "arrow_cells.hpp"
#include "orvalune/pod5/arrow_helpers.hpp"

namespace orvalune::pod5 {

namespace {

std::string text_or_empty(const arrow::RecordBatch& batch, std::int64_t row, std::string_view column) {
  auto value = BatchFieldExtractor::get_string(batch, row, column);
  return value ? std::move(*value) : std::string();
}

// sample_rate is read straight from its column rather than through a getter: it is the one
// unsigned 16-bit field.
Result<std::uint16_t> sample_rate(const arrow::RecordBatch& batch, std::int64_t row) {
  ORVALUNE_POD5_ASSIGN_OR_RETURN(auto column, column_storage(batch, "sample_rate"));
  if (!column) return std::unexpected(Error::missing_required_field("sample_rate"));
  auto typed = detail::as<arrow::UInt16Array>(column);
  if (!typed) return std::unexpected(Error::invalid_field_data("sample_rate", "Expected UInt16Array"));
  return typed->Value(row);
}

Result<RunInfoData> decode_row(const arrow::RecordBatch& b, std::int64_t row) {
  using X = BatchFieldExtractor;
  RunInfoData info;
  info.context_tags = parse_map_column(b, "context_tags", row);
  info.tracking_id = parse_map_column(b, "tracking_id", row);
  ORVALUNE_POD5_ASSIGN_OR_RETURN(info.acquisition_id, X::get_string(b, row, "acquisition_id"));
  ORVALUNE_POD5_ASSIGN_OR_RETURN(info.acquisition_start_time, X::get_timestamp(b, row, "acquisition_start_time"));
  ORVALUNE_POD5_ASSIGN_OR_RETURN(info.adc_max, X::get_i16(b, row, "adc_max"));
  ORVALUNE_POD5_ASSIGN_OR_RETURN(info.adc_min, X::get_i16(b, row, "adc_min"));
  info.experiment_name = text_or_empty(b, row, "experiment_name");
  info.flow_cell_id = text_or_empty(b, row, "flow_cell_id");
  info.flow_cell_product_code = text_or_empty(b, row, "flow_cell_product_code");
  info.protocol_name = text_or_empty(b, row, "protocol_name");
  info.protocol_run_id = text_or_empty(b, row, "protocol_run_id");
  info.protocol_start_time = X::get_timestamp(b, row, "protocol_start_time").value_or(0);
  info.sample_id = text_or_empty(b, row, "sample_id");
  ORVALUNE_POD5_ASSIGN_OR_RETURN(info.sample_rate, sample_rate(b, row));
  info.sequencing_kit = text_or_empty(b, row, "sequencing_kit");
  info.sequencer_position = text_or_empty(b, row, "sequencer_position");
  info.sequencer_position_type = text_or_empty(b, row, "sequencer_position_type");
  info.software = text_or_empty(b, row, "software");
  info.system_name = text_or_empty(b, row, "system_name");
  info.system_type = text_or_empty(b, row, "system_type");
  return info;
}

}  // namespace

Result<std::vector<RunInfoData>> decode_run_info_batch(const arrow::RecordBatch& batch) {
  // No batch-wide validation: every column is checked as it is looked up, and a map column
  // with a null key (which Arrow refuses) only loses that entry.
  std::vector<RunInfoData> out;
  // The row count is the message's word, not yet checked against any column: a run-info table
  // holds a handful of runs, and a damaged one must not reserve terabytes before its first row
  // is refused.
  out.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(batch.num_rows(), 0, 64)));
  for (std::int64_t row = 0; row < batch.num_rows(); ++row) {
    ORVALUNE_POD5_ASSIGN_OR_RETURN(auto info, decode_row(batch, row));
    out.push_back(std::move(info));
  }
  return out;
}

Result<std::vector<RunInfoData>> read_run_info_table(arrow::ipc::RecordBatchFileReader& reader) {
  std::vector<RunInfoData> out;
  for (int i = 0; i < reader.num_record_batches(); ++i) {
    auto batch = reader.ReadRecordBatch(i);
    if (!batch.ok()) return std::unexpected(Error::arrow(batch.status()));
    ORVALUNE_POD5_ASSIGN_OR_RETURN(auto infos, decode_run_info_batch(**batch));
    for (auto& info : infos) out.push_back(std::move(info));
  }
  return out;
}

}  // namespace orvalune::pod5
