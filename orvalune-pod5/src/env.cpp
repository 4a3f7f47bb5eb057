#include "orvalune/pod5/env.hpp"

#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace orvalune::pod5 {
namespace {

// Decodes UTF-8 into code points; nullopt when the bytes are not valid UTF-8 (overlong forms,
// surrogates and values above U+10FFFF included).
std::optional<std::vector<char32_t>> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    int extra = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
      cp = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      extra = 1, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      extra = 2, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      extra = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
      return std::nullopt;
    }
    if (s.size() - i - 1 < static_cast<std::size_t>(extra)) return std::nullopt;
    for (int k = 1; k <= extra; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += 1 + extra;
  }
  return out;
}

// Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The variable's value, decoded and trimmed; nullopt when unset or not valid UTF-8.
std::optional<std::u32string> trimmed_value(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  auto cps = decode_utf8(raw);
  if (!cps) return std::nullopt;
  std::size_t b = 0, e = cps->size();
  while (b < e && is_unicode_space((*cps)[b])) ++b;
  while (e > b && is_unicode_space((*cps)[e - 1])) --e;
  return std::u32string(cps->begin() + b, cps->begin() + e);
}

}  // namespace

bool flag(const char* name) {
  auto value = trimmed_value(name);
  if (!value) return false;
  std::string lower;
  for (char32_t c : *value) {
    if (c >= 0x80) return false;  // no accepted word has a non-ASCII letter
    lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
  }
  return lower == "1" || lower == "on" || lower == "yes" || lower == "true";
}

std::optional<std::uint64_t> count_allow_zero(const char* name) {
  auto value = trimmed_value(name);
  if (!value || value->empty()) return std::nullopt;
  std::u32string_view digits = *value;
  if (digits.front() == U'+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  for (char32_t c : digits) {
    if (c < U'0' || c > U'9') return std::nullopt;
    const std::uint64_t d = c - U'0';
    if (n > (kMax - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

bool mmap_open_warmup_disabled() { return std::getenv("POD5_DISABLE_MMAP_OPEN") != nullptr; }

bool footer_walk_forced_serial() {
  static const bool forced = flag("ORVALUNE_POD5_FOOTER_SERIAL");
  return forced;
}

std::uint64_t autoindex_max() {
  return count_allow_zero("ORVALUNE_AUTOINDEX_MAX").value_or(kDefaultAutoindexMax);
}

std::uint64_t io_depth() { return count_allow_zero("ORVALUNE_IO_DEPTH").value_or(kDefaultIoDepth); }

std::uint64_t max_inflate_mib() {
  return count_allow_zero("ORVALUNE_MAX_INFLATE_MB").value_or(kDefaultMaxInflateMiB);
}

}  // namespace orvalune::pod5
