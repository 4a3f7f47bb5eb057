/*
 * Decodes UTF-8 one sequence at a time. The lead byte sets the length, the payload bits and the
 * smallest code point that length may carry. Each continuation byte then adds six bits. The first
 * failing check ends the walk with a message naming a byte index.
 */
#include "utf8.hpp"

#include <fmt/format.h>

namespace orvalune::pod5 {

std::optional<std::string> utf8_fault(std::string_view s, std::u32string* code_points) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    std::size_t len = 1;
    char32_t cp = b0, min = 0;
    if (b0 < 0x80) {
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
      return fmt::format("invalid lead byte 0x{:02x} at index {}", b0, i);
    }
    // Runs before any continuation byte is read, so s[i + k] never indexes past the end.
    if (s.size() - i < len) return fmt::format("incomplete sequence at index {}", i);
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<std::uint8_t>(s[i + k]);
      if ((b & 0xC0) != 0x80) return fmt::format("invalid continuation byte 0x{:02x} at index {}", b, i + k);
      cp = (cp << 6) | (b & 0x3F);
    }
    // Example: C0 80 gives len 2 and cp 0, below min 0x80, so it is overlong at index 0.
    if (cp < min) return fmt::format("overlong encoding at index {}", i);
    // Lead bytes F5 to F7 pass the four-byte mask, and their sequences are caught here as beyond
    // U+10FFFF.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return fmt::format("invalid code point U+{:X} at index {}", static_cast<std::uint32_t>(cp), i);
    if (code_points) code_points->push_back(cp);
    i += len;
  }
  return std::nullopt;
}

}  // namespace orvalune::pod5
