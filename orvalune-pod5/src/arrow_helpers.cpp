// Column lookup and one-cell-at-a-time access by column name: the getters used for the run-info
// table, where a handful of rows do not justify binding columns up front.

#include "orvalune/pod5/arrow_helpers.hpp"

#include <arrow/extension_type.h>
#include <fmt/format.h>

#include "arrow_cells.hpp"

namespace orvalune::pod5 {

namespace detail {

std::shared_ptr<arrow::Array> storage_of(std::shared_ptr<arrow::Array> array) {
  if (array && array->type_id() == arrow::Type::EXTENSION) {
    return static_cast<const arrow::ExtensionArray&>(*array).storage();
  }
  return array;
}

std::optional<std::string_view> string_cell(const arrow::StringArray& array, std::int64_t row) {
  if (row < 0 || row >= array.length()) return std::nullopt;
  const std::int32_t begin = array.value_offset(row);
  const std::int32_t end = array.value_offset(row + 1);
  const auto& data = array.value_data();
  const std::int64_t size = data ? data->size() : 0;
  if (begin < 0 || end < begin || end > size) return std::nullopt;
  if (begin == end) return std::string_view();
  return std::string_view(reinterpret_cast<const char*>(data->data()) + begin,
                          static_cast<std::size_t>(end - begin));
}

std::optional<std::pair<std::int64_t, std::int64_t>> list_cell(const arrow::ListArray& list,
                                                               std::int64_t row) {
  if (row < 0 || row >= list.length()) return std::nullopt;
  const std::int64_t begin = list.value_offset(row);
  const std::int64_t end = list.value_offset(row + 1);
  if (begin < 0 || end < begin || end > list.values()->length()) return std::nullopt;
  return std::pair{begin, end};
}

}  // namespace detail

std::shared_ptr<arrow::Array> column_storage(const arrow::RecordBatch& batch, std::string_view name) {
  return detail::storage_of(batch.GetColumnByName(std::string(name)));
}

namespace {

// The named column as ArrayT, checked once: present, of the right type, and with buffers large
// enough for its length (Arrow's cheap structural validation), so that cell reads stay inside.
template <class ArrayT>
Result<std::shared_ptr<ArrayT>> typed_column(const arrow::RecordBatch& batch, std::string_view name,
                                             std::string_view expected) {
  auto column = column_storage(batch, name);
  if (!column) return std::unexpected(Error::missing_required_field(name));
  auto typed = detail::as<ArrayT>(column);
  if (!typed) return std::unexpected(Error::invalid_field_data(name, fmt::format("Expected {}", expected)));
  if (auto status = typed->Validate(); !status.ok()) return std::unexpected(Error::arrow(status));
  return typed;
}

Status check_row(const arrow::Array& column, std::int64_t row, std::string_view name) {
  if (row < 0 || row >= column.length()) {
    return std::unexpected(Error::invalid_field_data(
        name, fmt::format("Row {} out of range for {} rows", row, column.length())));
  }
  return {};
}

}  // namespace

Result<std::string> BatchFieldExtractor::get_string(const arrow::RecordBatch& batch, std::int64_t row,
                                                    std::string_view column) {
  ORVALUNE_POD5_ASSIGN_OR_RETURN(auto array, typed_column<arrow::StringArray>(batch, column, "StringArray"));
  ORVALUNE_POD5_TRY(check_row(*array, row, column));
  const auto cell = detail::string_cell(*array, row);
  if (!cell) return std::unexpected(Error::invalid_field_data(column, "String offsets out of bounds"));
  return std::string(*cell);
}

Result<std::int64_t> BatchFieldExtractor::get_timestamp(const arrow::RecordBatch& batch, std::int64_t row,
                                                        std::string_view column) {
  constexpr std::string_view kExpected = "TimestampMillisecondArray";
  ORVALUNE_POD5_ASSIGN_OR_RETURN(auto array, typed_column<arrow::TimestampArray>(batch, column, kExpected));
  const auto& type = static_cast<const arrow::TimestampType&>(*array->type());
  if (type.unit() != arrow::TimeUnit::MILLI) {
    return std::unexpected(Error::invalid_field_data(column, fmt::format("Expected {}", kExpected)));
  }
  ORVALUNE_POD5_TRY(check_row(*array, row, column));
  return array->Value(row);
}

Result<std::int16_t> BatchFieldExtractor::get_i16(const arrow::RecordBatch& batch, std::int64_t row,
                                                  std::string_view column) {
  ORVALUNE_POD5_ASSIGN_OR_RETURN(auto array, typed_column<arrow::Int16Array>(batch, column, "Int16Array"));
  ORVALUNE_POD5_TRY(check_row(*array, row, column));
  return array->Value(row);
}

std::map<std::string, std::string> parse_map_column(const arrow::RecordBatch& batch,
                                                    std::string_view column, std::int64_t row) {
  std::map<std::string, std::string> out;
  auto map = detail::as<arrow::MapArray>(column_storage(batch, column));
  if (!map || !map->Validate().ok()) return out;
  const auto range = detail::list_cell(*map, row);
  if (!range) return out;

  // The entries are a struct of (key, value); anything else is not a map we can read.
  auto entries = detail::as<arrow::StructArray>(map->values());
  if (!entries || entries->num_fields() < 2) return out;
  auto keys = detail::as<arrow::StringArray>(detail::storage_of(entries->field(0)));
  auto values = detail::as<arrow::StringArray>(detail::storage_of(entries->field(1)));
  if (!keys || !values) return out;

  for (std::int64_t i = range->first; i < range->second; ++i) {
    if (keys->IsNull(i) || values->IsNull(i)) continue;
    const auto key = detail::string_cell(*keys, i);
    const auto value = detail::string_cell(*values, i);
    if (!key || !value) continue;
    out.insert_or_assign(std::string(*key), std::string(*value));
  }
  return out;
}

}  // namespace orvalune::pod5
