// Buffers of compressed record-batch bodies, decompressed with the codecs of the linked Arrow
// library. Only the buffers a reader asks for are decompressed, each once, into its storage.

#include <arrow/result.h>
#include <arrow/util/compression.h>
#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include "orvalune/pod5/arrow_ipc.hpp"
#include "orvalune/pod5/compression/vbz.hpp"

namespace orvalune::pod5 {
namespace {

std::unexpected<Error> bad_ipc(std::string_view text) {
  return std::unexpected(Error::invalid_arrow_ipc(text));
}

// One codec per kind for the process: Arrow's one-shot Decompress keeps no state between calls
// (its own IPC reader shares one codec between threads), so workers share these too.
Result<arrow::util::Codec*> codec_for(BodyCodec kind) {
  struct Made {
    std::unique_ptr<arrow::util::Codec> codec;
    std::string error;
  };
  const auto make = [](arrow::Compression::type type) {
    auto codec = arrow::util::Codec::Create(type);
    if (!codec.ok()) return Made{nullptr, codec.status().ToString()};
    return Made{*std::move(codec), {}};
  };
  static const Made lz4 = make(arrow::Compression::LZ4_FRAME);
  static const Made zstd = make(arrow::Compression::ZSTD);
  const Made& made = kind == BodyCodec::Zstd ? zstd : lz4;
  if (!made.codec)
    return bad_ipc(fmt::format("{} body codec unavailable: {}",
                               kind == BodyCodec::Zstd ? "ZSTD" : "LZ4_FRAME", made.error));
  return made.codec.get();
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

std::uint32_t load_u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// What the LZ4 frames in `src` can decompress to at most, from what their bytes hold: an
// uncompressed block yields its size, a compressed block of s bytes at most 255 bytes for each
// of its bytes (a match length grows by 255 per extra byte) and never more than the frame's
// block size limit, and a frame never more than its declared content size. 0 when the frames
// do not parse: the codec will report why.
std::uint64_t lz4_content_bound(Bytes src) {
  constexpr std::uint32_t kFrameMagic = 0x184D2204, kSkippableMagic = 0x184D2A50;
  std::uint64_t total = 0;
  std::uint64_t pos = 0;
  const auto remaining = [&] { return src.size() - pos; };
  while (pos < src.size()) {
    if (remaining() < 8) return 0;
    const std::uint32_t magic = load_u32(src.data() + pos);
    if ((magic & 0xFFFFFFF0u) == kSkippableMagic) {
      const std::uint64_t skip = 8 + std::uint64_t{load_u32(src.data() + pos + 4)};
      if (remaining() < skip) return 0;
      pos += skip;
      continue;
    }
    if (magic != kFrameMagic) return 0;
    // FLG: version (bits 7-6), block checksum (4), content size (3), content checksum (2),
    // dictionary id (0); BD: block size limit code (bits 6-4), 4 to 7 for 64 KiB to 4 MiB.
    const std::uint8_t flg = src[pos + 4], bd = src[pos + 5];
    const int code = (bd >> 4) & 7;
    if ((flg >> 6) != 1 || code < 4) return 0;
    const std::uint64_t block_max = std::uint64_t{1} << (8 + 2 * code);
    const bool block_checksum = flg & 0x10, has_size = flg & 0x08, content_checksum = flg & 0x04;
    const std::uint64_t header = 7 + (has_size ? 8 : 0) + ((flg & 0x01) ? 4 : 0);
    if (remaining() < header) return 0;
    std::uint64_t declared = std::numeric_limits<std::uint64_t>::max();
    if (has_size) std::memcpy(&declared, src.data() + pos + 6, 8);
    pos += header;
    std::uint64_t frame = 0;
    for (;;) {
      if (remaining() < 4) return 0;
      const std::uint32_t word = load_u32(src.data() + pos);
      pos += 4;
      if (word == 0) break;  // end mark
      const std::uint64_t size = word & 0x7FFFFFFFu;
      if (remaining() < size + (block_checksum ? 4 : 0)) return 0;
      pos += size + (block_checksum ? 4 : 0);
      const bool stored = word & 0x80000000u;
      frame += std::min(block_max, stored ? size : saturating_mul(size, 255));
    }
    if (content_checksum) {
      if (remaining() < 4) return 0;
      pos += 4;
    }
    total += std::min(frame, declared);
  }
  return total;
}

std::uint64_t content_bound(BodyCodec codec, Bytes payload) {
  return codec == BodyCodec::Zstd ? zstd_content_bound(payload) : lz4_content_bound(payload);
}

}  // namespace

Result<Bytes> ParsedBatch::buffer_values(Bytes body, std::size_t j, std::uint64_t need,
                                         ByteBuffer& storage) const {
  ORVALUNE_POD5_ASSIGN_OR_RETURN(Bytes stored, buffer(body, j));
  if (!compression || stored.empty()) return stored;
  if (stored.size() < 8)
    return bad_ipc(fmt::format("Compressed buffer {} has {} bytes, too few for its length", j,
                               stored.size()));
  std::int64_t declared = 0;
  std::memcpy(&declared, stored.data(), 8);
  const Bytes payload = stored.subspan(8);
  if (declared == -1) return payload;
  if (declared < 0)
    return bad_ipc(fmt::format("Compressed buffer {} declares {} bytes", j, declared));
  const auto length = static_cast<std::uint64_t>(declared);
  if (length == 0) return Bytes{};

  const std::uint64_t rows_allow = need > std::numeric_limits<std::uint64_t>::max() - 63
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : (need + 63) & ~std::uint64_t{63};
  const std::uint64_t allowed =
      std::min(content_bound(*compression, payload),
               std::max(rows_allow, saturating_mul(payload.size(), kMaxBufferExpansion)));
  if (length > allowed)
    return bad_ipc(fmt::format(
        "Compressed buffer {} declares {} bytes, more than the {} its {} compressed bytes allow",
        j, length, allowed, payload.size()));
  if (length > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return bad_ipc(fmt::format("Compressed buffer {} declares {} bytes", j, length));

  ORVALUNE_POD5_ASSIGN_OR_RETURN(arrow::util::Codec * codec, codec_for(*compression));
  try {
    storage.clear();
    storage.resize(static_cast<std::size_t>(length));
  } catch (const std::bad_alloc&) {
    return bad_ipc(fmt::format("Compressed buffer {}: cannot allocate {} bytes", j, length));
  }
  auto produced = codec->Decompress(static_cast<std::int64_t>(payload.size()), payload.data(),
                                    static_cast<std::int64_t>(length), storage.data());
  if (!produced.ok())
    return bad_ipc(fmt::format("Compressed buffer {} does not decompress: {}", j,
                               produced.status().message()));
  if (static_cast<std::uint64_t>(*produced) != length)
    return bad_ipc(fmt::format("Compressed buffer {} decompressed to {} bytes, declared {}", j,
                               *produced, length));
  return Bytes(storage.data(), storage.size());
}

}  // namespace orvalune::pod5
