// The outer stage of VBZ (zstd) and the chunk decode that joins both stages.

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader: frame headers bound what a chunk can hold
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <fmt/format.h>
#include <utility>

#include "orvalune/pod5/compression/vbz.hpp"

namespace orvalune::pod5 {

std::uint64_t zstd_content_bound(std::span<const std::uint8_t> src) {
  constexpr std::size_t kBlockHeaderSize = 3;  // little-endian: last flag, 2-bit type, 21-bit size
  std::uint64_t total = 0;
  std::size_t pos = 0;
  const auto remaining = [&] { return src.size() - pos; };
  while (pos < src.size()) {
    ZSTD_frameHeader header;
    if (ZSTD_getFrameHeader(&header, src.data() + pos, remaining()) != 0) return 0;
    if (header.frameType == ZSTD_skippableFrame) {
      const std::size_t skip = ZSTD_findFrameCompressedSize(src.data() + pos, remaining());
      if (ZSTD_isError(skip)) return 0;
      pos += skip;
      continue;
    }
    pos += header.headerSize;
    std::uint64_t frame = 0;
    for (bool last = false; !last;) {
      if (remaining() < kBlockHeaderSize) return 0;
      const std::uint32_t block = src[pos] | (src[pos + 1] << 8) | (src[pos + 2] << 16);
      pos += kBlockHeaderSize;
      last = block & 1u;
      const std::uint32_t size = block >> 3;
      switch ((block >> 1) & 3u) {
        case 0:  // raw: `size` bytes follow and are the content
          if (remaining() < size) return 0;
          pos += size;
          frame += std::min<std::uint64_t>(size, header.blockSizeMax);  // zstd refuses more
          break;
        case 1:  // RLE: one byte repeated `size` times
          if (remaining() < 1) return 0;
          pos += 1;
          frame += std::min<std::uint64_t>(size, header.blockSizeMax);
          break;
        case 2:  // compressed: `size` bytes follow
          if (remaining() < size) return 0;
          pos += size;
          frame += header.blockSizeMax;
          break;
        default:
          return 0;
      }
    }
    if (header.checksumFlag) {
      if (remaining() < 4) return 0;
      pos += 4;
    }
    if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN)
      frame = std::min<std::uint64_t>(frame, header.frameContentSize);
    total += frame;
  }
  return total;
}

namespace {

struct DCtxDeleter {
  void operator()(ZSTD_DCtx* ctx) const noexcept { ZSTD_freeDCtx(ctx); }
};

// Per-thread decoding state: created on the thread's first chunk, reused for every later one.
struct ThreadState {
  std::unique_ptr<ZSTD_DCtx, DCtxDeleter> dctx;
  ByteBuffer scratch;
};

ThreadState& thread_state() {
  thread_local ThreadState state;
  return state;
}

Result<ZSTD_DCtx*> thread_dctx() {
  auto& state = thread_state();
  if (!state.dctx) state.dctx.reset(ZSTD_createDCtx());
  if (!state.dctx)
    return std::unexpected(Error::decompression("cannot allocate a zstd decompression context"));
  return state.dctx.get();
}

// The decompression target for a chunk: the declared content size when it is consistent with f
// samples (between n + f and n + 2f bytes), otherwise the largest consistent size n + 2f. Capped
// by what the frames can possibly decompress to, so a corrupt count never drives a huge
// allocation; the cap never changes the outcome, since content beyond it cannot exist.
std::uint64_t target_size(std::span<const std::uint8_t> compressed, std::uint64_t n,
                          std::uint64_t f) {
  const std::uint64_t lo = n + f, hi = n + 2 * f;
  const unsigned long long declared = ZSTD_getFrameContentSize(compressed.data(), compressed.size());
  std::uint64_t target = hi;
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR &&
      declared >= lo && declared <= hi)
    target = declared;
  // An unreadable frame fails in zstd whatever room it gets; the scratch buffer will do.
  const std::uint64_t bound = zstd_content_bound(compressed);
  return std::min<std::uint64_t>(target, bound == 0 ? kVbzScratchLimit : bound);
}

Status decode_content(std::span<const std::uint8_t> content, std::uint64_t n, std::uint32_t f,
                      std::span<std::int16_t> out) {
  if (content.size() < n)
    return std::unexpected(Error::decompression(fmt::format(
        "SVB16 data too short: expected at least {} bytes for keys, got {}", n, content.size())));
  return decode_split_scalar_into(content.first(n), content.subspan(n), f, out);
}

}  // namespace

Status inflate_into(std::span<const std::uint8_t> compressed, std::size_t expected_size,
                    ByteBuffer& out) {
  ORVALUNE_POD5_ASSIGN_OR_RETURN(ZSTD_DCtx * dctx, thread_dctx());
  out.clear();
  out.resize(std::max(expected_size, out.capacity()));
  const std::size_t r =
      ZSTD_decompressDCtx(dctx, out.data(), out.size(), compressed.data(), compressed.size());
  if (ZSTD_isError(r)) {
    out.clear();
    return std::unexpected(Error::decompression(
        fmt::format("ZSTD decompression failed: {}", ZSTD_getErrorName(r))));
  }
  out.resize(r);
  return {};
}

