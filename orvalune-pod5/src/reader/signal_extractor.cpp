// From global signal-row indices to decoded samples: locate rows per record batch (in parallel,
// one task per batch), then decode reads (in parallel, one task per read).

#include "orvalune/pod5/reader/signal_extractor.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "orvalune/parallel.hpp"
#include "orvalune/pod5/advice.hpp"
#include "orvalune/pod5/compression/vbz.hpp"
#include "orvalune/pod5/env.hpp"
#include "orvalune/pod5/reader/file_reader.hpp"
#include "../ipc_message.hpp"
#include "../direct_reads.hpp"
#include "../positioned_file.hpp"

namespace orvalune::pod5 {
namespace {

// (request position, row within the batch)
using RowRequest = std::pair<std::size_t, std::uint64_t>;

// r * width, saturating: a saturated size is more than any real buffer holds.
std::uint64_t times(std::uint64_t r, std::uint64_t width) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(r, width, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

template <class T>
T load_le(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Which buffers of every batch hold the values the fast path reads, from the table's schema.
struct SignalLayout {
  bool raw = false;              // large_list<int16> samples rather than VBZ rows
  std::size_t buffer_count = 0;  // of a whole batch
  std::size_t ids = 0, offsets = 0, data = 0, samples = 0;
  bool v4_layout_differs = false;  // the positions hold for V5 messages only
};

std::string type_name(const IpcType& type, const IpcType& child = {}) {
  static constexpr const char* kNames[] = {
      "none", "null", "int", "float", "binary", "utf8", "bool", "decimal", "date", "time",
      "timestamp", "interval", "list", "struct", "union", "fixed_size_binary", "fixed_size_list",
      "map", "duration", "large_binary", "large_utf8", "large_list", "run_end_encoded",
      "binary_view", "utf8_view", "list_view", "large_list_view"};
  const auto code = static_cast<std::size_t>(type.id);
  std::string name = code < std::size(kNames) ? kNames[code] : fmt::format("type {}", code);
  if (type.id == ArrowTypeId::Int) name = fmt::format("{}int{}", type.is_signed ? "" : "u", type.width);
  if (type.id == ArrowTypeId::FixedSizeBinary) name = fmt::format("fixed_size_binary({})", type.width);
  if (child.id != ArrowTypeId::None) name = fmt::format("{}<{}>", name, type_name(child));
  return type.dictionary ? fmt::format("dictionary<{}>", name) : name;
}

std::string column_type_name(const IpcColumn* column) {
  return column ? type_name(column->type, column->child) : "missing";
}

// The schema is the type guard: buffers only have to be long enough, so without it a column
// of another type (uint64 sample counts, int32 samples) would be read as if it were the right
// one.
Result<SignalLayout> signal_layout(const ArrowIpcFooter& footer) {
  if (!footer.schema) return std::unexpected(footer.schema.error());
  const IpcSchema& schema = *footer.schema;
  if (schema.big_endian)
    return std::unexpected(Error::invalid_arrow_ipc("Big-endian signal tables are not supported"));
  const IpcColumn* ids = schema.find("read_id");
  const IpcColumn* signal = schema.find("signal");
  const IpcColumn* samples = schema.find("samples");
  const IpcType int16{ArrowTypeId::Int, 16, true};
  const bool ids_ok = ids && ids->type == IpcType{ArrowTypeId::FixedSizeBinary, 16};
  const bool samples_ok = samples && samples->type == IpcType{ArrowTypeId::Int, 32, false};
  const bool vbz = signal && signal->type == IpcType{ArrowTypeId::LargeBinary};
  const bool raw = signal && signal->type == IpcType{ArrowTypeId::LargeList} && signal->child == int16;
  if (!ids_ok || !samples_ok || !(vbz || raw))
    return std::unexpected(Error::invalid_arrow_ipc(fmt::format(
        "Unexpected signal-table schema: want read_id fixed_size_binary(16), signal large_binary "
        "or large_list<int16>, samples uint32; found read_id {}, signal {}, samples {}",
        column_type_name(ids), column_type_name(signal), column_type_name(samples))));
  SignalLayout layout;
  layout.raw = raw;
  layout.v4_layout_differs = schema.v4_layout_differs;
  layout.buffer_count = schema.buffer_count;
  layout.ids = ids->first_buffer + 1;          // validity, values
  layout.offsets = signal->first_buffer + 1;   // validity, offsets, (child validity,) data
  layout.data = signal->first_buffer + (raw ? 3 : 2);
  layout.samples = samples->first_buffer + 1;  // validity, values
  return layout;
}

// Writers give every buffer bytes of its own. Buffers that share bytes would make one column's
// values another's (sample counts read from read ids), which can only fail later and less
// clearly, if at all. Also checks that each lies inside the body.
Status check_disjoint(const ParsedBatch& batch, Bytes body, const SignalLayout& layout) {
  const std::size_t used[] = {layout.ids, layout.offsets, layout.data, layout.samples};
  Bytes stored[std::size(used)];
  for (std::size_t a = 0; a < std::size(used); ++a) {
    ORVALUNE_POD5_ASSIGN_OR_RETURN(stored[a], batch.buffer(body, used[a]));
    for (std::size_t b = 0; b < a; ++b) {
      if (stored[a].empty() || stored[b].empty()) continue;
      if (stored[a].data() < stored[b].data() + stored[b].size() &&
          stored[b].data() < stored[a].data() + stored[a].size())
        return std::unexpected(Error::invalid_arrow_ipc(
            fmt::format("Signal-table buffers {} and {} overlap", used[b], used[a])));
    }
  }
  return {};
}

// The four buffers a batch's rows are read from, checked against its row count. Storage holds
// them when the body is compressed; otherwise they lie in the table.
struct SignalBuffers {
  Bytes ids, offsets, samples, data;
  std::shared_ptr<ByteBuffer> data_storage;
  ByteBuffer id_storage, offset_storage, sample_storage;
};

Status resolve_batch(Bytes table, const BatchBlock& block, const SignalLayout& layout, SignalBuffers& out) {
  ORVALUNE_POD5_ASSIGN_OR_RETURN(ParsedBatch batch, ParsedBatch::parse(table, block));
  if (batch.version == kMetadataV4 && layout.v4_layout_differs)
    return std::unexpected(Error::invalid_arrow_ipc(
        "A V4 message of a table with union or run-end-encoded columns: its buffers are not where the schema puts them"));
  if (batch.buffers.size() != layout.buffer_count)
    return std::unexpected(Error::invalid_arrow_ipc(fmt::format(
        "Expected {} ({}) signal-table buffers, found {}", layout.buffer_count,
        layout.raw ? "uncompressed" : "vbz", batch.buffers.size())));
  ORVALUNE_POD5_ASSIGN_OR_RETURN(Bytes body, batch.body(table));
  ORVALUNE_POD5_TRY(check_disjoint(batch, body, layout));

  const std::uint64_t r = block.rows;
  const std::uint64_t want_ids = times(r, 16), want_samples = times(r, 4);
  const std::uint64_t want_offsets = r < std::numeric_limits<std::uint64_t>::max() / 8 - 1
                                         ? 8 * r + 8
                                         : std::numeric_limits<std::uint64_t>::max();
  // Storage is touched only when the body is compressed; in place otherwise.
  ORVALUNE_POD5_ASSIGN_OR_RETURN(out.ids, batch.buffer_values(body, layout.ids, want_ids, out.id_storage));
  ORVALUNE_POD5_ASSIGN_OR_RETURN(out.offsets,
                                 batch.buffer_values(body, layout.offsets, want_offsets, out.offset_storage));
  ORVALUNE_POD5_ASSIGN_OR_RETURN(out.samples,
                                 batch.buffer_values(body, layout.samples, want_samples, out.sample_storage));
  // Longer is fine (padding, or a slice that kept its column's whole buffer); rows are read
  // from the start of each buffer.
  if (out.ids.size() < want_ids || out.offsets.size() < want_offsets || out.samples.size() < want_samples)
    return std::unexpected(Error::invalid_arrow_ipc(fmt::format(
        "Unexpected signal-table buffer sizes. Found: read_id={} (want {}), offsets={} (want {}), "
        "samples={} (want {})",
        out.ids.size(), want_ids, out.offsets.size(), want_offsets, out.samples.size(), want_samples)));

  // Offsets count bytes of the data buffer (VBZ) or samples of the child values (raw). A slice
  // may start past 0: its rows use data from offsets[0] on, and offsets[r] is where they end.
  const std::uint64_t unit = layout.raw ? 2 : 1;
  std::uint64_t data_need = 0;
  if (batch.compression) {
    out.data_storage = std::make_shared<ByteBuffer>();
    data_need = times(static_cast<std::uint64_t>(std::max<std::int64_t>(
                          load_le<std::int64_t>(out.offsets.data() + 8 * r), 0)),
                      unit);
  }
  ByteBuffer unused;
  ORVALUNE_POD5_ASSIGN_OR_RETURN(
      out.data, batch.buffer_values(body, layout.data, data_need, out.data_storage ? *out.data_storage : unused));
  return {};
}

// Resolves the requested rows of batch `b` into `out` at their request positions: from its frame
// when one was kept, otherwise from its message (keeping what that finds, when `frames`).
Status extract_batch(Bytes table, const BatchBlock& block, std::size_t b, const SignalLayout& layout,
                     const SignalBatchFrames* frames, std::vector<RowRequest>& requests,
                     std::vector<RawSignalChunk>& out) {
  std::sort(requests.begin(), requests.end(),
            [](const RowRequest& x, const RowRequest& y) { return x.second < y.second; });
  SignalBuffers in;
  const auto kept = frames ? frames->frames.find(b) : std::nullopt;
  if (kept && *kept) {
    const SignalBatchFrame& f = **kept;
    const auto at = [&](std::uint64_t offset, std::uint64_t size) { return Bytes(table.data() + offset, size); };
    in.ids = at(f.ids, f.ids_size);
    in.offsets = at(f.offsets, f.offsets_size);
    in.samples = at(f.samples, f.samples_size);
    in.data = at(f.data, f.data_size);
  } else {
    ORVALUNE_POD5_TRY(resolve_batch(table, block, layout, in));
    if (frames != nullptr && !kept) {
      // A compressed body's buffers are inflated for each call: its batch is kept as one to parse.
      const auto offset_of = [&](Bytes x) { return static_cast<std::uint64_t>(x.data() - table.data()); };
      std::optional<SignalBatchFrame> frame;
      if (!in.data_storage)
        frame = SignalBatchFrame{offset_of(in.ids), in.ids.size(), offset_of(in.offsets), in.offsets.size(),
                                 offset_of(in.samples), in.samples.size(), offset_of(in.data), in.data.size()};
      frames->frames.keep(b, frame);
    }
  }

  const std::uint64_t unit = layout.raw ? 2 : 1;
  const std::uint64_t data_units = in.data.size() / unit;
  for (const auto& [position, row] : requests) {  // row < r: the footer's row starts say so
    RawSignalChunk& chunk = out[position];
    std::memcpy(chunk.read_id.data(), in.ids.data() + 16 * row, 16);
    const auto start = load_le<std::int64_t>(in.offsets.data() + 8 * row);
    const auto end = load_le<std::int64_t>(in.offsets.data() + 8 * row + 8);
    if (start < 0 || end < start || static_cast<std::uint64_t>(end) > data_units)
      return std::unexpected(Error::invalid_state("signal data out of bounds"));
    chunk.data = in.data.subspan(static_cast<std::uint64_t>(start) * unit,
                                 static_cast<std::uint64_t>(end - start) * unit);
    chunk.sample_count = load_le<std::uint32_t>(in.samples.data() + 4 * row);
    chunk.raw = layout.raw;
    chunk.storage = in.data_storage;
  }
  return {};
}

}  // namespace

Result<std::vector<RawSignalChunk>> extract_signal_rows(const ArrowIpcFooter& footer, Bytes table,
                                                        std::span<const std::uint64_t> rows,
                                                        const SignalBatchFrames* frames) {
  if (frames != nullptr && (frames->footer.get() != &footer || frames->frames.size() != footer.blocks.size()))
    frames = nullptr;
  // Group the requests by batch. The last batch whose start is <= g holds g; an empty batch is
  // never chosen because the batch after it starts at the same row.
  const std::size_t block_count = footer.blocks.size();
  if (footer.row_starts.size() != block_count + 1)
    return std::unexpected(Error::invalid_state("signal table footer has inconsistent row starts"));
  std::map<std::size_t, std::vector<RowRequest>> by_batch;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint64_t g = rows[i];
    if (g >= footer.total_rows)
      return std::unexpected(Error::invalid_state(fmt::format(
          "Signal row {} out of bounds (signal table has {} rows)", g, footer.total_rows)));
    const auto starts_end = footer.row_starts.begin() + static_cast<std::ptrdiff_t>(block_count);
    const auto it = std::upper_bound(footer.row_starts.begin(), starts_end, g);
    const auto b = static_cast<std::size_t>(it - footer.row_starts.begin()) - 1;
    by_batch[b].emplace_back(i, g - footer.row_starts[b]);
  }
  std::vector<std::pair<std::size_t, std::vector<RowRequest>>> batches(
      std::make_move_iterator(by_batch.begin()), std::make_move_iterator(by_batch.end()));
  SignalLayout layout;
  if (!batches.empty()) {
    ORVALUNE_POD5_ASSIGN_OR_RETURN(layout, signal_layout(footer));
  }

  // Every request position belongs to exactly one batch, so tasks write disjoint entries.
  std::vector<RawSignalChunk> out(rows.size());
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::optional<Error> first_error;
  orvalune::parallel_for(batches.size(), [&](std::size_t k) {
    if (failed.load(std::memory_order_relaxed)) return;
    auto& [b, requests] = batches[k];
    auto status = extract_batch(table, footer.blocks[b], b, layout, frames, requests, out);
    if (!status) {
      std::lock_guard lock(error_mutex);
      if (!first_error) first_error = std::move(status).error();
      failed.store(true, std::memory_order_relaxed);
    }
  });
  if (first_error) return std::unexpected(std::move(*first_error));
  return out;
}

// ---------------------------------------------------------------------------- per read

namespace {

// Samples a chunk can yield at most, without trusting its sample count: a raw chunk of the wrong
// size and a VBZ chunk whose frames cannot hold its count are certain to fail, so they reserve
// no more than they could ever write.
std::uint64_t chunk_sample_bound(const RawSignalChunk& chunk) {
  if (chunk.raw) return chunk.data.size() == 2 * std::uint64_t{chunk.sample_count} ? chunk.sample_count : 0;
  return vbz_chunk_sample_bound(chunk.data, chunk.sample_count);
}

// Replaces `out` with the read's samples (its capacity is kept and grown as needed). Each VBZ
// chunk is counted against the call's budget before it is inflated.
Status decode_read_into(std::span<const RawSignalChunk> chunks, Samples& out, InflateBudget& budget,
                        std::string_view file_description) {
  // Reserved once; with sound chunks the bound is the exact total of their sample counts. The
  // reservation is not touched: each chunk grows the output only once its bytes have shown how
  // many samples they really hold, so a corrupt count costs address space, never memory. Frames
  // that really expand a lot can still bound more than the system will reserve; then the output
  // just grows as the samples arrive.
  std::uint64_t capacity = 0;
  for (const auto& chunk : chunks) capacity += chunk_sample_bound(chunk);
  out.clear();
  try {
    out.reserve(capacity);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }

  for (const auto& chunk : chunks) {
    const std::uint64_t f = chunk.sample_count;
    if (chunk.raw) {
      if (chunk.data.size() != 2 * f)
        return std::unexpected(Error::invalid_state(fmt::format(
            "uncompressed signal chunk has {} bytes for {} samples", chunk.data.size(), f)));
      const std::size_t pos = out.size();
      out.resize(pos + f);
      if (f > 0) std::memcpy(out.data() + pos, chunk.data.data(), chunk.data.size());  // LE host
    } else {
      if (!budget.take(vbz_chunk_inflate_bound(chunk.data, chunk.sample_count)))
        return std::unexpected(Error::inflate_limit(file_description, chunk.read_id, budget.limit_mib()));
      ORVALUNE_POD5_TRY(append_vbz_chunk(chunk.data, chunk.sample_count, out));
    }
  }
  return {};
}

// The chunks of every read, one run per read in read order, each checked to belong to its read:
// all of a read's chunks carry one read_id, and the one the caller expects when it named it.
Result<std::vector<RawSignalChunk>> locate_reads(const ArrowIpcFooter& footer, Bytes table,
                                                 std::span<const SignalRequest> reads,
                                                 std::span<const ReadId> expected_ids,
                                                 const Reader& reader, const SignalBatchFrames* frames) {
  std::vector<std::uint64_t> rows;
  std::size_t row_total = 0;
  for (const auto& read : reads) row_total += read.second.size();
  rows.reserve(row_total);
  for (const auto& read : reads) rows.insert(rows.end(), read.second.begin(), read.second.end());
  ORVALUNE_POD5_ASSIGN_OR_RETURN(std::vector<RawSignalChunk> chunks,
                                 extract_signal_rows(footer, table, rows, frames));
  if (chunks.size() < rows.size())
    return std::unexpected(Error::invalid_footer(fmt::format(
        "signal table returned {} chunks for {} requested rows", chunks.size(), rows.size())));

  std::size_t next = 0;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    const auto& read_rows = reads[i].second;
    const std::span<const RawSignalChunk> run(chunks.data() + next, read_rows.size());
    next += read_rows.size();
    if (run.empty()) continue;
    if (!expected_ids.empty() && run[0].read_id != expected_ids[i])
      return std::unexpected(Error::signal_row_mismatch(read_rows[0], reader.file_description(),
                                                        run[0].read_id, expected_ids[i]));
    for (std::size_t k = 1; k < run.size(); ++k) {
      if (run[k].read_id != run[0].read_id)
        return std::unexpected(Error::signal_row_mismatch(read_rows[k], reader.file_description(),
                                                          run[k].read_id, run[0].read_id));
    }
  }
  return chunks;
}

}  // namespace

Result<std::vector<RawSignalChunk>> Reader::locate_signal_chunks(
    std::span<const SignalRequest> reads, std::span<const ReadId> expected_ids) const {
  if (!expected_ids.empty() && expected_ids.size() != reads.size())
    return std::unexpected(Error::invalid_state(fmt::format(
        "{} expected read ids for {} reads", expected_ids.size(), reads.size())));
  const EmbeddedFile* table_file = find_embedded(ContentType::SignalTable);
  if (table_file == nullptr) return std::unexpected(Error::missing_required_field("signal table"));
  const auto table = embedded_range(bytes(), *table_file);
  if (!table)
    return std::unexpected(Error::invalid_footer(fmt::format(
        "Signal table extends beyond file: {}..{} > {}", table_file->offset,
        static_cast<std::uint64_t>(table_file->offset) + static_cast<std::uint64_t>(table_file->length),
        file_size())));

  // The cell keeps no reason for an unusable footer; parse again to report it (or to use a table
  // without rows).
  const auto footer_from_headers = [&]() -> Result<std::shared_ptr<const ArrowIpcFooter>> {
    ORVALUNE_POD5_ASSIGN_OR_RETURN(Bytes fb, footer_flatbuffer(*table));
    ORVALUNE_POD5_ASSIGN_OR_RETURN(ArrowIpcFooter parsed, parse_footer_flatbuffer(fb, *table));
    return std::make_shared<const ArrowIpcFooter>(std::move(parsed));
  };
  std::shared_ptr<const ArrowIpcFooter> footer = signal_ipc_footer();
  if (!footer) {
    ORVALUNE_POD5_ASSIGN_OR_RETURN(footer, footer_from_headers());
  }

  const std::shared_ptr<const SignalBatchFrames> frames = signal_batch_frames();
  auto chunks = locate_reads(*footer, *table, reads, expected_ids, *this, frames.get());
  if (!chunks && footer->rows_claimed) {
    // Row counts taken on trust from a sidecar put a requested row where it is not (another
    // read's row, a batch of another size, past the end). Drop the claim for good and retry once
    // with the counts of the batch headers.
    footer = signal_footer_without_claims(footer);
    if (!footer) {
      ORVALUNE_POD5_ASSIGN_OR_RETURN(footer, footer_from_headers());
    }
    chunks = locate_reads(*footer, *table, reads, expected_ids, *this, nullptr);
  }
  return chunks;
}

// ---------------------------------------------------------------------------- from the disk

namespace {

// Bytes asked for apart closer than this are asked for as one range: the reads of a file-order
// batch lie one after another, broken only by the next record batch's header and small columns.
constexpr std::uint64_t kCoalesceGap = 16 * 1024;
// Merged ranges stay below this: a few reads per request, so that the first reads of a span are
// decoded while the disk still serves the rest (a device completes each request as a whole).
constexpr std::uint64_t kMostPerRequest = 128 * 1024;
// Bytes asked for ahead of the decoding stay below this (past one range). A device shares its
// bandwidth among the requests it holds: asked for all at once, a file-order batch's ranges
// arrive together at the end and the decoding starts only then (1.4x one read of the span,
// measured); three requests ahead keep the disk busy and the first reads decoding early (1.1x).
// A random batch's ranges are small, so dozens of them still go together.
constexpr std::uint64_t kMostAhead = 3 * kMostPerRequest;

}  // namespace

// How a call's reads get their bytes: from the disk with positioned reads, in the order they lie
// in the file, a window of ranges asked for ahead of the decoding; or, for a Reader without a
// file (an image in memory) or with ORVALUNE_IO_DEPTH=0, straight from the map in input order.
class SignalSource {
 public:
  // The first window is asked for at once, or added to `pages` for the caller to flush.
  static Result<SignalSource> plan(const Reader& reader, std::span<const RawSignalChunk> chunks,
                                   std::span<const std::size_t> starts, WillNeed* pages = nullptr) {
    SignalSource source;
    source.base_ = reader.bytes().data();
    source.description_ = reader.file_description();
    const std::size_t n = starts.size() - 1;
    const std::uint64_t depth = io_depth();
    if (!reader.path() || depth == 0 || n == 0) return source;

    // Each read's bytes from the map (a compressed batch body was decompressed already).
    std::vector<ByteRange> pieces;
    std::vector<std::uint64_t> first(n, std::numeric_limits<std::uint64_t>::max());
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t c = starts[i]; c < starts[i + 1]; ++c) {
        if (!source.in_map(chunks[c]) || chunks[c].data.empty()) continue;
        const std::uint64_t at = source.offset_of(chunks[c]);
        pieces.push_back({at, chunks[c].data.size()});
        first[i] = std::min(first[i], at);
      }
    }
    ORVALUNE_POD5_ASSIGN_OR_RETURN(auto file, PositionedFile::for_reader(reader));
    source.file_.emplace(std::move(file));
    source.reader_ = &reader;
    source.ranges_ = coalesce_ranges(std::move(pieces), kCoalesceGap, kMostPerRequest);
    source.depth_ = std::min<std::uint64_t>(depth, source.ranges_.size());  // no window past the end
    source.upto_.resize(source.ranges_.size() + 1, 0);
    for (std::size_t r = 0; r < source.ranges_.size(); ++r)
      source.upto_[r + 1] = source.upto_[r] + source.ranges_[r].length;
    // Decoded in the order their bytes lie, so that the workers follow the disk.
    source.order_.resize(n);
    std::iota(source.order_.begin(), source.order_.end(), std::size_t{0});
    std::stable_sort(source.order_.begin(), source.order_.end(),
                     [&](std::size_t a, std::size_t b) { return first[a] < first[b]; });
    // The last range each read (in that order) needs, so that the window moves past it.
    source.last_range_.resize(n, 0);
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = source.order_[k];
      std::size_t last = 0;
      for (std::size_t c = starts[i]; c < starts[i + 1]; ++c) {
        if (!source.in_map(chunks[c]) || chunks[c].data.empty()) continue;
        last = std::max(last, source.range_of(source.offset_of(chunks[c])));
      }
      source.last_range_[k] = std::max(last, k > 0 ? source.last_range_[k - 1] : 0);
    }
    // A file whose last call found its pages cached is read without asking; so is one whose
    // first and middle ranges turn out cached now (each a one-byte read that does not wait).
    // Either way the reads watch for pages that are not, and turn the asking on when they meet one.
    if (source.ranges_.empty() || !reader.expects_cold_pages() ||
        (source.file_->cached(source.ranges_.front().offset) &&
         source.file_->cached(source.ranges_[source.ranges_.size() / 2].offset))) {
      reader.saw_pages(true);
      source.asking_.store(false, std::memory_order_relaxed);
    } else if (direct_reads_wanted() && source.read_directly(*reader.path(), reader.identity(), starts, chunks)) {
      source.direct_->submit_up_to(source.window_from(0));
    } else if (pages == nullptr) {
      source.advise_up_to(source.window_from(0));
    } else {
      const std::uint64_t window = source.window_from(0);
      for (std::uint64_t r = 0; r < window; ++r)
        pages->add(Bytes(source.base_ + source.ranges_[r].offset, source.ranges_[r].length));
      source.advised_.store(window, std::memory_order_relaxed);
    }
    return source;
  }

  // The file, as errors name it.
  const std::string& description() const noexcept { return description_; }

  // The read to decode as the k-th; the window of requested ranges moves past it.
  std::size_t take(std::size_t k) {
    if (!file_) return k;
    const std::uint64_t window = window_from(last_range_[k] + 1);
    if (direct_) {
      direct_->submit_up_to(window);
    } else if (asking_.load(std::memory_order_relaxed)) {
      advise_up_to(window);
    }
    return order_[k];
  }

  // A read's chunks, with the bytes of those in the map copied into `bytes` and the chunks in
  // `copies` pointing there; `run` itself when the bytes are read from the map.
  Result<std::span<const RawSignalChunk>> fetch(std::span<const RawSignalChunk> run, ByteBuffer& bytes,
                                                std::vector<RawSignalChunk>& copies) {
    if (!file_) return run;
    std::uint64_t total = 0;
    for (const auto& chunk : run) {
      if (in_map(chunk)) total += chunk.data.size();
    }
    bytes.resize(total);
    copies.assign(run.begin(), run.end());
    std::uint64_t at = 0;
    const bool watching = !asking_.load(std::memory_order_relaxed);
    for (auto& chunk : copies) {
      if (!in_map(chunk) || chunk.data.empty()) continue;
      const std::uint64_t offset = offset_of(chunk);
      if (direct_) {
        const std::size_t r = range_of(offset);
        if (const std::uint8_t* range = direct_->wait(r)) {
          chunk.data = Bytes(range + (offset - ranges_[r].offset), chunk.data.size());
          continue;
        }
      }
      const std::span<std::uint8_t> to(bytes.data() + at, chunk.data.size());
      bool cached = true;
      ORVALUNE_POD5_TRY(file_->read_exact(offset, to, watching ? &cached : nullptr));
      if (!cached && asking_.exchange(true, std::memory_order_relaxed) == false) reader_->saw_pages(false);
      chunk.data = Bytes(to.data(), to.size());
      at += to.size();
    }
    return std::span<const RawSignalChunk>(copies);
  }

  // The read of `run` is decoded: the direct reads' buffers it used may go.
  void finish(std::span<const RawSignalChunk> run) {
    if (!direct_) return;
    for_each_range(run, [&](std::size_t r) { direct_->release(r); });
  }

 private:
  bool in_map(const RawSignalChunk& chunk) const noexcept { return chunk.storage == nullptr; }
  std::uint64_t offset_of(const RawSignalChunk& chunk) const noexcept {
    return static_cast<std::uint64_t>(chunk.data.data() - base_);
  }
  // The end of the window of ranges asked for once the ranges below `done` are taken.
  std::uint64_t window_from(std::uint64_t done) const noexcept {
    const std::uint64_t n = ranges_.size();
    if (done >= n) return n;
    const auto past = std::upper_bound(upto_.begin() + static_cast<std::ptrdiff_t>(done), upto_.end(), upto_[done] + kMostAhead);
    const std::uint64_t by_bytes = std::max<std::uint64_t>(static_cast<std::uint64_t>(past - upto_.begin()) - 1, done + 1);
    return std::min({by_bytes, done + depth_, n});
  }
  std::size_t range_of(std::uint64_t offset) const noexcept {
    const auto it = std::upper_bound(ranges_.begin(), ranges_.end(), offset,
                                     [](std::uint64_t at, const ByteRange& r) { return at < r.offset; });
    return it == ranges_.begin() ? 0 : static_cast<std::size_t>(it - ranges_.begin()) - 1;
  }
  // Calls f once for every range that holds bytes of `run`.
  template <class F>
  void for_each_range(std::span<const RawSignalChunk> run, F&& f) const {
    std::size_t seen[8];
    std::size_t count = 0;
    std::vector<std::size_t> more;
    for (const auto& chunk : run) {
      if (!in_map(chunk) || chunk.data.empty()) continue;
      const std::size_t r = range_of(offset_of(chunk));
      if (std::find(seen, seen + count, r) != seen + count || std::find(more.begin(), more.end(), r) != more.end()) continue;
      if (count < std::size(seen)) {
        seen[count++] = r;
      } else {
        more.push_back(r);
      }
      f(r);
    }
  }

  // Reads the ranges past the page cache, where the file system allows it; every read is one
  // user of each range it has bytes in.
  bool read_directly(const std::filesystem::path& path, const FileIdentity& identity, std::span<const std::size_t> starts,
                     std::span<const RawSignalChunk> chunks) {
    // Only where it saves bytes: ranges of many pages (a file-order batch) lose nothing to the
    // page cache's rounding, and keep its read-ahead.
    static const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::uint64_t exact = 0, paged = 0;
    for (const ByteRange& r : ranges_) {
      exact += r.length;
      paged += (r.end() + page - 1) / page * page - r.offset / page * page;
    }
    if (paged * 10 < exact * 11) return false;
    direct_ = DirectReads::open(path, identity, ranges_, depth_);
    if (!direct_) return false;
    std::vector<std::uint32_t> users(ranges_.size(), 0);
    for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
      for_each_range(chunks.subspan(starts[i], starts[i + 1] - starts[i]), [&](std::size_t r) { ++users[r]; });
    }
    for (std::size_t r = 0; r < ranges_.size(); ++r) direct_->set_users(r, users[r]);
    return true;
  }

  // Asks for every range below `want` not asked for yet; each range is asked for once.
  void advise_up_to(std::uint64_t want) {
    std::uint64_t have = advised_.load(std::memory_order_relaxed);
    while (have < want) {
      if (advised_.compare_exchange_weak(have, want, std::memory_order_relaxed)) {
        // Through the map, which shares the file's page cache: the whole stretch goes to the
        // kernel in one call, where one request per range costs a warm batch more than its reads.
        try {
          std::vector<Bytes> stretch;
          stretch.reserve(want - have);
          for (std::uint64_t r = have; r < want; ++r) stretch.emplace_back(base_ + ranges_[r].offset, ranges_[r].length);
          will_need_all(stretch);
        } catch (const std::bad_alloc&) {
          // Advice only: the reads wait for their bytes instead.
        }
        return;
      }
    }
  }

  const std::uint8_t* base_ = nullptr;
  std::string description_;
  std::optional<PositionedFile> file_;
  std::uint64_t depth_ = 0;
  std::vector<ByteRange> ranges_;
  std::vector<std::uint64_t> upto_;  // upto_[r]: the bytes of the ranges below r
  std::vector<std::size_t> order_;
  std::vector<std::size_t> last_range_;
  std::atomic<std::uint64_t> advised_{0};
  const Reader* reader_ = nullptr;
  std::atomic<bool> asking_{true};  // ranges are asked for ahead; off while the pages are cached
  std::unique_ptr<DirectReads> direct_;  // the ranges read past the page cache (ORVALUNE_IO_DIRECT)

 public:
  SignalSource() = default;
  SignalSource(SignalSource&& other) noexcept
      : base_(other.base_),
        description_(std::move(other.description_)),
        file_(std::move(other.file_)),
        depth_(other.depth_),
        ranges_(std::move(other.ranges_)),
        upto_(std::move(other.upto_)),
        order_(std::move(other.order_)),
        last_range_(std::move(other.last_range_)),
        advised_(other.advised_.load()),
        reader_(other.reader_),
        asking_(other.asking_.load()),
        direct_(std::move(other.direct_)) {}
};

