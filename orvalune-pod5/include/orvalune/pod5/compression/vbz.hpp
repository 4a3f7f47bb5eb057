#pragma once
// VBZ signal decompression. A VBZ chunk is one zstd frame whose content is an SVB16 stream: a key
// section of ceil(f / 8) bytes (one bit per value, least significant bit first: 0 = the value
// takes 1 data byte, 1 = 2 bytes little-endian), then the data section. Each value is a zigzag
// code of the delta to the previous sample; the running sum wraps in 16 bits and starts at 0 in
// every chunk. The sample count f always comes from the signal table, never from the chunk.
//
// Every fault is a Decompression error. Decoding runs on pool workers; each thread keeps its own
// zstd context and a scratch buffer for content up to 1 MiB, so the common path allocates nothing.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "orvalune/pod5/error.hpp"
#include "orvalune/pod5/samples.hpp"

namespace orvalune::pod5 {

// A decompression target: zstd writes it before it is read, so growing it leaves the new bytes
// uninitialised, and resizing within the capacity costs nothing (no per-element loop, which
// instrumented builds keep even when the elements need no construction).
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& other) noexcept { *this = std::move(other); }
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    return *this;
  }

  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  std::uint8_t* data() noexcept { return data_.get(); }
  const std::uint8_t* data() const noexcept { return data_.get(); }
  std::uint8_t* begin() noexcept { return data_.get(); }
  std::uint8_t* end() noexcept { return data_.get() + size_; }
  const std::uint8_t* begin() const noexcept { return data_.get(); }
  const std::uint8_t* end() const noexcept { return data_.get() + size_; }

  void clear() noexcept { size_ = 0; }
  // Keeps the first size() bytes.
  void reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[capacity]);
    if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = capacity;
  }
  // Bytes beyond the old size are uninitialised.
  void resize(std::size_t size) {
    reserve(size);
    size_ = size;
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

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

// An upper bound on the samples the chunk can yield: min(sample_count, what its frames can
// decompress to, judged from their block headers rather than a declared content size). Lets a
// caller reserve its output without trusting a corrupt sample count; a chunk whose bound is
// below its sample count is certain to fail.
std::uint64_t vbz_chunk_sample_bound(std::span<const std::uint8_t> compressed,
                                     std::uint32_t sample_count);

}  // namespace orvalune::pod5
