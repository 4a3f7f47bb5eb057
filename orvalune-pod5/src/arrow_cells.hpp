#pragma once
// Bounds-checked cell access shared by the reads-table and run-info readers. Arrow's own
// accessors trust the offsets buffers; a damaged file can hold offsets that point anywhere, so
// every variable-length cell goes through these checks first.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <fmt/format.h>

#include "orvalune/pod5/arrow_helpers.hpp"
#include "orvalune/pod5/error.hpp"

namespace orvalune::pod5::detail {

// The array as `ArrayT` when its type is exactly ArrayT's type; null otherwise.
template <class ArrayT>
std::shared_ptr<ArrayT> as(const std::shared_ptr<arrow::Array>& array) {
  if (!array || array->type_id() != ArrayT::TypeClass::type_id) return nullptr;
  return std::static_pointer_cast<ArrayT>(array);
}

// Unwraps an extension array to its storage; other arrays pass through.
std::shared_ptr<arrow::Array> storage_of(std::shared_ptr<arrow::Array> array);

// The bytes of string cell `row`, or nothing when the row or its offsets lie outside the array.
std::optional<std::string_view> string_cell(const arrow::StringArray& array, std::int64_t row);

// The [begin, end) range of list cell `row` inside the list's values array, or nothing when the
// row or its offsets lie outside.
std::optional<std::pair<std::int64_t, std::int64_t>> list_cell(const arrow::ListArray& list,
                                                               std::int64_t row);

// The named column as ArrayT: present, structurally sound (see column_storage) and of the right
// type, so that cell reads stay inside its buffers. A missing column is MissingRequiredField, one
// of another type InvalidFieldData with "Expected <expected>".
template <class ArrayT>
Result<std::shared_ptr<ArrayT>> required_column(const arrow::RecordBatch& batch, std::string_view name,
                                                std::string_view expected) {
  ORVALUNE_POD5_ASSIGN_OR_RETURN(auto column, column_storage(batch, name));
  if (!column) return std::unexpected(Error::missing_required_field(name));
  auto typed = as<ArrayT>(column);
  if (!typed) return std::unexpected(Error::invalid_field_data(name, fmt::format("Expected {}", expected)));
  return typed;
}

}  // namespace orvalune::pod5::detail
