/*
 * Parses UUID text in four shapes into a 16-byte ReadId: 32 bare hex digits, the 36-character
 * hyphenated form, that form in braces, and that form after a case-insensitive "urn:uuid:".
 * parse_uuid picks the shape from the length and prefix. It then hands a view of the digits to
 * parse_hyphenated or parse_simple, which both fill bytes through read_hex. An offset is carried
 * alongside, so error positions count from the caller's original text. The reverse direction
 * writes lowercase hyphenated text, either into a caller's fixed span or into a new string.
 */
#include "orvalune/pod5/uuid.hpp"

#include <fmt/format.h>

namespace orvalune::pod5 {
namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";
// Byte boundaries of the five hyphen-separated groups in the 36-character form.
constexpr std::size_t kGroupStart[5] = {0, 9, 14, 19, 24};
constexpr std::size_t kGroupLength[5] = {8, 4, 4, 4, 12};

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Folds only ASCII capitals in `text`; `prefix` is compared as it is, so it must be lowercase, as
// kUrnPrefix is.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) noexcept {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Printable ASCII is quoted as itself; any other byte, including part of a UTF-8 sequence, is
// shown as its hex value.
std::string describe_char(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02x}", u);
}

// Reads 2 * out.size() hex digits starting at text[pos]; `offset` is added to reported positions
// so that they refer to the caller's original text.
std::expected<void, std::string> read_hex(std::string_view text, std::size_t pos,
                                          std::span<std::uint8_t> out, std::size_t offset) {
  // Precondition: text holds at least pos + 2 * out.size() characters; the callers' exact length
  // checks ensure it.
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::size_t at = pos + 2 * i;
    const int hi = hex_value(text[at]);
    const int lo = hex_value(text[at + 1]);
    if (hi < 0 || lo < 0) {
      // The high digit is checked first. For "g1" the g at `at` is reported, and for "1g" the g at
      // at + 1.
      const std::size_t bad = hi < 0 ? at : at + 1;
      return std::unexpected(fmt::format("invalid character: expected a hexadecimal digit, found {} at {}",
                                         describe_char(text[bad]), bad + offset));
    }
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return {};
}

std::expected<ReadId, std::string> parse_simple(std::string_view text, std::size_t offset) {
  ReadId id{};
  auto ok = read_hex(text, 0, id, offset);
  if (!ok) return std::unexpected(std::move(ok).error());
  return id;
}

std::expected<ReadId, std::string> parse_hyphenated(std::string_view text, std::size_t offset) {
  // All four hyphens, at 8, 13, 18 and 23, are checked before any digit. So a misplaced hyphen is
  // reported as a separator error even when digits are bad too.
  for (std::size_t g = 1; g < 5; ++g) {
    const std::size_t dash = kGroupStart[g] - 1;
    if (text[dash] != '-') {
      return std::unexpected(fmt::format("invalid group separator: expected '-' at {}, found {}",
                                         dash + offset, describe_char(text[dash])));
    }
  }
  ReadId id{};
  std::size_t byte = 0;
  for (std::size_t g = 0; g < 5; ++g) {
    // Groups of 8, 4, 4, 4 and 12 digits fill 4, 2, 2, 2 and 6 bytes in turn, with `byte`
    // advancing through the 16.
    const std::size_t n = kGroupLength[g] / 2;
    auto ok = read_hex(text, kGroupStart[g], std::span(id).subspan(byte, n), offset);
    if (!ok) return std::unexpected(std::move(ok).error());
    byte += n;
  }
  return id;
}

}  // namespace

std::expected<ReadId, std::string> parse_uuid(std::string_view text) {
  std::size_t offset = 0;
  std::string_view body = text;
  // With the URN prefix only a 36-character hyphenated body parses. A braced or 32-digit body
  // after it falls through to the length error, which reports the length of the whole text.
  if (starts_with_ignoring_case(body, kUrnPrefix)) {
    offset = kUrnPrefix.size();
    body.remove_prefix(offset);
    if (body.size() == 36) return parse_hyphenated(body, offset);
  } else if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
    // Offset 1 makes reported positions count the opening brace.
    return parse_hyphenated(body.substr(1, 36), 1);
  } else if (body.size() == 36) {
    return parse_hyphenated(body, 0);
  } else if (body.size() == 32) {
    return parse_simple(body, 0);
  }
  return std::unexpected(fmt::format(
      "invalid length: expected 32 hexadecimal digits or 36 characters in the hyphenated form "
      "(optionally braced or prefixed with urn:uuid:), found {} characters",
      text.size()));
}

std::expected<ReadId, std::string> uuid_from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 16) {
    return std::unexpected(
        fmt::format("invalid length: expected 16 bytes, found {}", bytes.size()));
  }
  ReadId id{};
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

// Writes 36 lowercase characters, with a hyphen before bytes 4, 6, 8 and 10, giving digit groups
// of 8-4-4-4-12.
void write_uuid_text(const ReadId& id, std::span<char, kUuidTextLength> out) noexcept {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[pos++] = '-';
    out[pos++] = kDigits[id[i] >> 4];
    out[pos++] = kDigits[id[i] & 0x0f];
  }
}

std::string uuid_text(const ReadId& id) {
  std::string text(kUuidTextLength, '\0');
  write_uuid_text(id, std::span<char, kUuidTextLength>(text.data(), kUuidTextLength));
  return text;
}

}  // namespace orvalune::pod5
