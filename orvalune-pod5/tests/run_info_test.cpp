// Run-info decoding: required and optional columns, the cell getters, map columns, and run-info
// tables written by pyarrow.

#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "orvalune/pod5/arrow_helpers.hpp"
#include "table_test_support.hpp"

namespace orvalune::pod5 {
namespace {

using testing::Columns;
using testing::json;

const auto kMap = arrow::map(arrow::utf8(), arrow::utf8());
const auto kMillis = arrow::timestamp(arrow::TimeUnit::MILLI, "UTC");

// Builds a two-row batch holding every run-info column, with rows in the same order as
// expected_run_infos(). Each case below starts from a fresh copy and then drops or replaces one
// column.
Columns run_info_columns() {
  // Wraps two values as a two-element utf8 JSON array, so text("acq-0", "acq-1") yields ["acq-0",
  // "acq-1"]. Nothing is escaped, so the arguments must not contain quotes.
  const auto text = [](const char* a, const char* b) {
    return json(arrow::utf8(), std::string("[\"") + a + "\", \"" + b + "\"]");
  };
  Columns c;
  // Row 1 carries edge values: sample_rate 65535, the uint16 maximum; protocol_start_time -5, a
  // negative timestamp; and an empty context_tags map. Row 0's tracking_id repeats the key "dup"
  // and holds a null value under "skip", so duplicate and null handling are both exercised.
  c.set("acquisition_id", text("acq-0", "acq-1"))
      .set("acquisition_start_time", json(kMillis, "[1700000000000, 1700000001000]"))
      .set("adc_max", json(arrow::int16(), "[4095, 2047]"))
      .set("adc_min", json(arrow::int16(), "[-4096, -2048]"))
      .set("context_tags", json(kMap, R"([[["kit", "k1"]], []])"))
      .set("experiment_name", text("exp-0", "exp-1"))
      .set("flow_cell_id", text("FC0", "FC1"))
      .set("flow_cell_product_code", text("P0", "P1"))
      .set("protocol_name", text("prot-0", "prot-1"))
      .set("protocol_run_id", text("run-0", "run-1"))
      .set("protocol_start_time", json(kMillis, "[1699999999000, -5]"))
      .set("sample_id", text("s0", "s1"))
      .set("sample_rate", json(arrow::uint16(), "[5000, 65535]"))
      .set("sequencing_kit", text("kit0", "kit1"))
      .set("sequencer_position", text("X1", "X2"))
      .set("sequencer_position_type", text("bench", "tower"))
      .set("software", text("sw0", "sw1"))
      .set("system_name", text("host0", "host1"))
      .set("system_type", text("linux", "other"))
      .set("tracking_id", json(kMap, R"([[["run_id", "r0"], ["dup", "first"], ["skip", null], ["dup", "second"]],
                                          [["run_id", "r1"]]])"));
  return c;
}

// The decoded form of run_info_columns(), row by row; the test compares whole vectors, so every
// field of both rows must match.
std::vector<RunInfoData> expected_run_infos() {
  RunInfoData a;
  a.acquisition_id = "acq-0";
  a.acquisition_start_time = 1700000000000;
  a.adc_max = 4095;
  a.adc_min = -4096;
  a.context_tags = {{"kit", "k1"}};
  a.experiment_name = "exp-0";
  a.flow_cell_id = "FC0";
  a.flow_cell_product_code = "P0";
  a.protocol_name = "prot-0";
  a.protocol_run_id = "run-0";
  a.protocol_start_time = 1699999999000;
  a.sample_id = "s0";
  a.sample_rate = 5000;
  a.sequencing_kit = "kit0";
  a.sequencer_position = "X1";
  a.sequencer_position_type = "bench";
  a.software = "sw0";
  a.system_name = "host0";
  a.system_type = "linux";
  a.tracking_id = {{"run_id", "r0"}, {"dup", "second"}};  // null value skipped, later key wins
  RunInfoData b;
  b.acquisition_id = "acq-1";
  b.acquisition_start_time = 1700000001000;
  b.adc_max = 2047;
  b.adc_min = -2048;
  // context_tags stays default-empty here, matching the empty map in row 1 of the context_tags
  // column.
  b.experiment_name = "exp-1";
  b.flow_cell_id = "FC1";
  b.flow_cell_product_code = "P1";
  b.protocol_name = "prot-1";
  b.protocol_run_id = "run-1";
  // The negative millisecond value must pass through unchanged rather than being clamped or
  // rejected.
  b.protocol_start_time = -5;
  b.sample_id = "s1";
  // 65535 must come back as the full unsigned value, which shows the column is not read through a
  // signed 16-bit type.
  b.sample_rate = 65535;
  b.sequencing_kit = "kit1";
  b.sequencer_position = "X2";
  b.sequencer_position_type = "tower";
  b.software = "sw1";
  b.system_name = "host1";
  b.system_type = "other";
  b.tracking_id = {{"run_id", "r1"}};
  return {a, b};
}

// Rows {k: v}, null, {x: y, <null>: z} as raw map data. Arrow aborts when it boxes a map
// array with a null key, so this data must never be turned into an array object.
std::shared_ptr<arrow::ArrayData> map_with_null_key() {
  // Offsets [0, 1, 1, 3] give row 0 entry 0, give row 1 no entries, and give row 2 entries 1 and
  // 2, the second of which has the null key.
  auto offsets = json(arrow::int32(), "[0, 1, 1, 3]");
  auto keys = json(arrow::utf8(), R"(["k", "x", null])");
  auto items = json(arrow::utf8(), R"(["v", "y", "z"])");
  // A map's value_type is its entries struct of key and item, which is why the entries child is
  // typed from it.
  const auto& map_type = static_cast<const arrow::MapType&>(*kMap);
  // The entries struct has length 3, no validity buffer and a null count of 0; the only null lives
  // in the keys child.
  auto entries = arrow::ArrayData::Make(map_type.value_type(), 3, {nullptr}, {keys->data(), items->data()}, 0);
  auto validity = arrow::AllocateBitmap(3).ValueOrDie();
  // Bits are read least significant first, so 0b101 marks rows 0 and 2 valid and row 1 null. This
  // agrees with the null count of 1 passed on the next line.
  validity->mutable_data()[0] = 0b101;
  // The parent buffers are the validity bitmap and the int32 offsets, taken as buffers[1] of the
  // offsets array because buffers[0] is that array's own validity.
  return arrow::ArrayData::Make(kMap, 3, {validity, offsets->data()->buffers[1]}, {entries}, 1);
}

TEST(RunInfoDecode, DecodesEveryColumnOfEveryRow) {
  auto decoded = decode_run_info_batch(*run_info_columns().batch());
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, expected_run_infos());
}

// The batch has three rows, carrying only the five required columns plus tracking_id. The null-key
// entry in row 2 must be dropped on its own: "x": "y" survives, and the row's other fields still
// decode. Row 1's null map decodes as empty.
TEST(RunInfoDecode, MapWithNullKeyLosesOnlyThatEntry) {
  auto three = Columns()
                   .set("acquisition_id", json(arrow::utf8(), R"(["a", "b", "c"])"))
                   .set("acquisition_start_time", json(kMillis, "[1, 2, 3]"))
                   .set("adc_max", json(arrow::int16(), "[1, 2, 3]"))
                   .set("adc_min", json(arrow::int16(), "[0, 0, 0]"))
                   .set("sample_rate", json(arrow::uint16(), "[1, 2, 3]"))
                   .set_data("tracking_id", map_with_null_key())
                   .batch();
  auto decoded = decode_run_info_batch(*three);
  ASSERT_TRUE(decoded) << decoded.error().message();
  ASSERT_EQ(decoded->size(), 3u);
  using Map = std::map<std::string, std::string>;
  EXPECT_EQ((*decoded)[0].tracking_id, (Map{{"k", "v"}}));
  EXPECT_EQ((*decoded)[1].tracking_id, Map{});
  EXPECT_EQ((*decoded)[2].tracking_id, (Map{{"x", "y"}}));
  EXPECT_EQ((*decoded)[2].acquisition_id, "c");
}

// Each case starts from the full two-row batch. A null replacement drops the column and expects
// MissingRequiredField; otherwise the column is swapped for one of the wrong type and the case
// expects InvalidFieldData. Both kinds are checked against the exact message text.
TEST(RunInfoDecode, RequiredColumnFaults) {
  struct Case {
    std::string column;
    std::shared_ptr<arrow::Array> replacement;  // null: drop the column
    std::string message;
  };
  const std::vector<Case> cases = {
      {"acquisition_id", nullptr, "Missing required field: acquisition_id"},
      {"acquisition_start_time", nullptr, "Missing required field: acquisition_start_time"},
      {"adc_max", nullptr, "Missing required field: adc_max"},
      {"adc_min", nullptr, "Missing required field: adc_min"},
      {"sample_rate", nullptr, "Missing required field: sample_rate"},
      {"acquisition_id", json(arrow::large_utf8(), R"(["a", "b"])"),
       "Invalid field data: acquisition_id: Expected StringArray"},
      {"acquisition_start_time", json(arrow::timestamp(arrow::TimeUnit::SECOND), "[1, 2]"),
       "Invalid field data: acquisition_start_time: Expected TimestampMillisecondArray"},
      {"acquisition_start_time", json(arrow::int64(), "[1, 2]"),
       "Invalid field data: acquisition_start_time: Expected TimestampMillisecondArray"},
      {"adc_max", json(arrow::int32(), "[1, 2]"), "Invalid field data: adc_max: Expected Int16Array"},
      {"adc_min", json(arrow::uint16(), "[1, 2]"), "Invalid field data: adc_min: Expected Int16Array"},
      {"sample_rate", json(arrow::uint32(), "[1, 2]"), "Invalid field data: sample_rate: Expected UInt16Array"},
  };
  for (const auto& c : cases) {
    auto columns = run_info_columns();
    if (c.replacement) {
      columns.set(c.column, c.replacement);
    } else {
      columns.drop(c.column);
    }
    auto decoded = decode_run_info_batch(*columns.batch());
    // An ASSERT failure ends the loop at the first failing case, and the streamed message shows
    // which case it was.
    ASSERT_FALSE(decoded) << c.message;
    EXPECT_EQ(decoded.error().kind(),
              c.replacement ? ErrorKind::InvalidFieldData : ErrorKind::MissingRequiredField);
    EXPECT_EQ(decoded.error().message(), c.message);
  }

  // The first fault in column order wins: adc_min comes before sample_rate.
  auto decoded = decode_run_info_batch(
      *run_info_columns().drop("sample_rate").set("adc_min", json(arrow::int8(), "[1, 2]")).batch());
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().message(), "Invalid field data: adc_min: Expected Int16Array");

