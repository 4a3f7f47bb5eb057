// The reads table, one record batch at a time: bind every column once (checking names and types
// in a fixed order so that the first fault reported is predictable), decode the pore-type and
// end-reason dictionaries once, then build ReadData rows from the bound arrays.

#include <array>

#include <arrow/type.h>
#include <fmt/format.h>

#include "arrow_cells.hpp"
#include "orvalune/pod5/arrow_helpers.hpp"
#include "orvalune/pod5/uuid.hpp"

namespace orvalune::pod5 {

// Maps an end-reason name to its code by linear search, casting the matched index straight to
// EndReason, so position in kNames is the enum value: "signal_positive" sits at index 4 and
// returns static_cast<EndReason>(4). Any name not in the list, the empty string included, gives
// EndReason::Unknown.
EndReason end_reason_from_name(std::string_view name) noexcept {
  static constexpr std::array<std::string_view, 10> kNames = {
      "unknown",          "mux_change",      "unblock_mux_change", "data_service_unblock_mux_change",
      "signal_positive",  "signal_negative", "api_request",        "device_data_error",
      "analysis_config_change", "paused"};
  for (std::size_t code = 0; code < kNames.size(); ++code) {
    if (kNames[code] == name) return static_cast<EndReason>(code);
  }
  return EndReason::Unknown;
}

namespace {

// Optional columns never fail: missing, malformed or of another type, they are simply absent.
template <class ArrayT>
std::shared_ptr<ArrayT> optional(const arrow::RecordBatch& batch, std::string_view name) {
  auto column = column_storage(batch, name);
  return column ? detail::as<ArrayT>(*column) : nullptr;
}

// Takes the preferred column when it exists and binds as ArrayT, otherwise tries the fallback
// name. A preferred column of the wrong type therefore falls through silently, and if neither
// binds the result is null.
template <class ArrayT>
std::shared_ptr<ArrayT> first_of(const arrow::RecordBatch& batch, std::string_view preferred,
                                 std::string_view fallback) {
  auto column = optional<ArrayT>(batch, preferred);
  return column ? column : optional<ArrayT>(batch, fallback);
}

// A dictionary column with signed 16-bit keys: returns its keys and its dictionary.
struct Dictionary16 {
  // One Int16 key per row, indexing into values.
  std::shared_ptr<arrow::Int16Array> keys;
  // Left untyped here; dictionary_strings decides whether it holds strings.
  std::shared_ptr<arrow::Array> values;
};

// Errors from column_storage propagate unchanged, a missing column gives missing_required_field,
// and anything that is not a dictionary with INT16 indices gives invalid_field_data. The
// static_pointer_cast of indices on the last line relies on that INT16 check.
Result<Dictionary16> dictionary16(const arrow::RecordBatch& batch, std::string_view name) {
  ORVALUNE_POD5_ASSIGN_OR_RETURN(auto column, column_storage(batch, name));
  if (!column) return std::unexpected(Error::missing_required_field(name));
  auto dict = detail::as<arrow::DictionaryArray>(column);
  // The null test comes first so type() is dereferenced only on an actual DictionaryArray.
  if (!dict || static_cast<const arrow::DictionaryType&>(*dict->type()).index_type()->id() != arrow::Type::INT16) {
    return std::unexpected(Error::invalid_field_data(name, "Expected DictionaryArray<Int16>"));
  }
  return Dictionary16{std::static_pointer_cast<arrow::Int16Array>(dict->indices()), dict->dictionary()};
}

// The dictionary's strings in order, for the pore_type and end_reason columns.
Result<std::vector<std::string_view>> dictionary_strings(const Dictionary16& dict, std::string_view name) {
  // After unwrapping the storage, the values must bind as StringArray, so a dictionary of any
  // other value type is rejected for the whole batch.
  auto strings = detail::as<arrow::StringArray>(detail::storage_of(dict.values));
  if (!strings) return std::unexpected(Error::invalid_field_data(name, "Expected String dictionary values"));
  std::vector<std::string_view> out;
  out.reserve(static_cast<std::size_t>(strings->length()));
  // Each entry is bounds-checked, and the first bad offset fails the batch. The views point into
  // the Arrow buffers, so they last only while the dictionary array does.
  for (std::int64_t i = 0; i < strings->length(); ++i) {
    const auto cell = detail::string_cell(*strings, i);
    if (!cell) return std::unexpected(Error::invalid_field_data(name, "String dictionary offsets out of bounds"));
    out.push_back(*cell);
  }
  return out;
}

// Index into a per-batch dictionary list; keys outside it (negative ones included) give `fallback`.
template <class T>
const T& lookup(const std::vector<T>& list, std::int16_t key, const T& fallback) {
  // Keys -1 or 3 against a three-entry list both return fallback. The result is a reference, so
  // fallback must outlive the caller's use, which is why read_data passes statics.
  return key >= 0 && static_cast<std::size_t>(key) < list.size() ? list[static_cast<std::size_t>(key)]
                                                                  : fallback;
}

// Reads a row from an optional column, returning the caller's default when the column was not
// bound, e.g. 1.0f for a scale or 0.0f for a shift.
template <class ArrayT, class T>
T value_or(const std::shared_ptr<ArrayT>& column, std::int64_t row, T fallback) {
  return column ? static_cast<T>(column->Value(row)) : fallback;
}

}  // namespace

// Tries the V6 UInt32 layout first and only then UInt16, so on success exactly one of wide_ and
// narrow_ is set.
Result<ChannelColumn> ChannelColumn::bind(const arrow::RecordBatch& batch) {
  ORVALUNE_POD5_ASSIGN_OR_RETURN(auto column, column_storage(batch, "channel"));
  if (!column) return std::unexpected(Error::missing_required_field("channel"));
  ChannelColumn out;
  out.wide_ = detail::as<arrow::UInt32Array>(column);
  if (!out.wide_) out.narrow_ = detail::as<arrow::UInt16Array>(column);
  if (!out.wide_ && !out.narrow_) {
    return std::unexpected(
        Error::invalid_field_data("channel", "Expected UInt32Array (POD5 V6) or UInt16Array (V3-V5)"));
  }
  return out;
}

// Narrow values widen to 32 bits. The 0 branch is reached only when neither array is bound, which
// bind never returns.
std::uint32_t ChannelColumn::value(std::int64_t row) const noexcept {
  if (wide_) return wide_->Value(row);
  return narrow_ ? narrow_->Value(row) : 0;
}

// Binds columns in a fixed order, start_sample, pore_type, end_reason, run_info, then the rest, so
// the first required fault met is the one reported. Optional columns cannot fail. Both
// dictionaries are decoded once here so per-row lookups are plain indexing.
Result<ReadsBatchView> ReadsBatchView::from_batch(std::shared_ptr<arrow::RecordBatch> batch) {
  if (!batch) return std::unexpected(Error::invalid_state("no reads-table record batch"));
  const arrow::RecordBatch& b = *batch;
  // Every column bound below has passed column_storage's structural check, so rows below
  // num_rows() can be indexed directly.
  ReadsBatchView view;

  view.start_sample_ = first_of<arrow::UInt64Array>(b, "start_sample", "start");
  // The error names both accepted spellings because first_of could not tell which one was meant.
  if (!view.start_sample_) return std::unexpected(Error::missing_required_field("start_sample/start"));
  // Optional, and new name first as with start_sample; read_data uses 0.0f when neither binds.
  view.open_pore_level_ = first_of<arrow::FloatArray>(b, "predicted_scaling_open_pore_level", "open_pore_level");

  ORVALUNE_POD5_ASSIGN_OR_RETURN(auto pore_type, dictionary16(b, "pore_type"));
  ORVALUNE_POD5_ASSIGN_OR_RETURN(auto pore_names, dictionary_strings(pore_type, "pore_type"));
  view.pore_type_keys_ = pore_type.keys;
  // Names are copied into owned strings, so pore_types_ does not depend on the dictionary buffer.
  for (auto name : pore_names) view.pore_types_.emplace_back(std::string(name));

  ORVALUNE_POD5_ASSIGN_OR_RETURN(auto end_reason, dictionary16(b, "end_reason"));
  ORVALUNE_POD5_ASSIGN_OR_RETURN(auto end_names, dictionary_strings(end_reason, "end_reason"));
  view.end_reason_keys_ = end_reason.keys;
  // Each name is decoded to an enum once per batch, and unrecognised names become Unknown instead
  // of failing.
  for (auto name : end_names) view.end_reasons_.push_back(end_reason_from_name(name));

  // Only the keys are kept; rows carry the raw run-info key and the dictionary values are not read
  // here.
  ORVALUNE_POD5_ASSIGN_OR_RETURN(auto run_info, dictionary16(b, "run_info"));
  view.run_info_keys_ = run_info.keys;

  ORVALUNE_POD5_ASSIGN_OR_RETURN(view.read_id_, detail::required_column<arrow::FixedSizeBinaryArray>(b, "read_id", "FixedSizeBinaryArray"));
  ORVALUNE_POD5_ASSIGN_OR_RETURN(view.signal_, detail::required_column<arrow::ListArray>(b, "signal", "ListArray"));
  // A null result is not an error at bind time; signal_rows reports it when a row's signal is
  // requested.
  view.signal_values_ = detail::as<arrow::UInt64Array>(detail::storage_of(view.signal_->values()));
  ORVALUNE_POD5_ASSIGN_OR_RETURN(view.read_number_, detail::required_column<arrow::UInt32Array>(b, "read_number", "UInt32Array"));
  ORVALUNE_POD5_ASSIGN_OR_RETURN(view.median_before_, detail::required_column<arrow::FloatArray>(b, "median_before", "Float32Array"));
  ORVALUNE_POD5_ASSIGN_OR_RETURN(view.num_minknow_events_,
                                 detail::required_column<arrow::UInt64Array>(b, "num_minknow_events", "UInt64Array"));
  view.tracked_scaling_scale_ = optional<arrow::FloatArray>(b, "tracked_scaling_scale");
  view.tracked_scaling_shift_ = optional<arrow::FloatArray>(b, "tracked_scaling_shift");
  view.predicted_scaling_scale_ = optional<arrow::FloatArray>(b, "predicted_scaling_scale");
  view.predicted_scaling_shift_ = optional<arrow::FloatArray>(b, "predicted_scaling_shift");
  view.num_reads_since_mux_change_ = optional<arrow::UInt32Array>(b, "num_reads_since_mux_change");
  view.time_since_mux_change_ = optional<arrow::FloatArray>(b, "time_since_mux_change");
  ORVALUNE_POD5_ASSIGN_OR_RETURN(view.num_samples_, detail::required_column<arrow::UInt64Array>(b, "num_samples", "UInt64Array"));
  ORVALUNE_POD5_ASSIGN_OR_RETURN(view.channel_, ChannelColumn::bind(b));
  ORVALUNE_POD5_ASSIGN_OR_RETURN(view.well_, detail::required_column<arrow::UInt8Array>(b, "well", "UInt8Array"));
  ORVALUNE_POD5_ASSIGN_OR_RETURN(view.calibration_offset_,
                                 detail::required_column<arrow::FloatArray>(b, "calibration_offset", "Float32Array"));
  ORVALUNE_POD5_ASSIGN_OR_RETURN(view.calibration_scale_,
                                 detail::required_column<arrow::FloatArray>(b, "calibration_scale", "Float32Array"));
  ORVALUNE_POD5_ASSIGN_OR_RETURN(view.end_reason_forced_,
                                 detail::required_column<arrow::BooleanArray>(b, "end_reason_forced", "BooleanArray"));
  view.expected_open_pore_level_ = optional<arrow::FloatArray>(b, "expected_open_pore_level");
  view.selected_read_level_ = optional<arrow::FloatArray>(b, "selected_read_level");

  // The batch is moved in only once every check has passed, so the view owns the batch it indexes.
  view.batch_ = std::move(batch);
  return view;
}

// Binds only what signal_data reads, namely run_info keys, read_id, signal and calibration. Views
// built here serve signal_data; read_data reads columns that only from_batch binds.
Result<ReadsBatchView> ReadsBatchView::for_lookup(std::shared_ptr<arrow::RecordBatch> batch) {
  if (!batch) return std::unexpected(Error::invalid_state("no reads-table record batch"));
  const arrow::RecordBatch& b = *batch;
  ReadsBatchView view;
  ORVALUNE_POD5_ASSIGN_OR_RETURN(auto run_info, dictionary16(b, "run_info"));
  view.run_info_keys_ = run_info.keys;
  ORVALUNE_POD5_ASSIGN_OR_RETURN(view.read_id_, detail::required_column<arrow::FixedSizeBinaryArray>(b, "read_id", "FixedSizeBinaryArray"));
  ORVALUNE_POD5_ASSIGN_OR_RETURN(view.signal_, detail::required_column<arrow::ListArray>(b, "signal", "ListArray"));
  view.signal_values_ = detail::as<arrow::UInt64Array>(detail::storage_of(view.signal_->values()));
  ORVALUNE_POD5_ASSIGN_OR_RETURN(view.calibration_offset_,
                                 detail::required_column<arrow::FloatArray>(b, "calibration_offset", "Float32Array"));
  ORVALUNE_POD5_ASSIGN_OR_RETURN(view.calibration_scale_,
                                 detail::required_column<arrow::FloatArray>(b, "calibration_scale", "Float32Array"));
  view.batch_ = std::move(batch);
  return view;
}

// Out-of-range rows give an empty span. The width is whatever the column declares, and
// uuid_from_bytes decides whether it is usable.
std::span<const std::uint8_t> ReadsBatchView::read_id_bytes(std::int64_t row) const noexcept {
  if (row < 0 || row >= read_id_->length()) return {};
  return {read_id_->GetValue(row), static_cast<std::size_t>(read_id_->byte_width())};
}

// list_cell yields the row's [first, second) offsets checked against the values array. Offsets 4
// and 7 copy values[4], values[5] and values[6], three signal-row indices.
Result<std::vector<std::uint64_t>> ReadsBatchView::signal_rows(std::int64_t row) const {
  if (!signal_values_) return std::unexpected(Error::invalid_field_data("signal", "Expected UInt64Array values"));
  const auto range = detail::list_cell(*signal_, row);
  if (!range) {
    return std::unexpected(Error::invalid_field_data(
        "signal", fmt::format("List offsets of row {} lie outside the {} signal-row values", row,
                              signal_values_->length())));
  }
  const std::uint64_t* values = signal_values_->raw_values();
  return std::vector<std::uint64_t>(values + range->first, values + range->second);
}

// The row range is checked here because the Value calls below and in read_data do no checking of
// their own.
Result<ReadData> ReadsBatchView::signal_data(std::int64_t row) const {
  if (row < 0 || row >= num_rows()) {
    return std::unexpected(
        Error::invalid_state(fmt::format("Row {} out of range (reads batch has {} rows)", row, num_rows())));
  }
  ReadData read;
  auto id = uuid_from_bytes(read_id_bytes(row));
  // A malformed identifier fails the whole row instead of yielding a partial ReadData.
  if (!id) return std::unexpected(Error::invalid_uuid(id.error()));
  read.read_id = *id;
  ORVALUNE_POD5_ASSIGN_OR_RETURN(read.signal_rows, signal_rows(row));
  read.run_info_key = run_info_keys_->Value(row);
  read.calibration_offset = calibration_offset_->Value(row);
  read.calibration_scale = calibration_scale_->Value(row);
  return read;
}

Result<ReadData> ReadsBatchView::read_data(std::int64_t row) const {
  // Identifier, signal rows, run-info key and calibration, with every check a row needs.
  ORVALUNE_POD5_ASSIGN_OR_RETURN(ReadData read, signal_data(row));

  // Function-local statics give lookup fallbacks that outlive the returned reference. A key
  // outside the batch's pore dictionary yields a default-constructed PoreType.
  static const PoreType kNoPoreType;
  static const EndReason kUnknown = EndReason::Unknown;
  read.pore_type = lookup(pore_types_, pore_type_keys_->Value(row), kNoPoreType);
  read.end_reason = lookup(end_reasons_, end_reason_keys_->Value(row), kUnknown);
  read.end_reason_forced = end_reason_forced_->Value(row);
  read.read_number = read_number_->Value(row);
  read.start_sample = start_sample_->Value(row);
  read.channel = channel_.value(row);
  read.well = well_->Value(row);
  read.median_before = median_before_->Value(row);
  // Absent optional columns fall back to defaults: 0 for levels, times and counts, scale 1 and
  // shift 0, so missing scaling leaves values unchanged.
  read.open_pore_level = value_or(open_pore_level_, row, 0.0f);
  read.tracked_scaling_scale = value_or(tracked_scaling_scale_, row, 1.0f);
  read.tracked_scaling_shift = value_or(tracked_scaling_shift_, row, 0.0f);
  read.predicted_scaling_scale = value_or(predicted_scaling_scale_, row, 1.0f);
  read.predicted_scaling_shift = value_or(predicted_scaling_shift_, row, 0.0f);
  read.time_since_mux_change = value_or(time_since_mux_change_, row, 0.0f);
  read.expected_open_pore_level = value_or(expected_open_pore_level_, row, 0.0f);
  read.selected_read_level = value_or(selected_read_level_, row, 0.0f);
  read.num_minknow_events = num_minknow_events_->Value(row);
  read.num_samples = num_samples_->Value(row);
  // The explicit std::uint32_t{0} makes value_or's T match the field's type, not int.
  read.num_reads_since_mux_change = value_or(num_reads_since_mux_change_, row, std::uint32_t{0});
  return read;
}

}  // namespace orvalune::pod5