namespace {

// Decodes every read of `chunks` (read i owns chunks [starts[i], starts[i + 1])) on the pool into
// the buffer into(i) gives, then calls done(i, buffer) on the same worker. Workers take reads in
// the order their bytes lie in the file (`source`), inflating no more than `budget` allows. The
// first failure, in read order, is returned.
template <class Into, class Done>
Status decode_reads(SignalSource& source, std::span<const RawSignalChunk> chunks,
                    std::span<const std::size_t> starts, InflateBudget& budget, Into&& into, Done&& done) {
  const std::size_t n = starts.size() - 1;
  std::vector<Status> decoded(n);
  std::atomic<std::size_t> next{0};
  orvalune::parallel_for(n, [&](std::size_t) {
    thread_local ByteBuffer bytes;
    thread_local std::vector<RawSignalChunk> copies;
    const std::size_t i = source.take(next.fetch_add(1, std::memory_order_relaxed));
    const std::span<const RawSignalChunk> run(chunks.data() + starts[i], starts[i + 1] - starts[i]);
    auto fetched = source.fetch(run, bytes, copies);
    if (!fetched) {
      decoded[i] = std::unexpected(std::move(fetched).error());
      return;
    }
    Samples& samples = into(i);
    decoded[i] = decode_read_into(*fetched, samples, budget, source.description());
    copies.clear();  // drops the shared storage of compressed batch bodies
    source.finish(run);
    if (decoded[i]) done(i, samples);
  });
  for (Status& st : decoded) {
    if (!st) return std::unexpected(std::move(st).error());
  }
  return {};
}

std::vector<std::size_t> run_starts(std::span<const SignalRequest> reads) {
  std::vector<std::size_t> starts(reads.size() + 1, 0);
  for (std::size_t i = 0; i < reads.size(); ++i) starts[i + 1] = starts[i] + reads[i].second.size();
  return starts;
}

}  // namespace