  // Without rows nothing is read, so nothing can be missing.
  decoded = decode_run_info_batch(*Columns().set("unrelated", json(arrow::int8(), "[]")).batch());
  // The batch has zero rows and none of the required columns, yet decoding still succeeds and
  // returns an empty vector.
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_TRUE(decoded->empty());
}

// For each optional column, the expected rows have that field reset to its default. Both the
// dropped column and the wrongly typed column must then decode to exactly those rows, with no
// error.
TEST(RunInfoDecode, OptionalColumnsMissingOrMistypedTakeDefaults) {
  using Reset = std::function<void(RunInfoData&)>;
  const std::vector<std::pair<std::string, Reset>> optional = {
      {"context_tags", [](RunInfoData& r) { r.context_tags.clear(); }},
      {"tracking_id", [](RunInfoData& r) { r.tracking_id.clear(); }},
      {"experiment_name", [](RunInfoData& r) { r.experiment_name.clear(); }},
      {"flow_cell_id", [](RunInfoData& r) { r.flow_cell_id.clear(); }},
      {"flow_cell_product_code", [](RunInfoData& r) { r.flow_cell_product_code.clear(); }},
      {"protocol_name", [](RunInfoData& r) { r.protocol_name.clear(); }},
      {"protocol_run_id", [](RunInfoData& r) { r.protocol_run_id.clear(); }},
      {"protocol_start_time", [](RunInfoData& r) { r.protocol_start_time = 0; }},
      {"sample_id", [](RunInfoData& r) { r.sample_id.clear(); }},
      {"sequencing_kit", [](RunInfoData& r) { r.sequencing_kit.clear(); }},
      {"sequencer_position", [](RunInfoData& r) { r.sequencer_position.clear(); }},
      {"sequencer_position_type", [](RunInfoData& r) { r.sequencer_position_type.clear(); }},
      {"software", [](RunInfoData& r) { r.software.clear(); }},
      {"system_name", [](RunInfoData& r) { r.system_name.clear(); }},
      {"system_type", [](RunInfoData& r) { r.system_type.clear(); }},
  };
  // Each optional column dropped, and each replaced by a column of another type (a map of
  // strings to integers for the maps, microseconds for the timestamp, integers for the texts).
  for (const auto& [column, reset] : optional) {
    // Each replacement keeps two rows, so the batch stays the same length as the other columns.
    std::shared_ptr<arrow::Array> other;
    if (column == "context_tags" || column == "tracking_id") {
      // Only the map's item type differs (int32 instead of utf8), yet the expected field is
      // cleared entirely rather than converted entry by entry.
      other = json(arrow::map(arrow::utf8(), arrow::int32()), R"([[["a", 1]], [["b", 2]]])");
    } else if (column == "protocol_start_time") {
      // Unlike the required acquisition_start_time, which fails on a non-millisecond unit, this
      // optional timestamp falls back to 0.
      other = json(arrow::timestamp(arrow::TimeUnit::MICRO), "[1, 2]");
    } else {
      other = json(arrow::int32(), "[1, 2]");
    }
    auto expected = expected_run_infos();
    // The expected rows are computed once per column and shared by both the drop variant and the
    // replace variant.
    for (auto& r : expected) reset(r);
    for (const auto& columns : {run_info_columns().drop(column), run_info_columns().set(column, other)}) {
      auto decoded = decode_run_info_batch(*columns.batch());
      ASSERT_TRUE(decoded) << column << ": " << decoded.error().message();
      EXPECT_EQ(*decoded, expected) << column;
    }
  }
}

