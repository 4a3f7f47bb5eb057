#pragma once
// Signal rows straight from the signal table's record batches, without the general Arrow reader.
// Each needed batch is parsed once per call, however many of its rows are requested, and the
// resulting chunks point into the Reader's map (or, for a compressed batch body, into the
// decompressed buffer they share).
//
// The table's schema (from its footer) must hold read_id as fixed_size_binary(16), signal as
// large_binary (VBZ rows) or large_list<int16> (uncompressed samples) and samples as uint32; it
// says which buffers of a batch are theirs. With the three columns alone (r rows):
//   VBZ layout (7)          uncompressed layout (8)
//   0 read_id validity      0 read_id validity
//   1 read_id values 16r    1 read_id values 16r
//   2 signal validity       2 signal validity
//   3 signal offsets 8r+8   3 signal offsets 8r+8 (in samples)
//   4 signal data           4 child validity
//   5 samples validity      5 child values (int16)
//   6 samples values 4r     6 samples validity
//                           7 samples values 4r
// The sizes are minimums: writers may pad buffers or keep a sliced column's whole buffer, and
// a sliced signal column's offsets need not start at 0.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "orvalune/pod5/arrow_ipc.hpp"
#include "orvalune/pod5/error.hpp"
#include "orvalune/pod5/reader/kept_frames.hpp"

namespace orvalune::pod5 {

// One located signal row. Borrows the map of the Reader it came from.
struct RawSignalChunk {
  Bytes data;                     // VBZ: the compressed row; raw: its samples, 2 bytes each
  ReadId read_id{};               // the row's read_id value
  std::uint32_t sample_count = 0;  // the row's samples value
  bool raw = false;                // uncompressed layout
  // Holds `data` when the batch body was compressed; null when `data` lies in the map.
  std::shared_ptr<const ByteBuffer> storage;
};

// Where the rows of one batch lie in the table (offsets from its start), checked as a call
// checks them. A call spread over many files reads a row or two from each batch it touches:
// parsing the batch's message every time touched a header of a few hundred bytes, on a page of
// its own, per read.
struct SignalBatchFrame {
  std::uint64_t ids = 0, ids_size = 0;
  std::uint64_t offsets = 0, offsets_size = 0;
  std::uint64_t samples = 0, samples_size = 0;
  std::uint64_t data = 0, data_size = 0;
};

// The batches' frames for one footer (its blocks and their row counts), kept as calls resolve
// them; a batch with a compressed body is kept as one each call parses and inflates.
struct SignalBatchFrames {
  std::shared_ptr<const ArrowIpcFooter> footer;
  KeptFrames<SignalBatchFrame> frames;  // one per block
};

// One chunk per requested global row, in request order (a row may be requested twice).
// `table` is the signal table's bytes, `footer` its parsed Arrow IPC footer. `frames`, when
// made for this footer and table, keeps what the call resolves and spares it parsing the batches
// kept before; results and errors are the same without it.
Result<std::vector<RawSignalChunk>> extract_signal_rows(const ArrowIpcFooter& footer, Bytes table,
                                                        std::span<const std::uint64_t> rows,
                                                        const SignalBatchFrames* frames = nullptr);

}  // namespace orvalune::pod5
