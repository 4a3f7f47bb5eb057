#pragma once
// The POD5 container: signature, trailing footer and the list of embedded tables it points at.
//
//   0              8 bytes   signature 8B 50 4F 44 0D 0A 1A 0A
//   8              ...       section markers and embedded Arrow IPC files (found via the footer)
//   start - 8      8 bytes   "FOOTER\0\0"
//   start          L bytes   footer FlatBuffer
//   size - 32      8 bytes   L, signed 64-bit
//   size - 24      16 bytes  section marker (not inspected)
//   size - 8       8 bytes   signature again
//
// The footer FlatBuffer is read by hand: every position is checked against L, never against the
// file, so a damaged footer cannot make us read outside it.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvalune/pod5/error.hpp"

namespace orvalune::pod5 {

inline constexpr std::array<std::uint8_t, 8> kPod5Signature{0x8B, 0x50, 0x4F, 0x44,
                                                             0x0D, 0x0A, 0x1A, 0x0A};
inline constexpr std::array<std::uint8_t, 8> kFooterMagic{'F', 'O', 'O', 'T', 'E', 'R', 0, 0};
// Signature, footer magic, length, section marker and closing signature, plus a 4-byte footer.
inline constexpr std::uint64_t kMinPod5FileSize = 44;

// In-memory kinds of embedded file. The order differs from the on-disk codes
// (0 reads, 1 signal, 2 read-id index, 3 other index, 4 run info).
enum class ContentType { ReadsTable, SignalTable, RunInfoTable, ReadIdIndex, OtherIndex };

struct EmbeddedFile {
  std::int64_t offset = 0;  // byte offset of the embedded file in the POD5 file
  std::int64_t length = 0;  // its byte length
  ContentType content_type = ContentType::ReadsTable;
  bool operator==(const EmbeddedFile&) const = default;
};

struct Footer {
  std::string file_identifier;
  std::string software;
  std::string pod5_version = "1.0.0";
  std::vector<EmbeddedFile> contents;  // in file order
  bool operator==(const Footer&) const = default;
};

// Parses the footer FlatBuffer (exactly its L bytes).
Result<Footer> parse_footer(std::span<const std::uint8_t> footer);

// Checks both signatures, the footer length and magic of a whole file, then parses the footer.
Result<Footer> read_container_footer(std::span<const std::uint8_t> file);

// The first embedded file of a kind, in `contents` order; nullptr when there is none.
const EmbeddedFile* find_embedded(const Footer& footer, ContentType type);

// The bytes of an embedded file; nullopt when its range is negative, overflows or passes the
// end of `file`.
std::optional<std::span<const std::uint8_t>> embedded_range(std::span<const std::uint8_t> file,
                                                            const EmbeddedFile& embedded);

}  // namespace orvalune::pod5
