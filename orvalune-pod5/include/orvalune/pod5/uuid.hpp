#pragma once
// Read identifiers as text. Callers hand us identifiers in whatever form their tools print:
// hyphenated, 32 bare hex digits, braced, or as a urn:uuid: URN, in either letter case. We always
// hand back the canonical 36-character lowercase hyphenated form.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "orvalune/pod5/error.hpp"

namespace orvalune::pod5 {

inline constexpr std::size_t kUuidTextLength = 36;

// Parses any accepted text form. On failure the error is the parser's own description of the
// fault (wrong length, bad character, misplaced hyphen), used inside InvalidUuid messages.
std::expected<ReadId, std::string> parse_uuid(std::string_view text);

// Takes 16 raw bytes as an identifier; any other length is refused with the parser's length text.
std::expected<ReadId, std::string> uuid_from_bytes(std::span<const std::uint8_t> bytes);

// Writes the canonical text of `id` into exactly 36 characters, without allocating.
void write_uuid_text(const ReadId& id, std::span<char, kUuidTextLength> out) noexcept;

// The canonical text as a string.
std::string uuid_text(const ReadId& id);

}  // namespace orvalune::pod5
