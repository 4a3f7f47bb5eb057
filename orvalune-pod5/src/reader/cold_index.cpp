// A cold file's index from the device's blocks instead of the page cache's pages.
//
// The index of a file needs every record batch's header in both tables and the identifier column
// of every reads-table batch: small pieces scattered through the file (a 20,000-read file: 0.3
// MiB of identifiers among 190 MiB of signal). Through the page cache each piece costs whole
// pages, 1.6 times the pieces' bytes for such a file; read directly, it costs the device's blocks
// (512 bytes on most disks). The pieces are copied into anonymous memory laid out as the file is,
// so that the index is parsed by exactly the code that parses it from the map; pages of that
// memory never written cost nothing, and all of it goes back once the index is built.

#include <sys/mman.h>

#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "orvalune/pod5/arrow_ipc.hpp"
#include "orvalune/pod5/env.hpp"
#include "orvalune/pod5/reader/file_reader.hpp"
#include "orvalune/pod5/reader/reads_lookup.hpp"
#include "../direct_reads.hpp"
#include "../positioned_file.hpp"

namespace orvalune::pod5 {
namespace {

// A header longer than this is not an index's (a damaged footer's claim): left to the map.
constexpr std::uint64_t kMostHeader = 1u << 20;
// Pieces that touch are read in one request, up to this size.
constexpr std::uint64_t kMostPerRequest = 256 * 1024;

// Memory as long as the file, private to the process, zero until written.
std::optional<MappedFile> blank_image(std::uint64_t size) {
  if (size == 0) return std::nullopt;
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return std::nullopt;
  return MappedFile(base, size, size);
}

// One embedded Arrow IPC table: where it lies in the file and the batches its footer lists.
struct Table {
  std::uint64_t offset = 0;
  Bytes bytes;  // in the map
  Bytes footer;  // the footer's FlatBuffer through the trailing magic, in the map
  std::vector<BatchBlock> blocks;
};

std::optional<Table> table_of(const Reader& reader, ContentType type) {
  const EmbeddedFile* embedded = reader.find_embedded(type);
  if (embedded == nullptr) return std::nullopt;
  const auto range = embedded_range(reader.bytes(), *embedded);
  if (!range) return std::nullopt;
  auto footer = footer_flatbuffer(*range);
  if (!footer) return std::nullopt;
  auto blocks = parse_footer_blocks(*footer);
  if (!blocks) return std::nullopt;
  Table table;
  table.offset = static_cast<std::uint64_t>(range->data() - reader.bytes().data());
  table.bytes = *range;
  table.footer = Bytes(footer->data(), static_cast<std::size_t>(range->data() + range->size() - footer->data()));
  table.blocks = std::move(*blocks);
  return table;
}

// The file range of a batch's header (its message, prefix included), when the block places it
// inside its table.
std::optional<ByteRange> header_range(const Table& table, const BatchBlock& block) {
  if (block.offset < 0 || block.metadata_length <= 0) return std::nullopt;
  const auto at = static_cast<std::uint64_t>(block.offset);
  const auto length = static_cast<std::uint64_t>(block.metadata_length);
  if (length > kMostHeader || at > table.bytes.size() || length > table.bytes.size() - at) return std::nullopt;
  return ByteRange{table.offset + at, length};
}

// Reads `pieces` of the file directly into `image` at their own offsets; false when any could
// not be read so (the caller then leaves the index to the map).
bool read_into(const Reader& reader, std::vector<ByteRange> pieces, std::uint8_t* image) {
  const std::vector<ByteRange> ranges = coalesce_ranges(std::move(pieces), 0, kMostPerRequest);
  if (ranges.empty()) return true;
  auto direct = DirectReads::open(*reader.path(), reader.identity(), ranges, io_depth());
  if (!direct) return false;
  for (std::size_t r = 0; r < ranges.size(); ++r) direct->set_users(r, 1);
  direct->submit_up_to(ranges.size());
  for (std::size_t r = 0; r < ranges.size(); ++r) {
    const std::uint8_t* bytes = direct->wait(r);
    if (bytes == nullptr) return false;
    std::memcpy(image + ranges[r].offset, bytes, ranges[r].length);
    direct->release(r);
  }
  return true;
}

}  // namespace

// Smaller files than kIndexPastCacheLeastFileSize are indexed through the page cache. Their index
// is most of what an open reads, but not all: the file's ends and its run-info table go through
// the page cache either way, and beside them direct reads saved a run of 400 files of 1.1 MB 3 %
// of its bytes (40.5 MiB against 41.8 MiB) while the two rounds of requests each file waits for
// made its first call slower (231 ms against 181 ms). Files of realistic reads (thousands of
// reads of 10,000 samples or more) are far larger: in a 190 MiB file direct reads take a fifth
// off the open's bytes.
bool Reader::index_past_page_cache(std::uint64_t most_indexed, std::uint64_t least_file_size) const {
  if (!path_ || index_image_ != nullptr || read_count_if_known() != nullptr || file_size() < least_file_size ||
      io_depth() == 0 || !direct_reads_wanted())
    return false;
  // A sidecar's index comes from the sidecar, and its claims spare most headers.
  if (sidecar_metadata()) return false;
  // The footers come from the map: they lie at the tables' ends, by the file's own footer, which
  // the open read (a page or two).
  const auto reads = table_of(*this, ContentType::ReadsTable);
  if (!reads || reads->blocks.empty() || reads->blocks.front().offset < 0) return false;
  // Warm, the map serves the index with no read at all.
  if (page_cached(reads->offset + static_cast<std::uint64_t>(reads->blocks.front().offset))) return false;
  const auto signal = table_of(*this, ContentType::SignalTable);

  auto image = blank_image(file_size());
  if (!image) return false;
  auto* out = const_cast<std::uint8_t*>(image->bytes().data());
  std::vector<ByteRange> headers;
  for (const Table* table : {&*reads, signal ? &*signal : nullptr}) {
    if (table == nullptr) continue;
    std::memcpy(out + (table->footer.data() - bytes().data()), table->footer.data(), table->footer.size());
    for (const BatchBlock& block : table->blocks) {
      if (auto range = header_range(*table, block)) headers.push_back(*range);
    }
  }
  if (!read_into(*this, std::move(headers), out)) return false;

  index_image_ = &*image;
  struct Restore {
    const MappedFile*& image;
    ~Restore() { image = nullptr; }
  } restore{index_image_};
  // Parsed from the headers alone.
  const auto count = read_count();
  const ReadsLookupLayout& layout = reads_lookup_layout();
  (void)signal_ipc_footer();
  if (!count || *count > most_indexed || !layout.ids_usable) return true;

  // Then the identifier columns the headers place: every one, or the read index is left to the
  // map (whose scan reports what is wrong with a column).
  std::vector<ByteRange> columns;
  const Bytes table = index_bytes().subspan(reads->offset, reads->bytes.size());
  for (const BatchBlock& block : layout.blocks) {
    auto parsed = ParsedBatch::parse(table, block);
    if (!parsed || parsed->buffers.size() < 2) return true;
    const auto [at, length] = parsed->buffers[1];
    const std::uint64_t from = parsed->body_offset + static_cast<std::uint64_t>(at);
    if (at < 0 || length < 0 || from > table.size() || static_cast<std::uint64_t>(length) > table.size() - from)
      return true;
    columns.push_back({reads->offset + from, static_cast<std::uint64_t>(length)});
  }
  if (!read_into(*this, std::move(columns), out)) return true;
  (void)read_index();
  return true;
}

}  // namespace orvalune::pod5