void Reader::will_need_signal_rows(std::span<const SignalRequest> reads, WillNeed& pages) const {
  if (!expects_cold_pages()) return;
  const std::shared_ptr<const ArrowIpcFooter> footer = signal_ipc_footer();
  const EmbeddedFile* table_file = find_embedded(ContentType::SignalTable);
  if (!footer || table_file == nullptr) return;
  const auto table = embedded_range(bytes(), *table_file);
  auto layout = signal_layout(*footer);
  const std::size_t block_count = footer->blocks.size();
  if (!table || !layout || footer->row_starts.size() != block_count + 1) return;
  std::map<std::size_t, std::vector<std::uint64_t>> by_batch;
  for (const auto& read : reads) {
    for (const std::uint64_t g : read.second) {
      if (g >= footer->total_rows) continue;
      const auto it = std::upper_bound(footer->row_starts.begin(),
                                       footer->row_starts.begin() + static_cast<std::ptrdiff_t>(block_count), g);
      const auto b = static_cast<std::size_t>(it - footer->row_starts.begin()) - 1;
      by_batch[b].push_back(g - footer->row_starts[b]);
    }
  }
  for (const auto& [b, rows] : by_batch) {
    auto batch = ParsedBatch::parse(*table, footer->blocks[b]);
    if (!batch || batch->compression) continue;  // a compressed body is read whole anyway
    auto body = batch->body(*table);
    if (!body) continue;
    for (const auto& [buffer, width, count] : {std::tuple{layout->ids, 16u, 1u}, std::tuple{layout->offsets, 8u, 2u},
                                               std::tuple{layout->samples, 4u, 1u}}) {
      auto stored = batch->buffer(*body, buffer);
      if (!stored) continue;
      for (const std::uint64_t r : rows) {
        if (r >= stored->size() / width) continue;
        pages.add(stored->subspan(width * r, std::min<std::uint64_t>(width * count, stored->size() - width * r)));
      }
    }
  }
}

