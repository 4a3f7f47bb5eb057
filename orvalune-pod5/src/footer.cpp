/*
 * Parses a POD5 file's footer. read_container_footer checks the signature at the start and at the
 * end of the file, reads the footer length stored 32 bytes before the end, and checks for the
 * footer magic just before the footer. It then hands the footer bytes to parse_footer.
 * parse_footer walks the FlatBuffer by hand through FooterBuffer, which checks each position
 * against the footer's length before loading from it, so a corrupt footer yields an InvalidFooter
 * error rather than a read outside the span. The root table gives three strings and a vector of
 * EmbeddedFile tables, and find_embedded and embedded_range then locate one embedded file in the
 * whole file.
 */
#include "orvalune/pod5/footer.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fmt/format.h>
#include <optional>
#include <string_view>

#include "utf8.hpp"

namespace orvalune::pod5 {
namespace {

std::unexpected<Error> bad_footer(std::string_view text) {
  return std::unexpected(Error::invalid_footer(text));
}

// Little-endian loads; callers check the span first.
template <class T>
T load_le(const std::uint8_t* p) {
  T v;
  // memcpy, because a field's position need not be aligned for T.
  std::memcpy(&v, p, sizeof(T));
  return v;  // little-endian hosts only, like every platform we build for
}
static_assert(std::endian::native == std::endian::little);

// A FlatBuffer table inside the footer: its position and its vtable, both already checked to
// lie inside the footer with room for their 4-byte headers.
struct Table {
  std::uint64_t pos;
  std::uint64_t vtable;
};

class FooterBuffer {
 public:
  explicit FooterBuffer(std::span<const std::uint8_t> bytes) : b_(bytes), len_(bytes.size()) {}

  bool fits(std::uint64_t pos, std::uint64_t width) const {
    // Written as a subtraction after pos <= len_ so that pos + width can never wrap around. For
    // example, pos near 2^64 with width 8 is rejected rather than overflowing to a small sum.
    return pos <= len_ && width <= len_ - pos;
  }
  std::uint32_t u32(std::uint64_t pos) const { return load_le<std::uint32_t>(b_.data() + pos); }

  // Resolves the vtable of the table at `pos` (pos + 4 already checked).
  Result<Table> table(std::uint64_t pos, std::string_view bad_offset,
                      std::string_view bad_vtable) const {
    const std::int32_t soffset = load_le<std::int32_t>(b_.data() + pos);
    // vtable = pos - soffset; a positive soffset larger than pos puts it before the buffer.
    if (soffset > 0 && static_cast<std::uint64_t>(soffset) > pos) return bad_footer(bad_offset);
    // A positive soffset puts the vtable before the table and a negative one after it. For
    // example, at pos 100, soffset 20 gives 80 and soffset -12 gives 112.
    const std::uint64_t vtable =
        soffset >= 0 ? pos - static_cast<std::uint64_t>(soffset)
                     : pos + static_cast<std::uint64_t>(-static_cast<std::int64_t>(soffset));
    // Only the vtable's 4-byte header is checked here. field checks each entry, since the size the
    // vtable claims is not trusted.
    if (!fits(vtable, 4)) return bad_footer(bad_vtable);
    return Table{pos, vtable};
  }

  // Position of field i, or nullopt when the vtable leaves it absent.
  Result<std::optional<std::uint64_t>> field(const Table& t, unsigned i) const {
    const std::uint16_t vtsize = load_le<std::uint16_t>(b_.data() + t.vtable);
    // vtsize counts bytes, including the 4-byte header, so field i exists only if vtsize >= 6 +
    // 2i. For example, vtsize 8 holds fields 0 and 1, and field 2 reads as absent.
    if (vtsize < 6 + 2 * i) return std::nullopt;
    const std::uint64_t entry_pos = t.vtable + 4 + 2 * i;
    // A vtable can claim a size that runs past the footer's end.
    if (!fits(entry_pos, 2)) return bad_footer("Vtable entry out of bounds");
    const std::uint16_t entry = load_le<std::uint16_t>(b_.data() + entry_pos);
    if (entry == 0) return std::nullopt;
    // The entry is a byte offset from the table's start. The caller checks that the value fits.
    return t.pos + entry;
  }

