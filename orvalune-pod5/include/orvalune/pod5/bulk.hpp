#pragma once
// Bulk signal reading: a POD5 source and a list of read identifiers in, each found read's raw
// samples with its calibration and run labels out. Work is organised by file and record batch,
// never by single read: reads are resolved through the per-file read index, each touched
// reads-table batch is decoded once, and signal is decompressed in parallel on the shared pool.
// Errors come back as plain text for the Python layer to raise.

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orvalune/pod5/samples.hpp"

namespace orvalune::pod5 {

struct BulkSignal {
  std::string read_id;              // canonical lowercase hyphenated text
  Samples signal;                   // raw DAC samples in time order
  std::string run_id;               // acquisition_id of its run-info record; empty if unknown
  std::string flow_cell_id;         // flow_cell_id of that record; empty if unknown
  float calibration_offset = 0.0f;  // picoamperes = (sample + offset) * scale
  float calibration_scale = 1.0f;
};

// Every requested read that the source holds, grouped by file in dataset order, then by
// reads-table batch; identifiers that do not parse or are not found are simply left out.
// Duplicates are delivered once.
std::expected<std::vector<BulkSignal>, std::string> read_signals_by_ids(
    std::string_view path, std::span<const std::string> ids);

// The same look-up and decode, each found read's samples handed to sink(identifier text,
// samples) on the worker that decoded them, in a buffer reused for that worker's next read:
// the samples are never gathered. Reads run through the sink concurrently, in no fixed order;
// the sink must not start parallel work. On failure (the error read_signals_by_ids gives) the
// sink may have seen some of the reads.
std::expected<void, std::string> for_each_signal_by_ids(
    std::string_view path, std::span<const std::string> ids,
    const std::function<void(const std::string& read_id, std::span<const std::int16_t> samples)>& sink);

// The same reads as identifier text -> samples.
std::expected<std::unordered_map<std::string, Samples>, std::string>
read_signal_map_by_ids(std::string_view path, std::span<const std::string> ids);

}  // namespace orvalune::pod5