namespace {

// Decompresses a chunk of f samples and hands its content to `use`: in the thread's scratch
// buffer when it is small, else in a buffer of its own. Either is sized by the target, whose
// bound comes from the bytes the frames really hold, and is not zeroed: zstd writes it first.
template <class Use>
Status with_content(std::span<const std::uint8_t> compressed, std::uint64_t n, std::uint64_t f,
                    Use&& use) {
  // Frames whose content cannot be bounded are refused even where libzstd decodes them (its
  // legacy formats, which no writer of VBZ uses): every size this reader allocates or checks,
  // by samples or by inflated bytes, comes from that bound, and a chunk must not decode in one
  // path and fail in another. zstd's own error is reported for frames it refuses too.
  if (zstd_content_bound(compressed) == 0) {
    ByteBuffer probe;
    ORVALUNE_POD5_TRY(inflate_into(compressed, std::min<std::uint64_t>(n + 2 * f, kVbzScratchLimit), probe));
    return std::unexpected(Error::decompression(
        "ZSTD decompression failed: not a frame of the current zstd format (legacy frames are not read)"));
  }
  const std::uint64_t target = target_size(compressed, n, f);
  if (target <= kVbzScratchLimit) {
    // Borrow the thread's scratch buffer for the call and return it with its grown capacity.
    ByteBuffer scratch = std::exchange(thread_state().scratch, {});
    Status st = inflate_into(compressed, target, scratch);
    // The scratch may offer zstd more room than the target, left by earlier chunks on this
    // thread. Content beyond the target fails here as it does in a buffer of the target's size
    // (libzstd does not hold every block to the frame's block-size limit), so a chunk's outcome
    // never depends on what the thread decoded before.
    if (st && scratch.size() > target) {
      st = std::unexpected(Error::decompression(fmt::format(
          "ZSTD decompression failed: {}", ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall))));
    }
    if (st) st = use(std::span<const std::uint8_t>(scratch));
    thread_state().scratch = std::move(scratch);
    return st;
  }
  ByteBuffer content;
  ORVALUNE_POD5_TRY(inflate_into(compressed, target, content));
  return use(std::span<const std::uint8_t>(content));
}

}  // namespace

Status decode_vbz_chunk_into(std::span<const std::uint8_t> compressed, std::uint32_t sample_count,
                             std::span<std::int16_t> out) {
  if (sample_count == 0) return {};
  if (compressed.empty())
    return std::unexpected(Error::decompression("VBZ data is empty but sample_count > 0"));
  const std::uint64_t f = sample_count;
  const std::uint64_t n = (f + 7) / 8;
  return with_content(compressed, n, f, [&](std::span<const std::uint8_t> content) {
    return decode_content(content, n, sample_count, out);
  });
}

Status append_vbz_chunk(std::span<const std::uint8_t> compressed, std::uint32_t sample_count,
                        Samples& out) {
  if (sample_count == 0) return {};
  if (compressed.empty())
    return std::unexpected(Error::decompression("VBZ data is empty but sample_count > 0"));
  const std::uint64_t f = sample_count;
  const std::uint64_t n = (f + 7) / 8;
  return with_content(compressed, n, f, [&](std::span<const std::uint8_t> content) -> Status {
    if (content.size() < n)
      return std::unexpected(Error::decompression(fmt::format(
          "SVB16 data too short: expected at least {} bytes for keys, got {}", n, content.size())));
    // Each value takes at least one data byte: the output grows by what the data can hold, never
    // by the count alone.
    const std::size_t pos = out.size();
    out.resize(pos + std::min<std::uint64_t>(f, content.size() - n));
    Status st = decode_split_scalar_into(content.first(n), content.subspan(n), f,
                                         std::span<std::int16_t>(out).subspan(pos));
    if (!st) out.resize(pos);
    return st;
  });
}

Result<Samples> decode_vbz_chunk(std::span<const std::uint8_t> compressed,
                                                   std::uint32_t sample_count) {
  Samples out;
  ORVALUNE_POD5_TRY(append_vbz_chunk(compressed, sample_count, out));
  return out;
}

std::uint64_t vbz_chunk_inflate_bound(std::span<const std::uint8_t> compressed,
                                      std::uint32_t sample_count) {
  if (sample_count == 0 || compressed.empty()) return 0;
  const std::uint64_t f = sample_count;
  return target_size(compressed, (f + 7) / 8, f);
}

std::uint64_t vbz_chunk_sample_bound(std::span<const std::uint8_t> compressed,
                                     std::uint32_t sample_count) {
  if (sample_count == 0 || compressed.empty()) return 0;
  // The content holds at least one data byte per sample, so no more samples than content bytes
  // can come out; an unreadable frame yields none (the decode will report why).
  return std::min<std::uint64_t>(sample_count, zstd_content_bound(compressed));
}

}  // namespace orvalune::pod5
