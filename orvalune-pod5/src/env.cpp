/*
 * Reads the library's settings from environment variables. Each setting is read again on every
 * call, except the footer-serial flag, which is read once per process. trimmed_value decodes a
 * variable as UTF-8 and trims Unicode white space from both ends. lowered_word narrows that result
 * to ASCII lower case for the yes/no words, and count_allow_zero parses it as an unsigned decimal
 * count. An unset, undecodable or unrecognised value falls back to the setting's default.
 */
#include "orvalune/pod5/env.hpp"

#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "utf8.hpp"

namespace orvalune::pod5 {
namespace {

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
  std::u32string cps;
  // A value that is not valid UTF-8 counts as unset, so the setting takes its default.
  if (utf8_fault(raw, &cps)) return std::nullopt;
  // Trims from both ends over code points, so " 8\n" becomes "8".
  std::size_t b = 0, e = cps.size();
  while (b < e && is_unicode_space(cps[b])) ++b;
  while (e > b && is_unicode_space(cps[e - 1])) --e;
  return cps.substr(b, e - b);
}

// The value in ASCII lower case; nullopt when unset, not valid UTF-8 or not ASCII (no accepted
// word has a non-ASCII letter).
std::optional<std::string> lowered_word(const char* name) {
  auto value = trimmed_value(name);
  if (!value) return std::nullopt;
  std::string lower;
  for (char32_t c : *value) {
    if (c >= 0x80) return std::nullopt;
    lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
  }
  return lower;
}

bool is_yes(const std::string& word) { return word == "1" || word == "on" || word == "yes" || word == "true"; }
bool is_no(const std::string& word) { return word == "0" || word == "off" || word == "no" || word == "false"; }

}  // namespace

bool flag(const char* name) {
  const auto word = lowered_word(name);
  return word && is_yes(*word);
}

std::optional<std::uint64_t> count_allow_zero(const char* name) {
  auto value = trimmed_value(name);
  if (!value || value->empty()) return std::nullopt;
  std::u32string_view digits = *value;
  // One leading plus is allowed ("+12" gives 12). A lone "+" and a sign such as "-1" fail the
  // checks below.
  if (digits.front() == U'+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  for (char32_t c : digits) {
    if (c < U'0' || c > U'9') return std::nullopt;
    const std::uint64_t d = c - U'0';
    // n * 10 + d fits in 64 bits only while n <= (max - d) / 10. For example,
    // "18446744073709551616" reaches n = 1844674407370955161 with d = 6, which exceeds
    // 1844674407370955160, so it is rejected.
    if (n > (kMax - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Only presence matters: any value, even an empty one, disables it.
bool mmap_open_warmup_disabled() { return std::getenv("POD5_DISABLE_MMAP_OPEN") != nullptr; }

bool footer_walk_forced_serial() {
  // Cached on first call; later changes to the variable are not seen.
  static const bool forced = flag("ORVALUNE_POD5_FOOTER_SERIAL");
  return forced;
}

std::uint64_t autoindex_max() {
  return count_allow_zero("ORVALUNE_AUTOINDEX_MAX").value_or(kDefaultAutoindexMax);
}

std::uint64_t io_depth() { return count_allow_zero("ORVALUNE_IO_DEPTH").value_or(kDefaultIoDepth); }

// Anything that is neither a yes word nor a no word (unset, "auto", a typo) leaves the choice to
// the run's size.
IoDirect io_direct() {
  const auto word = lowered_word("ORVALUNE_IO_DIRECT");
  if (word && is_yes(*word)) return IoDirect::On;
  if (word && is_no(*word)) return IoDirect::Off;
  return IoDirect::Auto;
}

std::uint64_t max_inflate_mib() {
  return count_allow_zero("ORVALUNE_MAX_INFLATE_MB").value_or(kDefaultMaxInflateMiB);
}

}  // namespace orvalune::pod5
