#include "orvalune/pod5/reader/read_index.hpp"

#include <arrow/array.h>
#include <arrow/extension_type.h>
#include <arrow/ipc/reader.h>
#include <arrow/record_batch.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>

#include "orvalune/pod5/reader/file_reader.hpp"
#include "orvalune/pod5/sidecar.hpp"
#include "orvalune/pod5/uuid.hpp"

namespace orvalune::pod5 {

// Identifiers are random (UUIDs): one counting pass on their leading bits spreads them over about
// as many buckets as entries, and what is left is sorting buckets of one or two. A comparison
// sort of 20,000 identifiers mispredicts a branch on every other comparison and cost most of a
// first read; this costs two passes over the entries. Identifiers that share their leading bits
// (not random, or hostile) land in few buckets and are sorted there by comparison, as before.
void sort_read_index_entries(std::vector<ReadIndexEntry>& entries) {
  const auto less = [](const ReadIndexEntry& a, const ReadIndexEntry& b) {
    return read_id_less(a.read_id, b.read_id);
  };
  const std::size_t n = entries.size();
  if (n < 64) {
    std::sort(entries.begin(), entries.end(), less);
    return;
  }
  const int bits = static_cast<int>(std::min<std::size_t>(std::bit_width(n) - 1, 16));
  const auto bucket = [bits](const ReadIndexEntry& e) {
    return static_cast<std::size_t>(detail::id_word(e.read_id.data()) >> (64 - bits));
  };
  // starts[b + 1] counts bucket b, then (prefix sums) starts[b] is where bucket b begins; the
  // scatter moves each start to the next bucket's, so afterwards bucket b is [starts[b - 1],
  // starts[b]) with starts[-1] = 0.
  std::vector<std::uint32_t> starts((std::size_t{1} << bits) + 1, 0);
  for (const ReadIndexEntry& e : entries) ++starts[bucket(e) + 1];
  for (std::size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
  // The entries are scattered from a copy back into `entries`: no second vector to zero-fill.
  const std::unique_ptr<ReadIndexEntry[]> copy(new ReadIndexEntry[n]);
  std::memcpy(copy.get(), entries.data(), n * sizeof(ReadIndexEntry));
  for (std::size_t i = 0; i < n; ++i) entries[starts[bucket(copy[i])]++] = copy[i];
  for (std::size_t b = 0; b + 1 < starts.size(); ++b) {
    const auto first = entries.begin() + (b == 0 ? 0 : starts[b - 1]), last = entries.begin() + starts[b];
    if (last - first < 2) continue;
    if (last - first <= 16) {
      for (auto i = first + 1; i != last; ++i) {  // insertion sort
        const ReadIndexEntry x = *i;
        auto j = i;
        for (; j != first && less(x, *(j - 1)); --j) *j = *(j - 1);
        *j = x;
      }
    } else {
      std::sort(first, last, less);
    }
  }
}

ReadIndex::ReadIndex(const std::vector<ReadIndexEntry>& sorted) : size_(sorted.size()) {
  if (size_ == 0) return;
  ids_.reset(new ReadId[size_]);
  std::uint32_t max_batch = 0, max_row = 0;
  for (std::size_t i = 0; i < size_; ++i) {
    ids_[i] = sorted[i].read_id;
    max_batch = std::max(max_batch, sorted[i].batch_idx);
    max_row = std::max(max_row, sorted[i].row_idx);
  }
  const auto row_bits = static_cast<std::uint32_t>(std::bit_width(max_row));
  if (row_bits + std::bit_width(max_batch) <= 32) {
    row_bits_ = row_bits;
    row_mask_ = row_bits == 0 ? 0 : static_cast<std::uint32_t>((std::uint64_t{1} << row_bits) - 1);
    packed_.reset(new std::uint32_t[size_]);
    for (std::size_t i = 0; i < size_; ++i) {
      // A shift by 32 is undefined; with row_bits == 32 every batch number is 0.
      const std::uint32_t batch = row_bits == 32 ? 0 : sorted[i].batch_idx << row_bits;
      packed_[i] = batch | sorted[i].row_idx;
    }
  } else {
    // Only a hostile or damaged sidecar gets here: its numbers are kept whole, so that the
    // look-up reports exactly the batch and row it claims.
    wide_.reset(new ReadPosition[size_]);
    for (std::size_t i = 0; i < size_; ++i) wide_[i] = {sorted[i].batch_idx, sorted[i].row_idx};
  }
}

std::optional<std::size_t> ReadIndex::find(const ReadId& id) const noexcept {
  std::size_t size = size_;
  if (size == 0) return std::nullopt;
  // Keep lo on the last entry <= id, so that among equal identifiers the last one wins.
  std::size_t lo = 0;
  while (size > 1) {
    const std::size_t half = size / 2;
    const std::size_t mid = lo + half;
    if (!read_id_less(id, ids_[mid])) lo = mid;
    size -= half;
  }
  if (ids_[lo] != id) return std::nullopt;
  return lo;
}

std::optional<ReadPosition> ReadIndex::lookup(const ReadId& id) const noexcept {
  const auto i = find(id);
  if (!i) return std::nullopt;
  return position(*i);
}

std::vector<ReadIndexEntry> ReadIndex::entries() const {
  std::vector<ReadIndexEntry> out(size_);
  for (std::size_t i = 0; i < size_; ++i) {
    const ReadPosition p = position(i);
    out[i] = {ids_[i], p.batch_idx, p.row_idx};
  }
  return out;
}

}  // namespace orvalune::pod5

// ---- Reader members: read count, read index, sidecar location and identity

namespace orvalune::pod5 {
namespace {

constexpr std::string_view kRefutedClaim = "claimed row total refuted";

Result<const EmbeddedFile*> find_reads_table(const Reader& reader) {
  const EmbeddedFile* table = reader.find_embedded(ContentType::ReadsTable);
  if (table == nullptr) return std::unexpected(Error::missing_required_field("reads table"));
  return table;
}

// Column 0 of a batch, with an extension type (a registered UUID type, say) read as its storage.
std::shared_ptr<arrow::Array> first_column_storage(const arrow::RecordBatch& batch) {
  if (batch.num_columns() == 0) return nullptr;
  auto column = batch.column(0);
  if (column->type_id() == arrow::Type::EXTENSION) {
    column = static_cast<const arrow::ExtensionArray&>(*column).storage();
  }
  return column;
}

}  // namespace

Result<std::vector<ReadIndexEntry>> scan_read_ids(const Reader& reader, bool strict_type) {
  // The identifiers straight from the batches when the table is of the plain layout: no Arrow
  // reader, and no copy of the column (Arrow copies the buffers of a projected batch).
  if (const ReadsLookupLayout& layout = reader.reads_lookup_layout(); layout.ids_usable) {
    const std::uint64_t* count = reader.read_count_if_known();
    auto direct = scan_read_ids_direct(layout, reader.index_bytes().subspan(layout.table_offset, layout.table_length),
                                       count ? static_cast<std::size_t>(*count) : 0);
    if (direct) return std::move(*direct);
  }
  ORVALUNE_POD5_ASSIGN_OR_RETURN(const EmbeddedFile* table, find_reads_table(reader));
  const ForeignSection arrow;
  ORVALUNE_POD5_ASSIGN_OR_RETURN(auto arrow_reader,
                                 reader.create_arrow_reader_with_projection(*table, std::vector<int>{0}));
  std::vector<ReadIndexEntry> entries;
  if (const std::uint64_t* count = reader.read_count_if_known()) {
    // A hostile footer may claim any count; never reserve beyond what the file could hold.
    entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, reader.file_size() / 16)));
  }
  const int batches = arrow_reader->num_record_batches();
  for (int b = 0; b < batches; ++b) {
    auto batch = arrow_reader->ReadRecordBatch(b);
    if (!batch.ok()) return std::unexpected(Error::arrow(batch.status()));
    // The IPC reader trusts the lengths in the message; validate before indexing into buffers.
    if (auto st = (*batch)->Validate(); !st.ok()) return std::unexpected(Error::arrow(st));
    auto column = first_column_storage(**batch);
    if (column == nullptr || column->type_id() != arrow::Type::FIXED_SIZE_BINARY) {
      if (!strict_type) continue;
      return std::unexpected(Error::invalid_field_data("read_id", "Expected FixedSizeBinaryArray"));
    }
    const auto& ids = static_cast<const arrow::FixedSizeBinaryArray&>(*column);
    if (ids.byte_width() != 16) continue;
    const std::int64_t n = ids.length();
    for (std::int64_t r = 0; r < n; ++r) {
      ReadIndexEntry e;
      std::memcpy(e.read_id.data(), ids.GetValue(r), 16);
      e.batch_idx = static_cast<std::uint32_t>(b);
      e.row_idx = static_cast<std::uint32_t>(r);
      entries.push_back(e);
    }
  }
  return entries;
}

