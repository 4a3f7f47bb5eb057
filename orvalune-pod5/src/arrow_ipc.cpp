#include "orvalune/pod5/arrow_ipc.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <mutex>
#include <type_traits>

#include <sys/mman.h>
#include <unistd.h>

#include "orvalune/parallel.hpp"
#include "orvalune/pod5/env.hpp"
#include "ipc_message.hpp"

namespace orvalune::pod5 {
namespace {

static_assert(std::endian::native == std::endian::little);

std::unexpected<Error> bad_ipc(std::string_view text) {
  return std::unexpected(Error::invalid_arrow_ipc(text));
}

template <class T>
Result<T> read_le(Bytes buf, std::uint64_t pos, const char* name) {
  if (pos > std::numeric_limits<std::uint64_t>::max() - sizeof(T))
    return bad_ipc(fmt::format("{} read offset overflow", name));
  if (pos + sizeof(T) > buf.size()) return bad_ipc(fmt::format("{} read out of bounds", name));
  T v;
  std::memcpy(&v, buf.data() + pos, sizeof(T));
  return v;
}

// Reads a FlatBuffers uoffset at `pos` and returns the position it points at.
Result<std::uint64_t> follow_uoffset(Bytes buf, std::uint64_t pos) {
  ORVALUNE_POD5_ASSIGN_OR_RETURN(std::uint32_t rel, read_u32_le(buf, pos));
  return pos + rel;
}

bool fits(std::uint64_t size, std::uint64_t pos, std::uint64_t width) {
  return pos <= size && width <= size - pos;
}

}  // namespace

Result<std::uint16_t> read_u16_le(Bytes buf, std::uint64_t pos) {
  return read_le<std::uint16_t>(buf, pos, "u16");
}
Result<std::uint32_t> read_u32_le(Bytes buf, std::uint64_t pos) {
  return read_le<std::uint32_t>(buf, pos, "u32");
}
Result<std::int32_t> read_i32_le(Bytes buf, std::uint64_t pos) {
  return read_le<std::int32_t>(buf, pos, "i32");
}
Result<std::int64_t> read_i64_le(Bytes buf, std::uint64_t pos) {
  return read_le<std::int64_t>(buf, pos, "i64");
}

Result<Bytes> slice_at(Bytes buf, std::uint64_t offset, std::uint64_t count) {
  if (offset > std::numeric_limits<std::uint64_t>::max() - count)
    return bad_ipc("slice offset overflow");
  if (offset + count > buf.size()) return bad_ipc("slice out of bounds");
  return buf.subspan(offset, count);
}

Result<std::uint64_t> fb_sub_offset(std::uint64_t pos, std::int32_t offset) {
  if (offset >= 0) {
    if (static_cast<std::uint64_t>(offset) > pos) return bad_ipc("Invalid negative FlatBuffer offset");
    return pos - static_cast<std::uint64_t>(offset);
  }
  // A negative soffset puts the vtable after the table; callers check it against their buffer.
  return pos + static_cast<std::uint64_t>(-static_cast<std::int64_t>(offset));
}

// ---------------------------------------------------------------------------- footer

Result<Bytes> footer_flatbuffer(Bytes file) {
  const std::uint64_t n = file.size();
  if (n < 18) return bad_ipc("IPC stream too small");
  static constexpr std::uint8_t kMagic[6] = {'A', 'R', 'R', 'O', 'W', '1'};
  if (!std::equal(std::begin(kMagic), std::end(kMagic), file.end() - 6))
    return bad_ipc("Missing trailing ARROW1 magic");
  ORVALUNE_POD5_ASSIGN_OR_RETURN(std::int32_t f, read_i32_le(file, n - 10));
  if (f < 0) return bad_ipc("Invalid continuation marker");
  if (f == 0 || static_cast<std::uint64_t>(f) > n - 18)
    return bad_ipc(fmt::format("Invalid footer length: {}", f));
  return file.subspan(n - 10 - static_cast<std::uint64_t>(f), static_cast<std::uint64_t>(f));
}

namespace {

// The block list of the footer, rows still 0. Damage after the vector header ends the list
// quietly at the last block that fits.
Result<std::vector<BatchBlock>> parse_blocks(Bytes footer) {
  const std::uint64_t m = footer.size();
  if (m <= 7) return bad_ipc("Footer too small");
  ORVALUNE_POD5_ASSIGN_OR_RETURN(std::uint32_t root, read_u32_le(footer, 0));
  if (root >= m) return bad_ipc("Invalid root offset");
  ORVALUNE_POD5_ASSIGN_OR_RETURN(std::int32_t soffset, read_i32_le(footer, root));
  ORVALUNE_POD5_ASSIGN_OR_RETURN(std::uint64_t vtable, fb_sub_offset(root, soffset));
  if (!fits(m, vtable, 4)) return bad_ipc("Invalid vtable position");
  ORVALUNE_POD5_ASSIGN_OR_RETURN(std::uint16_t vtsize, read_u16_le(footer, vtable));
  if (vtsize < 10) return bad_ipc("Vtable too small");

  std::vector<BatchBlock> blocks;
  if (vtsize < 12) return blocks;
  ORVALUNE_POD5_ASSIGN_OR_RETURN(std::uint16_t entry, read_u16_le(footer, vtable + 10));
  if (entry == 0) return blocks;
  const std::uint64_t p = std::uint64_t{root} + entry;
  if (!fits(m, p, 4)) return blocks;
  std::uint32_t rel = 0;
  std::memcpy(&rel, footer.data() + p, 4);
  if (!fits(m, p + rel, 4)) return blocks;
  const std::uint64_t v = p + rel;
  std::uint32_t count = 0;
  std::memcpy(&count, footer.data() + v, 4);

  blocks.reserve(std::min<std::uint64_t>(count, m / 24));
  for (std::uint64_t i = 0; i < count; ++i) {
    // Block i spans [v + 4 + 24 i, v + 28 + 24 i): after the count, 24 bytes each.
    if (v + 4 + 24 * i + 24 > m) break;
    BatchBlock block;
    ORVALUNE_POD5_ASSIGN_OR_RETURN(block.offset, read_i64_le(footer, v + 4 + 24 * i));
    ORVALUNE_POD5_ASSIGN_OR_RETURN(block.metadata_length, read_i32_le(footer, v + 12 + 24 * i));
    ORVALUNE_POD5_ASSIGN_OR_RETURN(block.body_length, read_i64_le(footer, v + 20 + 24 * i));
    blocks.push_back(block);
  }
  return blocks;
}

// Assigns rows to the blocks that have none yet (`pending`), reading their headers.
Status fill_rows_from_headers(Bytes file, std::vector<BatchBlock>& blocks,
                              const std::vector<std::pair<std::size_t, std::int64_t>>& pending) {
  ORVALUNE_POD5_ASSIGN_OR_RETURN(auto counts, read_row_counts(file, pending));
  for (const auto& [index, rows] : counts) blocks[index].rows = rows;
  return {};
}

Status fill_all_rows(Bytes file, std::vector<BatchBlock>& blocks) {
  std::vector<std::pair<std::size_t, std::int64_t>> pending;
  pending.reserve(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) pending.emplace_back(i, blocks[i].offset);
  return fill_rows_from_headers(file, blocks, pending);
}

// A claimed total is believed when the first and last headers imply it: every batch but the last
// holds as many rows as the first, which is how tables are written.
Status apply_claimed_total(Bytes file, std::vector<BatchBlock>& blocks, std::uint64_t total) {
  if (blocks.empty()) {
    if (total == 0) return {};
    return bad_ipc(fmt::format(
        "claimed row total refuted: claimed {} rows in a table with no batches", total));
  }
  const std::size_t b = blocks.size();
  ORVALUNE_POD5_ASSIGN_OR_RETURN(std::uint64_t first, parse_batch_row_count(file, blocks[0].offset));
  std::uint64_t last = first;
  if (b > 1) {
    ORVALUNE_POD5_ASSIGN_OR_RETURN(last, parse_batch_row_count(file, blocks[b - 1].offset));
  }
  std::optional<std::uint64_t> implied = first;
  if (b > 1) {
    std::uint64_t product = 0, sum = 0;
    if (__builtin_mul_overflow(first, std::uint64_t{b - 1}, &product) ||
        __builtin_add_overflow(last, product, &sum))
      implied.reset();
    else
      implied = sum;
  }
  if (implied != total) {
    return bad_ipc(fmt::format("claimed row total refuted: claimed {}, first/last batch imply {}",
                               total,
                               implied ? fmt::format("{}", *implied) : std::string("an overflow")));
  }
  for (std::size_t i = 0; i + 1 < b; ++i) blocks[i].rows = first;
  blocks[b - 1].rows = last;
  return {};
}

// A claimed per-batch list is kept only when its length matches and its first and last entries
// agree with the headers; returns false when it must be dropped.
Result<bool> apply_claimed_rows(Bytes file, std::vector<BatchBlock>& blocks,
                                std::span<const std::uint64_t> claimed) {
  if (claimed.size() != blocks.size()) return false;
  if (blocks.empty()) return true;
  ORVALUNE_POD5_ASSIGN_OR_RETURN(std::uint64_t first, parse_batch_row_count(file, blocks.front().offset));
  ORVALUNE_POD5_ASSIGN_OR_RETURN(std::uint64_t last, parse_batch_row_count(file, blocks.back().offset));
  if (first != claimed.front() || last != claimed.back()) return false;
  for (std::size_t i = 0; i < blocks.size(); ++i) blocks[i].rows = claimed[i];
  return true;
}

Result<ArrowIpcFooter> summarise(std::vector<BatchBlock> blocks, bool rows_claimed = false) {
  ArrowIpcFooter out;
  out.rows_claimed = rows_claimed;
  out.row_starts.reserve(blocks.size() + 1);
  out.row_starts.push_back(0);
  std::uint64_t total = 0;
  for (const auto& block : blocks) {
    if (__builtin_add_overflow(total, block.rows, &total))
      return bad_ipc("Total row count overflows 64 bits");
    out.row_starts.push_back(total);
  }
  out.total_rows = total;
  if (!blocks.empty()) {
    const BatchBlock& last = blocks.back();
    out.first_batch_offset = static_cast<std::uint64_t>(blocks.front().offset);
    // Informational: wrapping arithmetic keeps a hostile block from overflowing a signed sum.
    out.batches_end = static_cast<std::uint64_t>(last.offset) +
                      static_cast<std::uint64_t>(static_cast<std::int64_t>(last.metadata_length)) +
                      static_cast<std::uint64_t>(last.body_length);
  }
  out.blocks = std::move(blocks);
  return out;
}

}  // namespace

Result<std::vector<BatchBlock>> parse_footer_blocks(Bytes footer) { return parse_blocks(footer); }

Result<ArrowIpcFooter> parse_footer_flatbuffer(Bytes footer, Bytes file,
                                               std::optional<std::span<const std::uint64_t>> claimed_rows,
                                               std::optional<std::uint64_t> claimed_total) {
  ORVALUNE_POD5_ASSIGN_OR_RETURN(std::vector<BatchBlock> blocks, parse_blocks(footer));
  const auto with_schema = [&](Result<ArrowIpcFooter> parsed) {
    if (parsed) parsed->schema = parse_footer_schema(footer);
    return parsed;
  };
  if (claimed_rows) {
    ORVALUNE_POD5_ASSIGN_OR_RETURN(bool kept, apply_claimed_rows(file, blocks, *claimed_rows));
    if (kept) return with_schema(summarise(std::move(blocks), /*rows_claimed=*/true));
    // The claim does not describe this table: fall through and read every header.
  } else if (claimed_total) {
    ORVALUNE_POD5_TRY(apply_claimed_total(file, blocks, *claimed_total));
    return with_schema(summarise(std::move(blocks), /*rows_claimed=*/true));
  }
  ORVALUNE_POD5_TRY(fill_all_rows(file, blocks));
  return with_schema(summarise(std::move(blocks)));
}

// ---------------------------------------------------------------------------- batch headers

Result<std::uint64_t> parse_batch_row_count(Bytes file, std::int64_t offset) {
  const std::uint64_t n = file.size();
  if (offset < 0 || !fits(n, static_cast<std::uint64_t>(offset), 8))
    return bad_ipc("Batch offset out of bounds");
  const auto o = static_cast<std::uint64_t>(offset);
  std::int32_t marker = 0;
  std::memcpy(&marker, file.data() + o, 4);
  const std::uint64_t start = marker == -1 ? o + 8 : o + 4;
  if (!fits(n, start, 4)) return bad_ipc("Metadata offset out of bounds");

  // The metadata length is not trusted: the message is read up to the end of the file.
  const Bytes meta = file.subspan(start);
  const std::uint64_t b = meta.size();
  ORVALUNE_POD5_ASSIGN_OR_RETURN(std::uint32_t root, read_u32_le(meta, 0));
  if (root >= b) return bad_ipc("Invalid message root offset");
  ORVALUNE_POD5_ASSIGN_OR_RETURN(std::int32_t soffset, read_i32_le(meta, root));
  ORVALUNE_POD5_ASSIGN_OR_RETURN(std::uint64_t vtable, fb_sub_offset(root, soffset));
  if (!fits(b, vtable, 10)) return bad_ipc("Invalid message vtable");
  ORVALUNE_POD5_ASSIGN_OR_RETURN(std::uint16_t header, read_u16_le(meta, vtable + 8));
  if (header == 0) return bad_ipc("No header in message");

  ORVALUNE_POD5_ASSIGN_OR_RETURN(std::uint64_t table, follow_uoffset(meta, std::uint64_t{root} + header));
  ORVALUNE_POD5_ASSIGN_OR_RETURN(std::int32_t tsoffset, read_i32_le(meta, table));
  ORVALUNE_POD5_ASSIGN_OR_RETURN(std::uint64_t tvtable, fb_sub_offset(table, tsoffset));
  if (!fits(b, tvtable, 6)) return bad_ipc("RecordBatch vtable out of bounds");
  ORVALUNE_POD5_ASSIGN_OR_RETURN(std::uint16_t length_entry, read_u16_le(meta, tvtable + 4));
  if (length_entry == 0) return 0;
  ORVALUNE_POD5_ASSIGN_OR_RETURN(std::int64_t rows, read_i64_le(meta, table + length_entry));
  // A negative count would turn into an enormous unsigned one and poison every size derived
  // from it.
  if (rows < 0) return bad_ipc(fmt::format("Negative record batch length: {}", rows));
  return static_cast<std::uint64_t>(rows);
}

void will_need_batch_headers(Bytes file) noexcept {
  auto footer = footer_flatbuffer(file);
  if (!footer) return;
  auto blocks = parse_blocks(*footer);
  if (!blocks) return;
  WillNeed pages;
  for (const BatchBlock& block : *blocks) {
    if (block.offset < 0 || block.metadata_length < 0 || static_cast<std::uint64_t>(block.offset) >= file.size()) continue;
    const auto at = static_cast<std::uint64_t>(block.offset);
    pages.add(file.subspan(at, std::min<std::uint64_t>(static_cast<std::uint64_t>(block.metadata_length) + 8,
                                                       file.size() - at)));
  }
}

Result<std::vector<std::pair<std::size_t, std::uint64_t>>> read_row_counts(
    Bytes file, std::span<const std::pair<std::size_t, std::int64_t>> blocks) {
  std::vector<std::pair<std::size_t, std::uint64_t>> out(blocks.size());
  // Every header is asked for before the first is read. Its count lies in the first bytes of
  // the message; offsets outside the file are left to the parse to refuse.
  constexpr std::uint64_t kHeaderPrefix = 512;
  {
    WillNeed pages;
    for (const auto& [index, offset] : blocks) {
      if (offset >= 0 && static_cast<std::uint64_t>(offset) < file.size())
        pages.add(file.subspan(static_cast<std::uint64_t>(offset),
                               std::min<std::uint64_t>(kHeaderPrefix, file.size() - static_cast<std::uint64_t>(offset))));
    }
  }
  if (blocks.size() < kParallelRowCountThreshold || footer_walk_forced_serial()) {
    for (std::size_t k = 0; k < blocks.size(); ++k) {
      ORVALUNE_POD5_ASSIGN_OR_RETURN(std::uint64_t rows, parse_batch_row_count(file, blocks[k].second));
      out[k] = {blocks[k].first, rows};
    }
    return out;
  }

  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::optional<Error> first_error;
  // Isolated: while this thread waits for the walk it runs only the walk's own tasks, never an
  // outer task of the pool, which could re-enter a once-cell this thread is filling (the signal
  // footer of a Reader is parsed inside one).
  orvalune::isolated([&] {
    orvalune::parallel_for(blocks.size(), [&](std::size_t k) {
      if (failed.load(std::memory_order_relaxed)) return;
      auto rows = parse_batch_row_count(file, blocks[k].second);
      if (!rows) {
        std::lock_guard lock(error_mutex);
        if (!first_error) first_error = std::move(rows).error();
        failed.store(true, std::memory_order_relaxed);
        return;
      }
      out[k] = {blocks[k].first, *rows};
    });
  });
  if (first_error) return std::unexpected(std::move(*first_error));
  return out;
}

// ---------------------------------------------------------------------------- one batch

Result<ParsedBatch> ParsedBatch::parse(Bytes file, const BatchBlock& block) {
  ORVALUNE_POD5_ASSIGN_OR_RETURN(IpcRecordBatchMessage message, frame_record_batch(file, block));
  const IpcRecordBatchHeader& header = message.header;
  ParsedBatch out;
  out.body_offset = message.body_offset;
  out.body_length = message.body_length;
  out.version = message.version;
  out.length = header.length;
  out.custom_metadata = message.custom_metadata;
  out.variadic_counts = header.variadic_counts.second;
  if (header.codec) out.compression = static_cast<BodyCodec>(*header.codec);
  // Field nodes and buffers are both vectors of 16-byte structs (two int64 each), verified to lie
  // inside the metadata.
  const auto copy = [&](auto& to, std::pair<std::uint64_t, std::uint32_t> vec) {
    to.resize(vec.second);
    if (vec.second > 0) std::memcpy(to.data(), message.metadata.data() + vec.first, 16 * std::size_t{vec.second});
  };
  copy(out.nodes, header.nodes);
  copy(out.buffers, header.buffers);
  return out;
}

Result<Bytes> ParsedBatch::body(Bytes file) const { return slice_at(file, body_offset, body_length); }

Result<Bytes> ParsedBatch::buffer(Bytes body, std::size_t j) const {
  if (j >= buffers.size())
    return bad_ipc(fmt::format("Buffer {} missing (batch has {})", j, buffers.size()));
  // Negative offsets or lengths become huge unsigned values that slice_at refuses.
  return slice_at(body, static_cast<std::uint64_t>(buffers[j].offset),
                  static_cast<std::uint64_t>(buffers[j].length));
}

}  // namespace orvalune::pod5
