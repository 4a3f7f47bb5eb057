#pragma once
// The one error value of the POD5 layer. Every operation returns std::expected<T, Error>; an
// Error carries its kind, the payload needed to tell failures apart in code, and the fixed
// message it renders to. Errors are plain values: copyable, movable between threads, no
// references into files or buffers.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace arrow {
class Status;
}

namespace orvalune::pod5 {

// A read identifier: the 16 raw bytes of its UUID.
using ReadId = std::array<std::uint8_t, 16>;

// Canonical 36-character lowercase hyphenated text of a read id.
std::string format_read_id(const ReadId& id);

enum class ErrorKind {
  Io,
  InvalidSignature,
  SignatureMismatch,
  InvalidFooter,
  FlatBuffer,
  Arrow,
  Decompression,
  Compression,
  InvalidUuid,
  UnsupportedSchemaVersion,
  MissingRequiredField,
  InvalidFieldData,
  ReadIdNotFound,
  BatchIndexOutOfBounds,
  ReadIndexReadMismatch,
  SignalRowMismatch,
  ReadIndexRowOutOfRange,
  WriterFinalized,
  InvalidSectionMarker,
  Zstd,
  DictionaryValueNotFound,
  InvalidArrowIpc,
  InvalidState,
  Parse,
};

class [[nodiscard]] Error {
 public:
  // Constructors, one per kind, in the order of ErrorKind.
  static Error io(std::error_code ec);
  static Error io(std::string_view description);
  static Error io_errno(int errno_value);
  static Error invalid_signature();
  static Error signature_mismatch();
  static Error invalid_footer(std::string_view text);
  static Error flatbuffer(std::string_view text);
  static Error arrow(const arrow::Status& status);
  static Error arrow(std::string_view text);
  static Error decompression(std::string_view text);
  // A Decompression error: "read ID of FILE would inflate past the per-call limit of N MiB
  // (ORVALUNE_MAX_INFLATE_MB)".
  static Error inflate_limit(std::string_view file_description, const ReadId& id,
                             std::uint64_t limit_mib);
  static Error compression(std::string_view text);
  static Error invalid_uuid(std::string_view text);
  static Error unsupported_schema_version(std::string_view text);
  static Error missing_required_field(std::string_view column);
  static Error invalid_field_data(std::string_view column, std::string_view text);
  static Error read_id_not_found(const ReadId& id);
  static Error batch_index_out_of_bounds(std::uint64_t index, std::uint64_t max);
  static Error read_index_read_mismatch(const ReadId& expected, std::uint64_t batch,
                                        std::uint64_t row, const ReadId& found);
  static Error signal_row_mismatch(std::uint64_t row, std::string_view file_description,
                                   const ReadId& found, const ReadId& expected);
  static Error read_index_row_out_of_range(const ReadId& id, std::uint64_t row,
                                           std::uint64_t batch, std::uint64_t rows_in_batch);
  static Error writer_finalized();
  static Error invalid_section_marker(std::uint64_t offset);
  static Error zstd(std::string_view text);
  static Error dictionary_value_not_found(std::string_view value, std::string_view dictionary);
  static Error invalid_arrow_ipc(std::string_view text);
  static Error invalid_state(std::string_view text);
  static Error parse(std::string_view text);

  // The same error raised while reading one file of many: its message led by the file's path,
  // "PATH: Invalid POD5 signature". Kind and payload are unchanged. A message that names its
  // file itself names it only there: "PATH: signal row 3 belongs to read ...".
  Error in_file(std::string_view path) const;

  ErrorKind kind() const noexcept { return kind_; }
  // The rendered message, e.g. "Batch index 7 out of bounds (max: 3)".
  const std::string& message() const noexcept { return message_; }
  // The payload text of the kinds that carry one (the part inside "{}"); empty otherwise.
  const std::string& detail() const noexcept { return detail_; }

  bool operator==(const Error&) const = default;

 private:
  Error(ErrorKind kind, std::string message, std::string detail = {},
        std::string message_in_file = {})
      : kind_(kind),
        message_(std::move(message)),
        detail_(std::move(detail)),
        message_in_file_(std::move(message_in_file)) {}

  ErrorKind kind_;
  std::string message_;
  std::string detail_;
  // For a message that names its file: the same text without it, which in_file puts after the
  // path it leads with. Empty for every other message.
  std::string message_in_file_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

}  // namespace orvalune::pod5

// Assign-or-return helpers, so that the normal path of a function reads straight down.
//   ORVALUNE_POD5_TRY(check_something());              // returns the Error on failure
//   ORVALUNE_POD5_ASSIGN_OR_RETURN(auto x, compute());  // x = *compute() or returns its Error
#define ORVALUNE_POD5_CONCAT_INNER(a, b) a##b
#define ORVALUNE_POD5_CONCAT(a, b) ORVALUNE_POD5_CONCAT_INNER(a, b)

#define ORVALUNE_POD5_TRY(expr)                                               \
  do {                                                                        \
    auto&& orvalune_pod5_try_result_ = (expr);                                \
    if (!orvalune_pod5_try_result_)                                           \
      return std::unexpected(std::move(orvalune_pod5_try_result_).error());   \
  } while (false)

#define ORVALUNE_POD5_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)  \
  auto tmp = (expr);                                         \
  if (!tmp) return std::unexpected(std::move(tmp).error());  \
  lhs = std::move(tmp).value()

#define ORVALUNE_POD5_ASSIGN_OR_RETURN(lhs, expr) \
  ORVALUNE_POD5_ASSIGN_OR_RETURN_IMPL(ORVALUNE_POD5_CONCAT(orvalune_pod5_aor_, __LINE__), lhs, expr)