std::optional<std::filesystem::path> Reader::p5s_path() const {
  if (!path_) return std::nullopt;
  return std::filesystem::path(path_->native() + ".p5s");
}

Result<std::pair<ReadId, std::uint64_t>> Reader::sidecar_identity() const {
  auto id = parse_uuid(footer_.file_identifier);
  if (!id) return std::unexpected(Error::invalid_uuid(id.error()));
  return std::pair{*id, file_size()};
}

const std::uint64_t* Reader::read_count_if_known() const noexcept { return read_count_cell_.get(); }

Result<std::uint64_t> Reader::read_count() const {
  auto build = [&]() -> Result<std::unique_ptr<std::uint64_t>> {
    ORVALUNE_POD5_ASSIGN_OR_RETURN(const EmbeddedFile* table, find_reads_table(*this));
    const auto range = embedded_range(index_bytes(), *table);
    if (!range) {
      return std::unexpected(Error::invalid_footer(fmt::format(
          "Reads table extends beyond file: {}..{} > {}", table->offset,
          static_cast<__int128>(table->offset) + table->length, file_size())));
    }
    ORVALUNE_POD5_ASSIGN_OR_RETURN(Bytes footer, footer_flatbuffer(*range));

    std::optional<std::uint64_t> claim;
    if (const auto& sidecar = sidecar_metadata()) claim = sidecar->read_count;
    auto parsed = parse_footer_flatbuffer(footer, *range, std::nullopt, claim);
    if (!parsed && claim && parsed.error().kind() == ErrorKind::InvalidArrowIpc &&
        parsed.error().detail().starts_with(kRefutedClaim)) {
      // A stale sidecar costs a full header walk, never a wrong count.
      parsed = parse_footer_flatbuffer(footer, *range);
    }
    if (!parsed) return std::unexpected(std::move(parsed).error());
    return std::make_unique<std::uint64_t>(parsed->total_rows);
  };
  ORVALUNE_POD5_ASSIGN_OR_RETURN(const std::uint64_t* count, read_count_cell_.get_or_build(build));
  return *count;
}

