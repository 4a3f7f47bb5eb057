/*
 * Builds the library's Error values. Each factory pairs an ErrorKind with a message that starts
 * with its category, and most also keep the bare text as the detail. in_file puts a path in front
 * of the message. Where a factory supplied a separate in-file message, in_file uses that one
 * instead, so that a file already named in the message is not named twice. Read IDs are printed as
 * lower-case hex in the dashed UUID layout.
 */
#include "orvalune/pod5/error.hpp"

#include <arrow/status.h>
#include <fmt/format.h>

namespace orvalune::pod5 {

std::string format_read_id(const ReadId& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // For a 16-byte ID, the result is 32 hex digits plus 4 dashes.
  out.reserve(36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    // A dash goes before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    // The high nibble comes first, so byte 0xA7 prints as "a7".
    out.push_back(kHex[id[i] >> 4]);
    out.push_back(kHex[id[i] & 0x0F]);
  }
  return out;
}

Error Error::in_file(std::string_view path) const {
  // Factories that give no in-file message leave message_in_file_ empty, and those errors fall
  // back to the plain message.
  const std::string& text = message_in_file_.empty() ? message_ : message_in_file_;
  // For example, path "a.pod5" with "Invalid POD5 signature" becomes "a.pod5: Invalid POD5
  // signature". The kind and the detail carry over unchanged, and the new Error gets no in-file
  // message of its own.
  return {kind_, fmt::format("{}: {}", path, text), detail_};
}

// The error code's own text, such as the system's wording for a missing file, becomes the
// description.
Error Error::io(std::error_code ec) { return io(ec.message()); }

Error Error::io(std::string_view description) {
  // The detail keeps the description without the "I/O error: " prefix, so callers can compare or
  // show it bare.
  return {ErrorKind::Io, fmt::format("I/O error: {}", description), std::string(description)};
}

Error Error::io_errno(int errno_value) {
  // generic_category treats the value as a POSIX errno, so its message is the standard one for
  // that code.
  return io(std::error_code(errno_value, std::generic_category()));
}

// Neither signature error carries a detail: their message is fixed.
Error Error::invalid_signature() { return {ErrorKind::InvalidSignature, "Invalid POD5 signature"}; }

Error Error::signature_mismatch() {
  return {ErrorKind::SignatureMismatch,
          "File signature mismatch - file may be truncated or corrupted"};
}

Error Error::invalid_footer(std::string_view text) {
  return {ErrorKind::InvalidFooter, fmt::format("Invalid footer: {}", text), std::string(text)};
}

Error Error::flatbuffer(std::string_view text) {
  return {ErrorKind::FlatBuffer, fmt::format("FlatBuffer error: {}", text), std::string(text)};
}

Error Error::arrow(const arrow::Status& status) { return arrow(status.ToString()); }

Error Error::arrow(std::string_view text) {
  return {ErrorKind::Arrow, fmt::format("Arrow error: {}", text), std::string(text)};
}

Error Error::decompression(std::string_view text) {
  return {ErrorKind::Decompression, fmt::format("Decompression error: {}", text),
          std::string(text)};
}

Error Error::inflate_limit(std::string_view file_description, const ReadId& id,
                          std::uint64_t limit_mib) {
  // The tail shared by both forms of the message; it names the variable that sets the limit.
  const std::string rest = fmt::format(
      "would inflate past the per-call limit of {} MiB (ORVALUNE_MAX_INFLATE_MB)", limit_mib);
  // The detail field keeps this form, which names the file description, even though the in-file
  // message drops it.
  const std::string detail = fmt::format("read {} of {} {}", format_read_id(id), file_description, rest);
  const std::string detail_in_file = fmt::format("read {} {}", format_read_id(id), rest);
  // Inside a directory the file leads the message already (in_file): it is not named twice.
  return {ErrorKind::Decompression, fmt::format("Decompression error: {}", detail), detail,
          fmt::format("Decompression error: {}", detail_in_file)};
}

Error Error::compression(std::string_view text) {
  return {ErrorKind::Compression, fmt::format("Compression error: {}", text), std::string(text)};
}

Error Error::invalid_uuid(std::string_view text) {
  return {ErrorKind::InvalidUuid, fmt::format("Invalid UUID: {}", text), std::string(text)};
}

Error Error::unsupported_schema_version(std::string_view text) {
  return {ErrorKind::UnsupportedSchemaVersion,
          fmt::format("Unsupported schema version: {}", text), std::string(text)};
}

Error Error::missing_required_field(std::string_view column) {
  return {ErrorKind::MissingRequiredField, fmt::format("Missing required field: {}", column),
          std::string(column)};
}

Error Error::invalid_field_data(std::string_view column, std::string_view text) {
  return {ErrorKind::InvalidFieldData, fmt::format("Invalid field data: {}: {}", column, text),
          std::string(text)};
}

Error Error::read_id_not_found(const ReadId& id) {
  std::string text = format_read_id(id);
  return {ErrorKind::ReadIdNotFound, fmt::format("Read ID not found: {}", text), text};
}

Error Error::batch_index_out_of_bounds(std::uint64_t index, std::uint64_t max) {
  // Only the message holds the index and its bound; no detail is kept.
  return {ErrorKind::BatchIndexOutOfBounds,
          fmt::format("Batch index {} out of bounds (max: {})", index, max)};
}

Error Error::read_index_read_mismatch(const ReadId& expected, std::uint64_t batch,
                                      std::uint64_t row, const ReadId& found) {
  // No detail: both IDs and the position appear only in the message.
  return {ErrorKind::ReadIndexReadMismatch,
          fmt::format("read index for {} points at batch {} row {}, which holds {}; the .p5s "
                      "does not describe this file's reads \u2014 rebuild it with `kelvo index`",
                      format_read_id(expected), batch, row, format_read_id(found))};
}

Error Error::signal_row_mismatch(std::uint64_t row, std::string_view file_description,
                                 const ReadId& found, const ReadId& expected) {
  // This tail is shared by both messages. The detail is left empty, so a caller reading detail
  // gets nothing for this kind.
  const std::string rest = fmt::format(
      "belongs to read {}, not {}; the signal row locator does not describe this file",
      format_read_id(found), format_read_id(expected));
  // Inside a directory the file leads the message already (in_file): it is not named twice.
  return {ErrorKind::SignalRowMismatch,
          fmt::format("signal row {} of {} {}", row, file_description, rest), std::string(),
          fmt::format("signal row {} {}", row, rest)};
}

Error Error::read_index_row_out_of_range(const ReadId& id, std::uint64_t row, std::uint64_t batch,
                                         std::uint64_t rows_in_batch) {
  return {ErrorKind::ReadIndexRowOutOfRange,
          fmt::format("read index for {} points at row {} of batch {}, which has {} rows; the "
                      ".p5s does not describe this file's reads \u2014 rebuild it with `kelvo "
                      "index`",
                      format_read_id(id), row, batch, rows_in_batch)};
}

Error Error::writer_finalized() {
  return {ErrorKind::WriterFinalized, "Writer has already been finalized"};
}

Error Error::invalid_section_marker(std::uint64_t offset) {
  // The offset appears only in the message; there is no detail.
  return {ErrorKind::InvalidSectionMarker,
          fmt::format("Invalid section marker at offset {}", offset)};
}

Error Error::zstd(std::string_view text) {
  return {ErrorKind::Zstd, fmt::format("ZSTD error: {}", text), std::string(text)};
}

Error Error::dictionary_value_not_found(std::string_view value, std::string_view dictionary) {
  return {ErrorKind::DictionaryValueNotFound,
          fmt::format("Dictionary value not found: {} not in predefined {} dictionary", value,
                      dictionary),
          std::string(value)};
}

Error Error::invalid_arrow_ipc(std::string_view text) {
  return {ErrorKind::InvalidArrowIpc, fmt::format("Invalid Arrow IPC: {}", text),
          std::string(text)};
}

Error Error::invalid_state(std::string_view text) {
  return {ErrorKind::InvalidState, fmt::format("Invalid state: {}", text), std::string(text)};
}

Error Error::parse(std::string_view text) {
  return {ErrorKind::Parse, fmt::format("Parse error: {}", text), std::string(text)};
}

}  // namespace orvalune::pod5