// Row 1 is null in every column. tags reuses the raw map containing a null key, and not_a_map is a
// list column, used to check map parsing on a non-map type.
TEST(RunInfoDecode, ExtractorsAndMapColumnOnEdgeCells) {
  auto batch = Columns()
                   .set("name", json(arrow::utf8(), R"(["a", null, "ccc"])"))
                   .set("adc", json(arrow::int16(), "[1, null, -3]"))
                   .set("time", json(kMillis, "[10, null, 30]"))
                   .set_data("tags", map_with_null_key())
                   .set("not_a_map", json(arrow::list(arrow::utf8()), R"([["a"], [], []])"))
                   .batch();
  // Null cells come back as whatever is stored (empty text, zero) rather than failing.
  EXPECT_EQ(BatchFieldExtractor::get_string(*batch, 1, "name").value(), "");
  // For a null int16 cell, only the presence of a value is checked, since the content stored in a
  // null slot is not fixed.
  EXPECT_TRUE(BatchFieldExtractor::get_i16(*batch, 1, "adc").has_value());
  EXPECT_EQ(BatchFieldExtractor::get_i16(*batch, 2, "adc").value(), -3);
  EXPECT_EQ(BatchFieldExtractor::get_timestamp(*batch, 2, "time").value(), 30);
  EXPECT_EQ(BatchFieldExtractor::get_string(*batch, 2, "name").value(), "ccc");

  // Rows outside the batch are errors, not reads past the arrays.
  for (std::int64_t row : {-1, 3}) {
    EXPECT_FALSE(BatchFieldExtractor::get_string(*batch, row, "name")) << row;
    EXPECT_FALSE(BatchFieldExtractor::get_i16(*batch, row, "adc")) << row;
    EXPECT_FALSE(BatchFieldExtractor::get_timestamp(*batch, row, "time")) << row;
    // parse_map_column returns a plain map with no error channel, so an out-of-range row shows up
    // only as an empty result.
    EXPECT_TRUE(parse_map_column(*batch, "tags", row).empty()) << row;
  }
  // A missing column fails through the getter with the same message text that
  // decode_run_info_batch uses.
  auto missing = BatchFieldExtractor::get_string(*batch, 0, "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Missing required field: absent");

  using Map = std::map<std::string, std::string>;
  EXPECT_EQ(parse_map_column(*batch, "tags", 0), (Map{{"k", "v"}}));
  EXPECT_EQ(parse_map_column(*batch, "tags", 1), Map{});
  EXPECT_EQ(parse_map_column(*batch, "tags", 2), (Map{{"x", "y"}}));  // null key skipped
  // After Slice(2), the slice's row 0 is the original row 2, so this expects the map offsets to be
  // read relative to the slice's offset.
  EXPECT_EQ(parse_map_column(*batch->Slice(2), "tags", 0), (Map{{"x", "y"}}));
  // A column of the wrong type and an absent column both yield an empty map rather than an error.
  EXPECT_EQ(parse_map_column(*batch, "not_a_map", 0), Map{});
  EXPECT_EQ(parse_map_column(*batch, "absent", 0), Map{});
}