  template <class T>
  Result<T> scalar(const Table& t, unsigned i, T absent) const {
    ORVALUNE_POD5_ASSIGN_OR_RETURN(auto pos, field(t, i));
    // An absent field takes the caller's default, as FlatBuffers does for fields not written.
    if (!pos) return absent;
    if (!fits(*pos, sizeof(T))) return bad_footer(fmt::format("Field {} out of bounds", i));
    return load_le<T>(b_.data() + *pos);
  }

  Result<std::string> string(const Table& t, unsigned i, std::string_view absent) const {
    ORVALUNE_POD5_ASSIGN_OR_RETURN(auto pos, field(t, i));
    if (!pos) return std::string(absent);
    const std::uint64_t p = *pos;
    if (!fits(p, 4)) return bad_footer("String offset out of bounds");
    // The field holds an unsigned offset relative to its own position. The string at that offset
    // is a u32 length followed by that many bytes.
    const std::uint64_t s = p + u32(p);
    if (!fits(s, 4)) return bad_footer("String data out of bounds");
    const std::uint64_t n = u32(s);
    // s + 4 cannot exceed len_ here, since s already fits 4 bytes.
    if (!fits(s + 4, n)) return bad_footer("String content out of bounds");
    const auto bytes = b_.subspan(s + 4, n);
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Strings with invalid UTF-8 are refused, not passed on to callers.
    if (auto fault = utf8_fault(text)) return bad_footer("Invalid UTF-8 in string: " + *fault);
    return std::string(text);
  }