PlannedSignal::PlannedSignal() = default;
PlannedSignal::PlannedSignal(PlannedSignal&&) noexcept = default;
PlannedSignal& PlannedSignal::operator=(PlannedSignal&&) noexcept = default;
PlannedSignal::~PlannedSignal() = default;

Result<PlannedSignal> Reader::plan_signal(std::vector<SignalRequest> reads,
                                          std::span<const ReadId> expected_ids, WillNeed* pages) const {
  PlannedSignal planned;
  ORVALUNE_POD5_ASSIGN_OR_RETURN(planned.chunks, locate_signal_chunks(reads, expected_ids));
  planned.starts = run_starts(reads);
  ORVALUNE_POD5_ASSIGN_OR_RETURN(SignalSource source, SignalSource::plan(*this, planned.chunks, planned.starts, pages));
  planned.source = std::make_unique<SignalSource>(std::move(source));
  planned.reads = std::move(reads);
  return planned;
}

Status Reader::decode_planned(PlannedSignal& planned, const std::function<Samples&(std::uint64_t key)>& into,
                              const std::function<void(std::uint64_t key, const Samples& samples)>& done,
                              InflateBudget* budget) const {
  const auto& reads = planned.reads;
  std::optional<InflateBudget> own;
  if (budget == nullptr) budget = &own.emplace(max_inflate_mib());
  return decode_reads(
      *planned.source, planned.chunks, planned.starts, *budget,
      [&](std::size_t i) -> Samples& { return into(reads[i].first); },
      [&](std::size_t i, const Samples& samples) { done(reads[i].first, samples); });
}