// Each pyarrow fixture returns its IPC bytes together with the rows that were written to it. The
// rows read back are compared field by field, and tracking_id["run_id"] must equal "run-" followed
// by the row's index across the whole result.
TEST(RunInfoFromPyarrow, EveryRecordOfEveryBatch) {
  for (const char* fixture : {"run_infos", "basic", "legacy_ipc"}) {
    SCOPED_TRACE(fixture);
    auto table = testing::write_fixture_table(fixture, "run_info");
    ASSERT_FALSE(table.run_infos.empty());
    auto reader = testing::open_ipc(table.bytes);
    ASSERT_TRUE(reader);
    // The index i runs over the entire result, so rows from every batch must come back in their
    // written order.
    auto infos = read_run_info_table(*reader);
    ASSERT_TRUE(infos) << infos.error().message();
    ASSERT_EQ(infos->size(), table.run_infos.size());
    for (std::size_t i = 0; i < infos->size(); ++i) {
      const auto& got = (*infos)[i];
      const auto& want = table.run_infos[i];
      EXPECT_EQ(got.acquisition_id, want.acquisition_id);
      EXPECT_EQ(got.flow_cell_id, want.flow_cell_id);
      EXPECT_EQ(got.sample_rate, want.sample_rate);
      EXPECT_EQ(got.adc_min, want.adc_min);
      EXPECT_EQ(got.adc_max, want.adc_max);
      EXPECT_EQ(got.acquisition_start_time, want.acquisition_start_time);
      EXPECT_EQ(got.tracking_id.at("run_id"), "run-" + std::to_string(i));
    }
  }
}

}  // namespace
}  // namespace orvalune::pod5