 private:
  std::span<const std::uint8_t> b_;
  std::uint64_t len_;
};

Result<ContentType> content_type_from_code(std::int16_t code) {
  switch (code) {
    case 0: return ContentType::ReadsTable;
    case 1: return ContentType::SignalTable;
    case 2: return ContentType::ReadIdIndex;
    case 3: return ContentType::OtherIndex;
    case 4: return ContentType::RunInfoTable;
    default: return bad_footer(fmt::format("Unknown content type: {}", code));
  }
}

Result<EmbeddedFile> parse_embedded_file(const FooterBuffer& fb, std::uint64_t v,
                                         std::uint64_t i) {
  // The vector holds a u32 count and then one u32 offset per element. Element i sits at v + 4 +
  // 4i, and each offset is relative to its own slot.
  const std::uint64_t e = v + 4 + 4 * i;
  if (!fb.fits(e, 4)) return bad_footer("Entry offset out of bounds");
  const std::uint64_t t = e + fb.u32(e);
  if (!fb.fits(t, 4)) return bad_footer("EmbeddedFile table out of bounds");
  ORVALUNE_POD5_ASSIGN_OR_RETURN(
      Table table,
      fb.table(t, "Invalid EmbeddedFile vtable offset", "EmbeddedFile vtable out of bounds"));
  EmbeddedFile file;
  ORVALUNE_POD5_ASSIGN_OR_RETURN(file.offset, fb.scalar<std::int64_t>(table, 0, 0));
  ORVALUNE_POD5_ASSIGN_OR_RETURN(file.length, fb.scalar<std::int64_t>(table, 1, 0));
  ORVALUNE_POD5_ASSIGN_OR_RETURN(auto format, fb.scalar<std::int16_t>(table, 2, 0));
  // Only format code 0 is accepted; any other code fails the whole footer.
  if (format != 0) return bad_footer(fmt::format("Unknown format: {}", format));
  ORVALUNE_POD5_ASSIGN_OR_RETURN(auto code, fb.scalar<std::int16_t>(table, 3, 0));
  ORVALUNE_POD5_ASSIGN_OR_RETURN(file.content_type, content_type_from_code(code));
  return file;
}

Result<std::vector<EmbeddedFile>> parse_contents(const FooterBuffer& fb, const Table& root) {
  std::vector<EmbeddedFile> contents;
  // With no contents vector, the footer parses with an empty list.
  ORVALUNE_POD5_ASSIGN_OR_RETURN(auto pos, fb.field(root, 3));
  if (!pos) return contents;
  const std::uint64_t p = *pos;
  if (!fb.fits(p, 4)) return bad_footer("Vector offset out of bounds");
  const std::uint64_t v = p + fb.u32(p);
  if (!fb.fits(v, 4)) return bad_footer("Vector data out of bounds");
  const std::uint32_t count = fb.u32(v);
  // Elements are checked one by one as they are read; the count alone is never trusted for
  // the reservation.
  for (std::uint64_t i = 0; i < count; ++i) {
    ORVALUNE_POD5_ASSIGN_OR_RETURN(EmbeddedFile file, parse_embedded_file(fb, v, i));
    contents.push_back(file);
  }
  return contents;
}

}  // namespace

Result<Footer> parse_footer(std::span<const std::uint8_t> footer) {
  const FooterBuffer fb(footer);
  if (!fb.fits(0, 4)) return bad_footer("Footer too small");
  // A FlatBuffer starts with the root table's offset from byte 0.
  const std::uint64_t root_pos = fb.u32(0);
  if (root_pos >= footer.size()) return bad_footer("Invalid root offset");
  if (!fb.fits(root_pos, 4)) return bad_footer("Table out of bounds");
  ORVALUNE_POD5_ASSIGN_OR_RETURN(Table root,
                                 fb.table(root_pos, "Invalid vtable offset", "Invalid vtable"));
  Footer out;
  ORVALUNE_POD5_ASSIGN_OR_RETURN(out.file_identifier, fb.string(root, 0, ""));
  ORVALUNE_POD5_ASSIGN_OR_RETURN(out.software, fb.string(root, 1, ""));
  // An absent version reads as "1.0.0". An absent identifier or software reads as empty.
  ORVALUNE_POD5_ASSIGN_OR_RETURN(out.pod5_version, fb.string(root, 2, "1.0.0"));
  ORVALUNE_POD5_ASSIGN_OR_RETURN(out.contents, parse_contents(fb, root));
  return out;
}

Result<Footer> read_container_footer(std::span<const std::uint8_t> file) {
  const std::uint64_t size = file.size();
  // The size is checked first, so the 8-byte comparisons at either end stay inside the file.
  if (size < 8 || !std::equal(kPod5Signature.begin(), kPod5Signature.end(), file.begin()))
    return std::unexpected(Error::invalid_signature());
  if (size < kMinPod5FileSize) return bad_footer("File too small");
  if (!std::equal(kPod5Signature.begin(), kPod5Signature.end(), file.end() - 8))
    return std::unexpected(Error::signature_mismatch());

  // The footer length is an int64 stored 32 bytes before the file's end. The footer lies just
  // before it.
  const std::int64_t length = load_le<std::int64_t>(file.data() + size - 32);
  // footer_start = size - 32 - L must leave room for the signature and the footer magic.
  if (length < 0 || static_cast<std::uint64_t>(length) > size - 40)
    return bad_footer(fmt::format("Footer length {} out of range for a file of {} bytes", length,
                                  size));
  // For example, a 1000-byte file with length 200 gives footer_start 768, and the magic is checked
  // at bytes 760 through 767. Because length is at most size - 40, footer_start - 8 is never
  // negative.
  const std::uint64_t footer_start = size - 32 - static_cast<std::uint64_t>(length);
  if (!std::equal(kFooterMagic.begin(), kFooterMagic.end(), file.begin() + (footer_start - 8)))
    return bad_footer("Missing FOOTER magic");
  // Too short even to hold the root offset.
  if (length < 4) return bad_footer("Footer too small");
  return parse_footer(file.subspan(footer_start, static_cast<std::uint64_t>(length)));
}

const EmbeddedFile* find_embedded(const Footer& footer, ContentType type) {
  for (const auto& file : footer.contents)
    if (file.content_type == type) return &file;
  return nullptr;
}

std::optional<std::span<const std::uint8_t>> embedded_range(std::span<const std::uint8_t> file,
                                                            const EmbeddedFile& embedded) {
  // The offset and length are signed in the footer, and a negative value never names a range.
  if (embedded.offset < 0 || embedded.length < 0) return std::nullopt;
  const auto offset = static_cast<std::uint64_t>(embedded.offset);
  const auto length = static_cast<std::uint64_t>(embedded.length);
  // Compared by subtraction so the sum cannot overflow. For example, offset 900 and length 200 in
  // a 1000-byte file give nullopt.
  if (offset > file.size() || length > file.size() - offset) return std::nullopt;
  return file.subspan(offset, length);
}

}  // namespace orvalune::pod5
