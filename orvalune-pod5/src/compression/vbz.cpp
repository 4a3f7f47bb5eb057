// The outer stage of VBZ (zstd) and the chunk decode that joins both stages.

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_decompressBound: caps allocations against corrupt counts
#include <zstd.h>

#include <algorithm>
#include <fmt/format.h>
#include <utility>

#include "orvalune/pod5/compression/vbz.hpp"

namespace orvalune::pod5 {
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

// What the frames in `compressed` can decompress to at most. zstd's own bound trusts a declared
// content size; every zstd block costs at least 4 input bytes and yields at most 128 KiB, which
// caps a lying header too.
std::uint64_t content_bound(std::span<const std::uint8_t> compressed) {
  const unsigned long long bound = ZSTD_decompressBound(compressed.data(), compressed.size());
  if (bound == ZSTD_CONTENTSIZE_ERROR) return 0;
  constexpr std::uint64_t kMaxBlockRatio = (128u << 10) / 4;
  return std::min<std::uint64_t>(bound, std::uint64_t{compressed.size()} * kMaxBlockRatio);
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
  const std::uint64_t bound = content_bound(compressed);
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

Status decode_vbz_chunk_into(std::span<const std::uint8_t> compressed, std::uint32_t sample_count,
                             std::span<std::int16_t> out) {
  if (sample_count == 0) return {};
  if (compressed.empty())
    return std::unexpected(Error::decompression("VBZ data is empty but sample_count > 0"));
  const std::uint64_t f = sample_count;
  const std::uint64_t n = (f + 7) / 8;
  const std::uint64_t target = target_size(compressed, n, f);

  if (target <= kVbzScratchLimit) {
    // Borrow the thread's scratch buffer for the call and return it with its grown capacity.
    ByteBuffer scratch = std::exchange(thread_state().scratch, {});
    Status st = inflate_into(compressed, target, scratch);
    if (st) st = decode_content(scratch, n, sample_count, out);
    thread_state().scratch = std::move(scratch);
    return st;
  }
  ByteBuffer content;
  ORVALUNE_POD5_TRY(inflate_into(compressed, target, content));
  return decode_content(content, n, sample_count, out);
}

Result<std::vector<std::int16_t>> decode_vbz_chunk(std::span<const std::uint8_t> compressed,
                                                   std::uint32_t sample_count) {
  std::vector<std::int16_t> out(vbz_chunk_sample_bound(compressed, sample_count));
  ORVALUNE_POD5_TRY(decode_vbz_chunk_into(compressed, sample_count, out));
  out.resize(sample_count);  // success implies the bound was the full count
  return out;
}

std::uint64_t vbz_chunk_sample_bound(std::span<const std::uint8_t> compressed,
                                     std::uint32_t sample_count) {
  if (sample_count == 0 || compressed.empty()) return 0;
  // The content holds at least one data byte per sample, so no more samples than content bytes
  // can come out; an unreadable frame yields none (the decode will report why).
  return std::min<std::uint64_t>(sample_count, content_bound(compressed));
}

}  // namespace orvalune::pod5