namespace orvalune::pod5 {
namespace {

// A run-info batch whose message claims some 2^41 rows (found by fuzzing, compressed body): it
// is refused at its first row, without reserving room for the rows it claims.
TEST(RunInfoDecode, AClaimedRowCountReservesNothingBeforeTheRowsAreChecked) {
  // The seed file is found through NERIT_SOURCE_DIR, so the test does not depend on the directory
  // it is run from.
  std::ifstream in(std::string(NERIT_SOURCE_DIR) + "/orvalune-pod5/fuzz/seeds/tables/huge_run_info_rows",
                   std::ios::binary);
  // The whole file is read as bytes. An empty vector means the seed could not be read, and the
  // ASSERT on the next line stops the test there.
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(bytes.empty());
  // This arrow::Buffer constructor wraps the bytes without copying them, so bytes must stay alive
  // for as long as the reader does.
  auto buffer = std::make_shared<arrow::Buffer>(bytes.data(), static_cast<std::int64_t>(bytes.size()));
  auto options = arrow::ipc::IpcReadOptions::Defaults();
  // Turning off threads keeps all decoding on the calling thread.
  options.use_threads = false;
  auto reader = arrow::ipc::RecordBatchFileReader::Open(std::make_shared<arrow::io::BufferReader>(buffer), options);
  ASSERT_TRUE(reader.ok()) << reader.status().ToString();
  // Only refusal is checked; the test passes when the call returns an error instead of trying to
  // reserve room for the rows the message claims.
  EXPECT_FALSE(read_run_info_table(**reader).has_value());
}

}  // namespace
}  // namespace orvalune::pod5
