#pragma once
// VBZ signal decompression. A VBZ chunk is one zstd frame whose content is an SVB16 stream: a key
// section of ceil(f / 8) bytes (one bit per value, least significant bit first: 0 = the value
// takes 1 data byte, 1 = 2 bytes little-endian), then the data section. Each value is a zigzag
// code of the delta to the previous sample; the running sum wraps in 16 bits and starts at 0 in
// every chunk. The sample count f always comes from the signal table, never from the chunk.
//
// Every fault is a Decompression error. Decoding runs on pool workers; each thread keeps its own
// zstd context and a scratch buffer for content up to 1 MiB, so the common path allocates nothing.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "orvalune/pod5/byte_buffer.hpp"
#include "orvalune/pod5/error.hpp"
#include "orvalune/pod5/samples.hpp"

namespace orvalune::pod5 {

// What the zstd frames in `src` can decompress to at most, from what their bytes really hold: a
// raw or RLE block yields exactly its stated size and a compressed block at most the frame's
// block size limit, and a frame never more than a declared content size (zstd refuses a frame
// that disagrees with it). ZSTD_decompressBound trusts a declared size alone, so a header that
// claims gigabytes over a few kilobytes would size buffers by the claim. 0 when the frames do
// not parse: zstd will report why.
std::uint64_t zstd_content_bound(std::span<const std::uint8_t> src);

// Largest content held in the per-thread scratch buffer; bigger chunks get a buffer of their own.
inline constexpr std::size_t kVbzScratchLimit = 1u << 20;

// Decompresses one zstd frame on this thread's context. `out` is cleared, grown to at least
// `expected_size`, and its whole capacity is offered to zstd; afterwards its size is the content
// size. A zstd failure (content larger than the capacity included) is
// "ZSTD decompression failed: {}".
Status inflate_into(std::span<const std::uint8_t> compressed, std::size_t expected_size,
                    ByteBuffer& out);

// SVB16 zigzag-delta decode of `count` values.
Result<std::vector<std::int16_t>> decode_split_scalar(std::span<const std::uint8_t> keys,
                                                      std::span<const std::uint8_t> data,
                                                      std::size_t count);

// The same into caller memory: writes out[0, count). `out` may be shorter than `count` only when
// the data cannot hold `count` values (then the decode fails before reaching the end of `out`).
Status decode_split_scalar_into(std::span<const std::uint8_t> keys,
                                std::span<const std::uint8_t> data, std::size_t count,
                                std::span<std::int16_t> out);

// Decodes one VBZ chunk of `sample_count` samples and appends them to `out`. The output grows
// only after the chunk has been decompressed, and by no more samples than its content can hold,
// so a corrupt count never makes the decode touch memory its bytes cannot fill; on failure `out`
// is left as it was.
Status append_vbz_chunk(std::span<const std::uint8_t> compressed, std::uint32_t sample_count,
                        Samples& out);

// Decodes one VBZ chunk of `sample_count` samples.
Result<Samples> decode_vbz_chunk(std::span<const std::uint8_t> compressed,
                                                   std::uint32_t sample_count);

// The same into caller memory (see decode_split_scalar_into for the length of `out`).
Status decode_vbz_chunk_into(std::span<const std::uint8_t> compressed, std::uint32_t sample_count,
                             std::span<std::int16_t> out);

// The bytes decoding the chunk inflates at most: the size its content buffer gets (the declared
// content size when it fits the sample count, else the most the count allows), capped by what
// its frames can decompress to. 0 for a chunk without samples.
std::uint64_t vbz_chunk_inflate_bound(std::span<const std::uint8_t> compressed,
                                      std::uint32_t sample_count);

// A ceiling on the content one bulk call may inflate, shared by the call's workers. Each chunk
// takes its inflate bound before zstd writes a byte, so a call fails before it touches the
// memory, not after. Takes are only ever added: once the total passes the limit every later take
// fails, so whether a call fails depends on the sum of its chunks' bounds, never on the order in
// which its workers ran.
class InflateBudget {
 public:
  explicit InflateBudget(std::uint64_t limit_mib) noexcept
      : limit_mib_(limit_mib),
        limit_(limit_mib > kMaxMiB ? ~std::uint64_t{0} : limit_mib << 20) {}
  InflateBudget(const InflateBudget&) = delete;
  InflateBudget& operator=(const InflateBudget&) = delete;

  // Counts `bytes` against the limit; false when the call's total passes it.
  bool take(std::uint64_t bytes) noexcept {
    if (bytes == 0) return true;
    // Past the limit already: no further adds, so the total cannot wrap around.
    if (used_.load(std::memory_order_relaxed) > limit_) return false;
    const std::uint64_t before = used_.fetch_add(bytes, std::memory_order_relaxed);
    return before <= limit_ && bytes <= limit_ - before;
  }
  std::uint64_t limit_mib() const noexcept { return limit_mib_; }

 private:
  static constexpr std::uint64_t kMaxMiB = ~std::uint64_t{0} >> 20;
  std::uint64_t limit_mib_;
  std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
};

// An upper bound on the samples the chunk can yield: min(sample_count, what its frames can
// decompress to, judged from their block headers rather than a declared content size). Lets a
// caller reserve its output without trusting a corrupt sample count; a chunk whose bound is
// below its sample count is certain to fail.
std::uint64_t vbz_chunk_sample_bound(std::span<const std::uint8_t> compressed,
                                     std::uint32_t sample_count);

}  // namespace orvalune::pod5