const ReadIndex* Reader::read_index_if_built() const noexcept { return read_index_cell_.get(); }

Result<const ReadIndex*> Reader::read_index() const {
  return read_index_cell_.get_or_build([&]() -> Result<std::unique_ptr<ReadIndex>> {
    std::vector<ReadIndexEntry> entries;
    bool from_sidecar = false;
    if (auto p5s = p5s_path()) {
      // An existing sidecar must be right: a stale or unreadable one is an error, never a silent
      // fall-back to scanning, so that a broken index is noticed and rebuilt.
      ORVALUNE_POD5_ASSIGN_OR_RETURN(auto identity, sidecar_identity());
      ORVALUNE_POD5_ASSIGN_OR_RETURN(auto opened, open_sidecar(*p5s, identity.first, identity.second));
      if (opened) {
        ORVALUNE_POD5_ASSIGN_OR_RETURN(entries, read_sidecar_entries(*p5s, *opened->schema));
        from_sidecar = true;
      }
    }
    if (!from_sidecar) {
      (void)read_count();  // only fills the count cell, which sizes the scan
      ORVALUNE_POD5_ASSIGN_OR_RETURN(entries, scan_read_ids(*this, /*strict_type=*/true));
      sort_read_index_entries(entries);
    }
    detail::count_index_build(detail::IndexKind::Read);
    return std::make_unique<ReadIndex>(entries);
  });
}

namespace detail {
namespace {
std::atomic<std::uint64_t> read_index_builds{0};
std::atomic<std::uint64_t> id_index_builds{0};
}  // namespace

void count_index_build(IndexKind kind) noexcept {
  (kind == IndexKind::Read ? read_index_builds : id_index_builds).fetch_add(1, std::memory_order_relaxed);
}
}  // namespace detail

IndexBuildCounts index_build_counts() noexcept {
  return {detail::read_index_builds.load(std::memory_order_relaxed),
          detail::id_index_builds.load(std::memory_order_relaxed)};
}

}  // namespace orvalune::pod5
