#pragma once
// Framing and verification of one record-batch message of an Arrow IPC file (ipc_message.cpp).

#include <cstdint>
#include <optional>

#include "orvalune/pod5/arrow_ipc.hpp"

namespace orvalune::pod5 {

inline constexpr std::int16_t kMetadataV4 = 3;  // MetadataVersion values of the format
inline constexpr std::int16_t kMetadataV5 = 4;

// The RecordBatch table of a verified message; vectors as (position of the first element in the
// metadata, element count), every element inside the metadata.
struct IpcRecordBatchHeader {
  std::int64_t length = 0;
  std::pair<std::uint64_t, std::uint32_t> nodes{0, 0};    // 16-byte FieldNode structs
  std::pair<std::uint64_t, std::uint32_t> buffers{0, 0};  // 16-byte Buffer structs
  std::optional<std::uint8_t> codec;                      // set when a BodyCompression is present
  std::uint8_t method = 0;
  std::pair<std::uint64_t, std::uint32_t> variadic_counts{0, 0};  // int64 each
};

struct IpcRecordBatchMessage {
  Bytes metadata;  // the Message FlatBuffer
  std::int16_t version = 0;
  IpcRecordBatchHeader header;
  bool custom_metadata = false;
  std::uint64_t body_offset = 0;  // in the IPC file
  std::uint64_t body_length = 0;
};

// The message `block` places in `file`, checked as Arrow's file reader checks it before reading a
// record batch: the block inside the file, its offset and both lengths multiples of 8; a prefix
// (continuation marker and length, or the legacy length alone) whose length is the block's
// metadata length exactly; a Message FlatBuffer that passes a FlatBuffers verifier; metadata
// version V4 or V5; a RecordBatch header; the Message's bodyLength equal to the block's; and a
// body codec Arrow knows (LZ4_FRAME or ZSTD, one block per buffer).
Result<IpcRecordBatchMessage> frame_record_batch(Bytes file, const BatchBlock& block);

}  // namespace orvalune::pod5
