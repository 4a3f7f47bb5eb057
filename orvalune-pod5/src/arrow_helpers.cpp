// Column lookup and one-cell-at-a-time access by column name: the getters used for the run-info
// table, where a handful of rows do not justify binding columns up front.

#include "orvalune/pod5/arrow_helpers.hpp"

#include <algorithm>

#include <arrow/array/validate.h>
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

namespace {

// Whether the 32-bit offsets buffer of `array` holds the length + 1 entries its cells use.
// The offset and length come from the file: each may be up to INT64_MAX, so the entries are
// counted in unsigned 64 bits (where two of them and one more cannot wrap) and compared with
// the entries the buffer holds rather than multiplied into bytes.
bool offsets_fit(const arrow::Array& array) {
  const auto& buffers = array.data()->buffers;
  if (buffers.size() < 2 || !buffers[1]) return array.length() == 0;
  if (array.offset() < 0 || array.length() < 0 || buffers[1]->size() < 0) return false;
  const std::uint64_t entries =
      static_cast<std::uint64_t>(array.offset()) + static_cast<std::uint64_t>(array.length()) + 1;
  return static_cast<std::uint64_t>(buffers[1]->size()) / sizeof(std::int32_t) >= entries;
}

}  // namespace

std::optional<std::string_view> string_cell(const arrow::StringArray& array, std::int64_t row) {
  if (row < 0 || row >= array.length() || !offsets_fit(array)) return std::nullopt;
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
  if (row < 0 || row >= list.length() || !offsets_fit(list)) return std::nullopt;
  const std::int64_t begin = list.value_offset(row);
  const std::int64_t end = list.value_offset(row + 1);
  if (begin < 0 || end < begin || end > list.values()->length()) return std::nullopt;
  return std::pair{begin, end};
}

}  // namespace detail

namespace {

// The column's data with an extension type replaced by its storage type; nothing is boxed yet.
std::shared_ptr<arrow::ArrayData> storage_data(const arrow::RecordBatch& batch, std::string_view name) {
  const int index = batch.schema()->GetFieldIndex(std::string(name));
  if (index < 0) return nullptr;
  auto data = batch.column_data(index);
  if (data && data->type->id() == arrow::Type::EXTENSION) {
    data = data->Copy();
    data->type = static_cast<const arrow::ExtensionType&>(*data->type).storage_type();
  }
  return data;
}

}  // namespace

Result<std::shared_ptr<arrow::Array>> column_storage(const arrow::RecordBatch& batch, std::string_view name) {
  auto data = storage_data(batch, name);
  if (!data) return std::shared_ptr<arrow::Array>();
  if (auto status = arrow::internal::ValidateArray(*data); !status.ok()) {
    return std::unexpected(Error::arrow(fmt::format("column {}: {}", name, status.ToString())));
  }
  if (data->length != batch.num_rows()) {
    return std::unexpected(Error::arrow(
        fmt::format("column {} has {} rows in a batch of {}", name, data->length, batch.num_rows())));
  }
  return arrow::MakeArray(std::move(data));
}

namespace {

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
  ORVALUNE_POD5_ASSIGN_OR_RETURN(auto array, detail::required_column<arrow::StringArray>(batch, column, "StringArray"));
  ORVALUNE_POD5_TRY(check_row(*array, row, column));
  const auto cell = detail::string_cell(*array, row);
  if (!cell) return std::unexpected(Error::invalid_field_data(column, "String offsets out of bounds"));
  return std::string(*cell);
}

Result<std::int64_t> BatchFieldExtractor::get_timestamp(const arrow::RecordBatch& batch, std::int64_t row,
                                                        std::string_view column) {
  constexpr std::string_view kExpected = "TimestampMillisecondArray";
  ORVALUNE_POD5_ASSIGN_OR_RETURN(auto array, detail::required_column<arrow::TimestampArray>(batch, column, kExpected));
  const auto& type = static_cast<const arrow::TimestampType&>(*array->type());
  if (type.unit() != arrow::TimeUnit::MILLI) {
    return std::unexpected(Error::invalid_field_data(column, fmt::format("Expected {}", kExpected)));
  }
  ORVALUNE_POD5_TRY(check_row(*array, row, column));
  return array->Value(row);
}

Result<std::int16_t> BatchFieldExtractor::get_i16(const arrow::RecordBatch& batch, std::int64_t row,
                                                  std::string_view column) {
  ORVALUNE_POD5_ASSIGN_OR_RETURN(auto array, detail::required_column<arrow::Int16Array>(batch, column, "Int16Array"));
  ORVALUNE_POD5_TRY(check_row(*array, row, column));
  return array->Value(row);
}

std::map<std::string, std::string> parse_map_column(const arrow::RecordBatch& batch,
                                                    std::string_view column, std::int64_t row) {
  std::map<std::string, std::string> out;
  // A map column is read as the list of (key, value) structs it is stored as: Arrow's map
  // arrays refuse null keys outright, while we skip just the entries that hold one.
  auto data = storage_data(batch, column);
  if (!data || data->type->id() != arrow::Type::MAP) return out;
  data = data->Copy();
  data->type = arrow::list(static_cast<const arrow::MapType&>(*data->type).value_field());
  if (!arrow::internal::ValidateArray(*data).ok()) return out;
  auto entries_list = std::static_pointer_cast<arrow::ListArray>(arrow::MakeArray(data));
  const auto range = detail::list_cell(*entries_list, row);
  if (!range) return out;

  auto entries = detail::as<arrow::StructArray>(entries_list->values());
  if (!entries || entries->num_fields() < 2) return out;
  auto keys = detail::as<arrow::StringArray>(detail::storage_of(entries->field(0)));
  auto values = detail::as<arrow::StringArray>(detail::storage_of(entries->field(1)));
  if (!keys || !values) return out;

  const std::int64_t end = std::min({range->second, keys->length(), values->length()});
  for (std::int64_t i = range->first; i < end; ++i) {
    if (keys->IsNull(i) || values->IsNull(i)) continue;
    const auto key = detail::string_cell(*keys, i);
    const auto value = detail::string_cell(*values, i);
    if (!key || !value) continue;
    out.insert_or_assign(std::string(*key), std::string(*value));
  }
  return out;
}

}  // namespace orvalune::pod5