Result<std::vector<SignalResult>> Reader::get_signal_bulk_prefix(
    std::span<const SignalRequest> reads, std::span<const ReadId> expected_ids) const {
  ORVALUNE_POD5_ASSIGN_OR_RETURN(
      PlannedSignal planned,
      plan_signal(std::vector<SignalRequest>(reads.begin(), reads.end()), expected_ids));
  // Keys are the caller's; results go by position.
  std::vector<Samples> out_samples(reads.size());
  InflateBudget budget(max_inflate_mib());
  ORVALUNE_POD5_TRY(decode_reads(
      *planned.source, planned.chunks, planned.starts, budget,
      [&](std::size_t i) -> Samples& { return out_samples[i]; }, [](std::size_t, const Samples&) {}));
  std::vector<SignalResult> out;
  out.reserve(reads.size());
  for (std::size_t i = 0; i < reads.size(); ++i) out.emplace_back(reads[i].first, std::move(out_samples[i]));
  return out;
}

Status Reader::for_each_signal(std::span<const SignalRequest> reads, std::span<const ReadId> expected_ids,
                               const SampleSink& sink) const {
  ORVALUNE_POD5_ASSIGN_OR_RETURN(
      PlannedSignal planned,
      plan_signal(std::vector<SignalRequest>(reads.begin(), reads.end()), expected_ids));
  // Decoded into a buffer of the worker, used by the sink while it is still in the worker's
  // cache, and reused for the worker's next read: no read's samples outlive its sink call.
  InflateBudget budget(max_inflate_mib());
  return decode_reads(
      *planned.source, planned.chunks, planned.starts, budget,
      [](std::size_t) -> Samples& {
        thread_local Samples samples;
        return samples;
      },
      [&](std::size_t i, const Samples& samples) { sink(reads[i].first, samples); });
}

}  // namespace orvalune::pod5
