#pragma once
// Records decoded from the reads and run-info tables of a POD5 file. They own their data and
// borrow nothing from the file, except that reads of one record batch share their pore-type text.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvalune/pod5/error.hpp"

namespace orvalune::pod5 {

// A pore-type name. Every read of a batch shares the one text object of its dictionary entry, so
// a million reads of one pore type cost one string. Default-constructed: the empty name, used for
// a dictionary key that points outside its dictionary.
class PoreType {
 public:
  PoreType() = default;
  explicit PoreType(std::string name)
      : name_(std::make_shared<const std::string>(std::move(name))) {}

  std::string_view name() const noexcept { return name_ ? std::string_view(*name_) : std::string_view(); }
  bool operator==(const PoreType& other) const noexcept { return name() == other.name(); }

 private:
  std::shared_ptr<const std::string> name_;
};

// Why a read ended, by the dictionary strings of the end_reason column. Codes are stable: they
// are what callers store and compare.
enum class EndReason : std::uint8_t {
  Unknown = 0,
  MuxChange = 1,
  UnblockMuxChange = 2,
  DataServiceUnblockMuxChange = 3,
  SignalPositive = 4,
  SignalNegative = 5,
  ApiRequest = 6,
  DeviceDataError = 7,
  AnalysisConfigChange = 8,
  Paused = 9,
};

// Exact, case-sensitive match of a dictionary string; anything unrecognised is Unknown.
EndReason end_reason_from_name(std::string_view name) noexcept;

// One row of the reads table. Optional columns that a file lacks hold their defaults here.
struct ReadData {
  ReadId read_id{};
  std::vector<std::uint64_t> signal_rows;  // global signal-table rows, in the order listed
  PoreType pore_type;
  EndReason end_reason = EndReason::Unknown;
  bool end_reason_forced = false;
  std::int16_t run_info_key = 0;  // key into the run_info dictionary
  std::uint32_t read_number = 0;
  std::uint64_t start_sample = 0;
  std::uint32_t channel = 0;
  std::uint8_t well = 0;
  float calibration_offset = 0.0f;
  float calibration_scale = 1.0f;
  float median_before = 0.0f;
  float open_pore_level = 0.0f;
  float tracked_scaling_scale = 1.0f;
  float tracked_scaling_shift = 0.0f;
  float predicted_scaling_scale = 1.0f;
  float predicted_scaling_shift = 0.0f;
  float time_since_mux_change = 0.0f;
  float expected_open_pore_level = 0.0f;
  float selected_read_level = 0.0f;
  std::uint64_t num_minknow_events = 0;
  std::uint64_t num_samples = 0;
  std::uint32_t num_reads_since_mux_change = 0;

  bool operator==(const ReadData&) const = default;
};

// One row of the run-info table: one acquisition run. Timestamps are milliseconds since the
// Unix epoch.
struct RunInfoData {
  std::string acquisition_id;
  std::int64_t acquisition_start_time = 0;
  std::int16_t adc_max = 0;
  std::int16_t adc_min = 0;
  std::map<std::string, std::string> context_tags;
  std::string experiment_name;
  std::string flow_cell_id;
  std::string flow_cell_product_code;
  std::string protocol_name;
  std::string protocol_run_id;
  std::int64_t protocol_start_time = 0;
  std::string sample_id;
  std::uint16_t sample_rate = 0;
  std::string sequencing_kit;
  std::string sequencer_position;
  std::string sequencer_position_type;
  std::string software;
  std::string system_name;
  std::string system_type;
  std::map<std::string, std::string> tracking_id;

  bool operator==(const RunInfoData&) const = default;
};

}  // namespace orvalune::pod5
