// Reads-table batches: column binding and its errors, older layouts, defaults, dictionaries, and
// tables written by pyarrow read through the general Arrow IPC reader from memory.

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>

#include <arrow/io/memory.h>
#include <arrow/ipc/writer.h>

#include "orvalune/pod5/arrow_helpers.hpp"
#include "orvalune/pod5/arrow_ipc.hpp"
#include "orvalune/pod5/reader/reads_lookup.hpp"
#include "table_test_support.hpp"

namespace orvalune::pod5 {
namespace {

using testing::Columns;
using testing::dict;
using testing::json;

// Dictionary columns must have int16 keys and utf8 values; the other key widths and value types
// used below are refused.
const auto kDict16 = arrow::dictionary(arrow::int16(), arrow::utf8());

// Three reads of a current-version table with every column present.
Columns reads_columns() {
  // The values hit edge cases: start_sample 4294967296000 needs more than 32 bits, channel 70000
  // more than 16, well 255 is the largest uint8, pore_type key 7 is outside its two-entry
  // dictionary, and end_reason has a wrongly cased name and key -1.
  Columns c;
  c.set("read_id", json(arrow::fixed_size_binary(16), R"(["0123456789abcdef", "ABCDEFGHIJKLMNOP", "qrstuvwxyz012345"])"))
      .set("signal", json(arrow::list(arrow::uint64()), "[[4, 1], [], [7, 8, 9]]"))
      .set("read_number", json(arrow::uint32(), "[10, 11, 12]"))
      .set("start_sample", json(arrow::uint64(), "[100, 4294967296000, 0]"))
      .set("median_before", json(arrow::float32(), "[1.5, 2.5, 3.5]"))
      .set("num_minknow_events", json(arrow::uint64(), "[7, 8, 9]"))
      .set("tracked_scaling_scale", json(arrow::float32(), "[2.0, 3.0, 4.0]"))
      .set("tracked_scaling_shift", json(arrow::float32(), "[0.25, 0.5, 0.75]"))
      .set("predicted_scaling_scale", json(arrow::float32(), "[5.0, 6.0, 7.0]"))
      .set("predicted_scaling_shift", json(arrow::float32(), "[-1.0, -2.0, -3.0]"))
      .set("num_reads_since_mux_change", json(arrow::uint32(), "[3, 4, 5]"))
      .set("time_since_mux_change", json(arrow::float32(), "[9.5, 10.5, 11.5]"))
      .set("num_samples", json(arrow::uint64(), "[2, 0, 3]"))
      .set("channel", json(arrow::uint32(), "[1, 70000, 3000]"))
      .set("well", json(arrow::uint8(), "[1, 4, 255]"))
      .set("pore_type", dict(kDict16, "[1, 0, 7]", R"(["pore_a", "pore_b"])"))
      .set("calibration_offset", json(arrow::float32(), "[-250.5, -240.25, 0.0]"))
      .set("calibration_scale", json(arrow::float32(), "[0.125, 0.25, 0.5]"))
      .set("end_reason", dict(kDict16, "[0, 1, -1]", R"(["signal_positive", "Signal_Positive", "mux_change"])"))
      .set("end_reason_forced", json(arrow::boolean(), "[true, false, true]"))
      .set("run_info", dict(kDict16, "[0, 1, 1]", R"(["acq-0", "acq-1"])"))
      .set("predicted_scaling_open_pore_level", json(arrow::float32(), "[220.5, 221.5, 222.5]"))
      .set("expected_open_pore_level", json(arrow::float32(), "[230.0, 231.0, 232.0]"))
      .set("selected_read_level", json(arrow::float32(), "[80.0, 81.0, 82.0]"));
  return c;
}

// The 16 bytes of the text are copied as they are, with no UUID parsing, so text must be at least
// 16 characters long.
ReadId id_of(std::string_view text) {
  ReadId id{};
  std::memcpy(id.data(), text.data(), id.size());
  return id;
}

// Builds the ReadData each row of reads_columns must decode to, with defaults left wherever a
// row's value is empty, zero or out of its dictionary.
std::vector<ReadData> expected_reads() {
  std::vector<ReadData> reads(3);
  const std::array<std::string_view, 3> ids = {"0123456789abcdef", "ABCDEFGHIJKLMNOP", "qrstuvwxyz012345"};
  for (int i = 0; i < 3; ++i) {
    ReadData& r = reads[i];
    r.read_id = id_of(ids[i]);
    // Most fields are linear in the row, matching the column literals; for example read_number
    // gives 10, 11, 12.
    r.read_number = 10 + i;
    r.median_before = 1.5f + i;
    r.num_minknow_events = 7 + i;
    r.tracked_scaling_scale = 2.0f + i;
    // 0.25 times (i + 1) gives 0.25, 0.5, 0.75, the tracked_scaling_shift column.
    r.tracked_scaling_shift = 0.25f * (i + 1);
    r.predicted_scaling_scale = 5.0f + i;
    r.predicted_scaling_shift = -1.0f - i;
    r.num_reads_since_mux_change = 3 + i;
    r.time_since_mux_change = 9.5f + i;
    r.open_pore_level = 220.5f + i;
    r.expected_open_pore_level = 230.0f + i;
    r.selected_read_level = 80.0f + i;
    // Rows 0 and 2 are true and row 1 false, as in end_reason_forced.
    r.end_reason_forced = i != 1;
  }
  // Row 1's signal list is empty, so its signal_rows stay the default empty vector.
  reads[0].signal_rows = {4, 1};
  reads[2].signal_rows = {7, 8, 9};
  reads[0].start_sample = 100;
  reads[1].start_sample = 4294967296000ull;
  // Row 1 has 0 samples, left as the default.
  reads[0].num_samples = 2;
  reads[2].num_samples = 3;
  reads[0].channel = 1;
  reads[1].channel = 70000;
  reads[2].channel = 3000;
  reads[0].well = 1;
  reads[1].well = 4;
  reads[2].well = 255;
  // Key 1 names pore_b and key 0 names pore_a in the pore_type dictionary.
  reads[0].pore_type = PoreType("pore_b");
  reads[1].pore_type = PoreType("pore_a");  // row 2's key 7 is outside the dictionary: empty name
  // Row 2's offset is 0.0, left as the default.
  reads[0].calibration_offset = -250.5f;
  reads[1].calibration_offset = -240.25f;
  reads[0].calibration_scale = 0.125f;
  reads[1].calibration_scale = 0.25f;
  reads[2].calibration_scale = 0.5f;
  reads[0].end_reason = EndReason::SignalPositive;  // row 1: wrong letter case; row 2: key -1
  // The run_info keys are kept as raw dictionary keys 0, 1, 1, not resolved to their names.
  reads[0].run_info_key = 0;
  reads[1].run_info_key = 1;
  reads[2].run_info_key = 1;
  return reads;
}

// Binds the batch and decodes every row; failures are reported with EXPECT because a function
// returning a value cannot use ASSERT, and they leave fewer reads so the caller's comparison fails
// too.
std::vector<ReadData> decode_all(const std::shared_ptr<arrow::RecordBatch>& batch) {
  auto view = ReadsBatchView::from_batch(batch);
  EXPECT_TRUE(view.has_value()) << view.error().message();
  std::vector<ReadData> out;
  if (!view) return out;
  for (std::int64_t row = 0; row < view->num_rows(); ++row) {
    auto read = view->read_data(row);
    EXPECT_TRUE(read.has_value()) << read.error().message();
    if (read) out.push_back(*read);
  }
  return out;
}

// Every column is present, so every field of every row must match expected_reads exactly.
TEST(ReadsBatchView, DecodesEveryFieldOfEveryRow) {
  EXPECT_EQ(decode_all(reads_columns().batch()), expected_reads());
}

// Slice(1, 2) keeps rows 1 and 2, which must decode to the last two expected reads.
TEST(ReadsBatchView, SlicedBatchReadsItsOwnRows) {
  // A slice shifts every array's offset, including the list offsets and dictionary keys.
  const auto decoded = decode_all(reads_columns().batch()->Slice(1, 2));
  const auto all = expected_reads();
  EXPECT_EQ(decoded, std::vector<ReadData>(all.begin() + 1, all.end()));
}

// end_reasons maps the whole dictionary, not the rows: "unknown" through "paused" give codes 0 to
// 9, while "PAUSED" and the empty name, which match no exact name, give 0.
TEST(ReadsBatchView, DecodesEndReasonDictionaryOnceWithExactNames) {
  auto batch = reads_columns()
                   .set("end_reason", dict(kDict16, "[0, 10, 11]",
                                           R"(["unknown", "mux_change", "unblock_mux_change",
                                               "data_service_unblock_mux_change", "signal_positive",
                                               "signal_negative", "api_request", "device_data_error",
                                               "analysis_config_change", "paused", "PAUSED", ""])"))
                   .batch();
  auto view = ReadsBatchView::from_batch(batch);
  ASSERT_TRUE(view) << view.error().message();
  std::vector<int> codes;
  for (auto code : view->end_reasons()) codes.push_back(static_cast<int>(code));
  EXPECT_EQ(codes, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0}));
  std::vector<std::string_view> pores;
  // pore_types also follows the dictionary, so its two entries come back in key order.
  for (const auto& p : view->pore_types()) pores.push_back(p.name());
  EXPECT_EQ(pores, (std::vector<std::string_view>{"pore_a", "pore_b"}));
}

// Each required column is dropped in turn and must be named in the error; start_sample is named as
// "start_sample/start" because either name is accepted.
TEST(ReadsBatchView, MissingRequiredColumnIsNamed) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"start_sample", "start_sample/start"}, {"pore_type", "pore_type"},
      {"end_reason", "end_reason"},           {"run_info", "run_info"},
      {"read_id", "read_id"},                 {"signal", "signal"},
      {"read_number", "read_number"},         {"median_before", "median_before"},
      {"num_minknow_events", "num_minknow_events"}, {"num_samples", "num_samples"},
      {"channel", "channel"},                 {"well", "well"},
      {"calibration_offset", "calibration_offset"}, {"calibration_scale", "calibration_scale"},
      {"end_reason_forced", "end_reason_forced"},
  };
  for (const auto& [column, named] : cases) {
    auto view = ReadsBatchView::from_batch(reads_columns().drop(column).batch());
    ASSERT_FALSE(view) << column;
    EXPECT_EQ(view.error().kind(), ErrorKind::MissingRequiredField) << column;
    EXPECT_EQ(view.error().message(), "Missing required field: " + named);
  }
}

TEST(ReadsBatchView, WrongColumnTypeNamesTheExpectedArray) {
  const auto strings3 = json(arrow::utf8(), R"(["a", "b", "c"])");
  // Each case replaces one column with a near miss: the wrong key width, the wrong value type, a
  // large list, or a numeric column of another width or signedness.
  const std::vector<std::tuple<std::string, std::shared_ptr<arrow::Array>, std::string>> cases = {
      {"pore_type", strings3, "pore_type: Expected DictionaryArray<Int16>"},
      {"pore_type", dict(arrow::dictionary(arrow::int32(), arrow::utf8()), "[0, 0, 0]", R"(["x"])"),
       "pore_type: Expected DictionaryArray<Int16>"},
      {"pore_type", dict(arrow::dictionary(arrow::int16(), arrow::large_utf8()), "[0, 0, 0]", R"(["x"])"),
       "pore_type: Expected String dictionary values"},
      {"end_reason", dict(arrow::dictionary(arrow::int16(), arrow::int32()), "[0, 0, 0]", "[4]"),
       "end_reason: Expected String dictionary values"},
      {"run_info", dict(arrow::dictionary(arrow::int8(), arrow::utf8()), "[0, 0, 0]", R"(["x"])"),
       "run_info: Expected DictionaryArray<Int16>"},
      {"read_id", json(arrow::binary(), R"(["a", "b", "c"])"), "read_id: Expected FixedSizeBinaryArray"},
      {"signal", json(arrow::large_list(arrow::uint64()), "[[1], [2], [3]]"), "signal: Expected ListArray"},
      {"read_number", json(arrow::uint64(), "[1, 2, 3]"), "read_number: Expected UInt32Array"},
      {"median_before", json(arrow::float64(), "[1, 2, 3]"), "median_before: Expected Float32Array"},
      {"num_minknow_events", json(arrow::int64(), "[1, 2, 3]"), "num_minknow_events: Expected UInt64Array"},
      {"num_samples", json(arrow::uint32(), "[1, 2, 3]"), "num_samples: Expected UInt64Array"},
      {"channel", json(arrow::uint64(), "[1, 2, 3]"),
       "channel: Expected UInt32Array (POD5 V6) or UInt16Array (V3-V5)"},
      {"well", json(arrow::uint16(), "[1, 2, 3]"), "well: Expected UInt8Array"},
      {"calibration_offset", json(arrow::float64(), "[1, 2, 3]"), "calibration_offset: Expected Float32Array"},
      {"calibration_scale", json(arrow::float16(), "[1, 2, 3]"), "calibration_scale: Expected Float32Array"},
      {"end_reason_forced", json(arrow::uint8(), "[1, 0, 1]"), "end_reason_forced: Expected BooleanArray"},
  };
  for (const auto& [column, array, text] : cases) {
    auto view = ReadsBatchView::from_batch(reads_columns().set(column, array).batch());
    ASSERT_FALSE(view) << column;
    EXPECT_EQ(view.error().kind(), ErrorKind::InvalidFieldData) << column;
    EXPECT_EQ(view.error().message(), "Invalid field data: " + text);
  }
}

// With three faults present, only the first one in checking order is reported.
TEST(ReadsBatchView, FirstFaultInColumnOrderIsReported) {
  // run_info is checked before read_number, read_number before well.
  auto view = ReadsBatchView::from_batch(
      reads_columns().drop("well").set("read_number", json(arrow::int32(), "[1, 2, 3]")).drop("run_info").batch());
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().message(), "Missing required field: run_info");
  // Once run_info is back, the mistyped read_number is reported before the missing well.
  view = ReadsBatchView::from_batch(
      reads_columns().drop("well").set("read_number", json(arrow::int32(), "[1, 2, 3]")).batch());
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().message(), "Invalid field data: read_number: Expected UInt32Array");
}

// Older files name columns differently; each case gives the start samples and open pore levels
// expected after any fallback.
TEST(ReadsBatchView, OlderColumnNamesAndWidths) {
  const auto u64 = [](const char* text) { return json(arrow::uint64(), text); };
  const auto f32 = [](const char* text) { return json(arrow::float32(), text); };
  struct Case {
    const char* what;
    Columns columns;
    std::vector<std::uint64_t> starts;
    std::vector<float> open_pore;
  };
  // start_sample wins over start when both are valid, start is used when start_sample is absent or
  // not uint64, and open_pore_level is used likewise when predicted_scaling_open_pore_level is
  // absent or mistyped; with neither the level is 0.
  const std::vector<Case> cases = {
      {"start instead of start_sample", reads_columns().drop("start_sample").set("start", u64("[5, 6, 7]")),
       {5, 6, 7}, {220.5f, 221.5f, 222.5f}},
      {"start_sample preferred over start", reads_columns().set("start", u64("[5, 6, 7]")),
       {100, 4294967296000ull, 0}, {220.5f, 221.5f, 222.5f}},
      {"mistyped start_sample falls back to start",
       reads_columns().set("start_sample", json(arrow::int64(), "[1, 2, 3]")).set("start", u64("[5, 6, 7]")),
       {5, 6, 7}, {220.5f, 221.5f, 222.5f}},
      {"open_pore_level instead", reads_columns().drop("predicted_scaling_open_pore_level")
                                      .set("open_pore_level", f32("[1.0, 2.0, 3.0]")),
       {100, 4294967296000ull, 0}, {1.0f, 2.0f, 3.0f}},
      {"mistyped open pore level falls back",
       reads_columns().set("predicted_scaling_open_pore_level", json(arrow::float64(), "[9, 9, 9]"))
           .set("open_pore_level", f32("[1.0, 2.0, 3.0]")),
       {100, 4294967296000ull, 0}, {1.0f, 2.0f, 3.0f}},
      {"no open pore level", reads_columns().drop("predicted_scaling_open_pore_level"),
       {100, 4294967296000ull, 0}, {0.0f, 0.0f, 0.0f}},
  };
  for (const auto& c : cases) {
    const auto reads = decode_all(c.columns.batch());
    ASSERT_EQ(reads.size(), 3u) << c.what;
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(reads[i].start_sample, c.starts[i]) << c.what;
      EXPECT_EQ(reads[i].open_pore_level, c.open_pore[i]) << c.what;
    }
  }

  // A 16-bit channel column (older files) gives the same reads as the 32-bit one.
  auto narrow = decode_all(reads_columns().set("channel", json(arrow::uint16(), "[1, 65535, 3000]")).batch());
  auto wide = decode_all(reads_columns().set("channel", json(arrow::uint32(), "[1, 65535, 3000]")).batch());
  ASSERT_EQ(narrow.size(), 3u);
  EXPECT_EQ(narrow, wide);
  EXPECT_EQ(narrow[1].channel, 65535u);
}

// A mistyped optional column is ignored just like a missing one, and both give the same defaults.
TEST(ReadsBatchView, OptionalColumnsMissingOrMistypedTakeDefaults) {
  const std::vector<std::string> optional = {
      "tracked_scaling_scale",      "tracked_scaling_shift", "predicted_scaling_scale",
      "predicted_scaling_shift",    "num_reads_since_mux_change", "time_since_mux_change",
      "expected_open_pore_level",   "selected_read_level",   "predicted_scaling_open_pore_level"};
  Columns dropped = reads_columns();
  Columns mistyped = reads_columns();
  for (const auto& name : optional) {
    dropped.drop(name);
    mistyped.set(name, json(arrow::float64(), "[9, 9, 9]"));
  }
  auto expected = expected_reads();
  for (auto& r : expected) {
    // The defaults are a scale of 1, a shift of 0, and 0 for the counts, times and levels.
    r.tracked_scaling_scale = r.predicted_scaling_scale = 1.0f;
    r.tracked_scaling_shift = r.predicted_scaling_shift = 0.0f;
    r.num_reads_since_mux_change = 0;
    r.time_since_mux_change = r.expected_open_pore_level = r.selected_read_level = r.open_pore_level = 0.0f;
  }
  EXPECT_EQ(decode_all(dropped.batch()), expected);
  EXPECT_EQ(decode_all(mistyped.batch()), expected);
}

TEST(ReadsBatchView, RowLevelFaults) {
  // Signal values of the wrong type are found when a row's signal rows are taken.
  auto view = ReadsBatchView::from_batch(
      reads_columns().set("signal", json(arrow::list(arrow::int64()), "[[1], [2], [3]]")).batch());
  ASSERT_TRUE(view) << view.error().message();
  auto read = view->read_data(0);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "Invalid field data: signal: Expected UInt64Array values");

  // An identifier column of the wrong width binds, but no ReadData comes out of it.
  view = ReadsBatchView::from_batch(
      reads_columns().set("read_id", json(arrow::fixed_size_binary(8), R"(["01234567", "abcdefgh", "ABCDEFGH"])")).batch());
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ(view->read_id_width(), 8);
  EXPECT_EQ(view->read_id_bytes(2).size(), 8u);
  read = view->read_data(2);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ErrorKind::InvalidUuid);

  // Rows outside the batch.
  view = ReadsBatchView::from_batch(reads_columns().batch());
  ASSERT_TRUE(view);
  // Rows -1, 3 (one past the last) and 1000 are all refused by every row accessor rather than
  // read.
  for (std::int64_t row : {-1, 3, 1000}) {
    EXPECT_FALSE(view->read_data(row)) << row;
    EXPECT_TRUE(view->read_id_bytes(row).empty()) << row;
    EXPECT_FALSE(view->signal_rows(row)) << row;
  }
}

TEST(ReadsBatchView, DamagedListOffsetsAreRefusedNotFollowed) {
  // Offsets of rows 0 and 1 point past the three values; only row 2 is sound.
  auto values = json(arrow::uint64(), "[1, 2, 3]");
  // Offsets 0, 100, 2, 3 give row 0 the range 0 to 100, row 1 the range 100 to 2, and row 2 just
  // the value 3.
  auto offsets = json(arrow::int32(), "[0, 100, 2, 3]");
  // The list is assembled by hand with no validity buffer, the offsets buffer above and the three
  // values as its child, so no builder checks the offsets.
  auto data = arrow::ArrayData::Make(arrow::list(arrow::uint64()), 3,
                                     {nullptr, offsets->data()->buffers[1]}, {values->data()}, 0);
  auto view = ReadsBatchView::from_batch(reads_columns().set("signal", arrow::MakeArray(data)).batch());
  // Either binding refuses the batch as an Arrow error, or binding succeeds and each bad row is
  // refused when read.
  if (!view) {
    EXPECT_EQ(view.error().kind(), ErrorKind::Arrow);  // caught by the batch's structural check
    return;
  }
  EXPECT_FALSE(view->read_data(0));
  EXPECT_FALSE(view->read_data(1));
  // Row 2's range 2 to 3 lies inside the values and must still decode to its single value.
  auto read = view->read_data(2);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->signal_rows, std::vector<std::uint64_t>{3});
}

TEST(ReadsBatchView, StructurallyBrokenColumnsAreArrowErrors) {
  // Each would make Arrow read past a buffer or abort the process if it were trusted.
  auto short_values = json(arrow::uint32(), "[1]")->data()->Copy();
  // The buffer holds one 4-byte value, yet three are claimed.
  short_values->length = 3;  // a 4-byte buffer for three 4-byte values
  // The map's key field is declared non-nullable but its one key is null; offsets 0, 1, 1, 1 give
  // row 0 that entry and rows 1 and 2 none.
  auto null_key_map = arrow::ArrayData::Make(
      arrow::map(arrow::utf8(), arrow::utf8()), 3, {nullptr, json(arrow::int32(), "[0, 1, 1, 1]")->data()->buffers[1]},
      {arrow::ArrayData::Make(arrow::struct_({arrow::field("key", arrow::utf8(), false), arrow::field("value", arrow::utf8())}),
                              1, {nullptr}, {json(arrow::utf8(), "[null]")->data(), json(arrow::utf8(), R"(["v"])")->data()})},
      0);
  const std::vector<std::pair<std::string, std::shared_ptr<arrow::ArrayData>>> cases = {
      {"read_number", short_values},
      {"well", json(arrow::uint8(), "[1, 2]")->data()},  // two rows in a three-row batch
      {"pore_type", null_key_map},
  };
  // set_data replaces the column's data without validation, so each broken column reaches
  // from_batch, which must reject it as an Arrow error.
  for (const auto& [column, data] : cases) {
    auto view = ReadsBatchView::from_batch(reads_columns().set_data(column, data).batch());
    ASSERT_FALSE(view) << column;
    EXPECT_EQ(view.error().kind(), ErrorKind::Arrow) << column << ": " << view.error().message();
  }
}

// Extension-typed read_id and signal columns must decode exactly as their plain storage does.
TEST(ReadsBatchView, ExtensionTypedColumnsReadAsStorage) {
  auto plain = reads_columns();
  auto wrapped = reads_columns();
  wrapped.set("read_id", testing::wrap_extension(json(arrow::fixed_size_binary(16),
                                                      R"(["0123456789abcdef", "ABCDEFGHIJKLMNOP", "qrstuvwxyz012345"])"),
                                                 "test.uuid"));
  wrapped.set("signal", testing::wrap_extension(json(arrow::list(arrow::uint64()), "[[4, 1], [], [7, 8, 9]]"),
                                                "test.rows"));
  auto batch = wrapped.batch();
  ASSERT_EQ(batch->GetColumnByName("read_id")->type_id(), arrow::Type::EXTENSION);
  EXPECT_EQ(decode_all(batch), decode_all(plain.batch()));
}

// ---------------------------------------------------------------- tables written by pyarrow

void expect_matches_writer(const testing::WrittenTable& table) {
  // Batches are read in order with next counting rows across all of them, so each row is matched
  // with the writer's read at the same overall position.
  auto reader = testing::open_ipc(table.bytes);
  ASSERT_TRUE(reader);
  std::size_t next = 0;
  for (int b = 0; b < reader->num_record_batches(); ++b) {
    auto batch = reader->ReadRecordBatch(b);
    ASSERT_TRUE(batch.ok()) << batch.status().ToString();
    auto view = ReadsBatchView::from_batch(*batch);
    ASSERT_TRUE(view) << view.error().message();
    for (std::int64_t row = 0; row < view->num_rows(); ++row, ++next) {
      // Stops the test before indexing past the writer's reads if the file holds more rows than
      // were written.
      ASSERT_LT(next, table.reads.size());
      const auto& want = table.reads[next];
      auto read = view->read_data(row);
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(read->read_id, want.read_id);
      EXPECT_EQ(read->channel, want.channel);
      EXPECT_EQ(read->start_sample, want.start_sample);
      EXPECT_EQ(read->num_samples, want.num_samples);
      EXPECT_EQ(read->calibration_offset, want.calibration_offset);
      EXPECT_EQ(read->calibration_scale, want.calibration_scale);
      EXPECT_EQ(static_cast<int>(read->end_reason), want.end_reason);
      EXPECT_EQ(read->run_info_key, want.run_info_key);
      EXPECT_EQ(read->pore_type.name(), want.pore_type);
      EXPECT_EQ(read->signal_rows, want.signal_rows);
    }
  }
  // Equality here shows no written read is missing from the file.
  EXPECT_EQ(next, table.reads.size());
}

TEST(ReadsTableFromPyarrow, InMemoryIpcFilesDecode) {
  // Several batches; the older layout (16-bit channel, start, no optional columns); legacy
  // 4-byte message prefixes; and no extension metadata at all.
  for (const char* fixture : {"multi_batch", "v3", "legacy_ipc", "no_extension"}) {
    SCOPED_TRACE(fixture);
    auto table = testing::write_fixture_table(fixture, "reads");
    ASSERT_FALSE(table.reads.empty());
    expect_matches_writer(table);
  }
  // The older layout really lacks the optional columns: their defaults come back.
  auto v3 = testing::write_fixture_table("v3", "reads");
  auto reader = testing::open_ipc(v3.bytes);
  ASSERT_TRUE(reader);
  auto batch = reader->ReadRecordBatch(0);
  ASSERT_TRUE(batch.ok());
  // The v3 fixture really uses the 16-bit channel column.
  ASSERT_EQ((*batch)->GetColumnByName("channel")->type_id(), arrow::Type::UINT16);
  auto view = ReadsBatchView::from_batch(*batch);
  ASSERT_TRUE(view) << view.error().message();
  auto read = view->read_data(0);
  ASSERT_TRUE(read) << read.error().message();
  // The default scale 1.0 and level 0.0 show the optional columns were absent.
  EXPECT_EQ(read->tracked_scaling_scale, 1.0f);
  EXPECT_EQ(read->selected_read_level, 0.0f);
}

TEST(ReadsTableFromPyarrow, RegisteredExtensionTypeStillReadsAsStorage) {
  // Files carry extension names on read_id; if the Arrow library knows such an extension, the
  // column arrives as an extension array and must still be read through its storage.
  auto table = testing::write_fixture_table("basic", "reads");
  auto uuid_type = std::make_shared<testing::OpaqueExtension>(arrow::fixed_size_binary(16), "orvalune.uuid");
  // Registering the type makes Arrow's reader produce an extension array for read_id instead of
  // its fixed-size storage.
  ASSERT_TRUE(arrow::RegisterExtensionType(uuid_type).ok());
  auto reader = testing::open_ipc(table.bytes);
  ASSERT_TRUE(reader);
  auto batch = reader->ReadRecordBatch(0);
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ((*batch)->GetColumnByName("read_id")->type_id(), arrow::Type::EXTENSION);
  expect_matches_writer(table);
  // The type is unregistered so later tests in the process again see read_id as plain storage.
  ASSERT_TRUE(arrow::UnregisterExtensionType("orvalune.uuid").ok());
}

// The footer of an IPC file image, and the reads look-up's layout read from it.
Result<ArrowIpcFooter> lookup_footer(Bytes bytes) {
  // The flatbuffer is taken from the file image first, then parsed with the whole image so footer
  // blocks can be related to it.
  ORVALUNE_POD5_ASSIGN_OR_RETURN(Bytes fb, footer_flatbuffer(bytes));
  return parse_footer_flatbuffer(fb, bytes);
}
// The direct look-up of `hit` declines the batch (the caller goes to Arrow) and delivers nothing,
// both when it checks the batch and when it finds the batch's verdict kept by the layout.
void expect_declined(const ReadsLookupLayout& layout, Bytes bytes, const std::pair<ReadId, std::uint32_t>& hit) {
  // The same layout is used in both passes, so the second pass goes through the verdict the first
  // one left on it.
  for (const char* pass : {"checked", "kept"}) {
    SCOPED_TRACE(pass);
    std::vector<ReadData> found;
    auto direct = look_up_batch_direct(layout, bytes, 0, std::span(&hit, 1), found);
    ASSERT_TRUE(direct) << direct.error().message();
    EXPECT_EQ(*direct, DirectLookup::UseArrow);
    EXPECT_TRUE(found.empty());
  }
}
ReadsLookupLayout lookup_layout(Bytes bytes, const ArrowIpcFooter& footer) {
  // The footer flatbuffer's offset within the file is found by pointer difference; if it cannot be
  // found, the EXPECT fails and 0 is passed.
  auto fb = footer_flatbuffer(bytes);
  EXPECT_TRUE(fb);
  return ReadsLookupLayout::locate(footer, fb ? static_cast<std::uint64_t>(fb->data() - bytes.data()) : 0);
}

// The direct look-up reads node lengths and null counts that the file declares. A hostile one
// (up to INT64_MAX) sends the batch to the Arrow path; its arithmetic must not overflow on the
// way (the sanitizer build fails on a signed overflow that a plain build would wrap through).
TEST(ReadsTableFromPyarrow, DirectLookupRefusesHostileNodeLengths) {
  // The unedited table must first be read directly, and then each edit of a node must make the
  // same look-up decline.
  auto table = testing::write_fixture_table("basic", "reads");
  ASSERT_FALSE(table.reads.empty());
  const Bytes bytes(table.bytes->data(), static_cast<std::size_t>(table.bytes->size()));
  auto footer = lookup_footer(bytes);
  ASSERT_TRUE(footer) << footer.error().message();
  const auto layout = lookup_layout(bytes, *footer);
  ASSERT_TRUE(layout.usable);
  const std::pair<ReadId, std::uint32_t> hit{table.reads[0].read_id, 0};
  // Both passes must give Done and exactly the signal rows the writer recorded for read 0.
  for (const char* pass : {"checked", "kept"}) {  // the second finds the batch's frame kept
    SCOPED_TRACE(pass);
    std::vector<ReadData> found;
    auto direct = look_up_batch_direct(layout, bytes, 0, std::span(&hit, 1), found);
    ASSERT_TRUE(direct) << direct.error().message();
    ASSERT_EQ(*direct, DirectLookup::Done);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].signal_rows, table.reads[0].signal_rows);
  }

  // The batch's field nodes, found in the file by their bytes, to be overwritten one at a time.
  auto parsed = ParsedBatch::parse(bytes, footer->blocks[0]);
  ASSERT_TRUE(parsed) << parsed.error().message();
  // Each field node is 16 bytes: an int64 length followed by an int64 null count, the two values
  // the cases below overwrite.
  std::vector<std::uint8_t> nodes(16 * parsed->nodes.size());
  std::memcpy(nodes.data(), parsed->nodes.data(), nodes.size());
  // The node bytes are copied out of the parsed batch and searched for in the file, and the first
  // match is taken as their place in the file.
  const auto at = std::search(bytes.begin(), bytes.end(), nodes.begin(), nodes.end());
  ASSERT_NE(at, bytes.end());
  const auto nodes_at = static_cast<std::size_t>(at - bytes.begin());

  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The read_id node's length is the batch's row count, kept in the cases that change only its
  // null count.
  const std::int64_t rows = parsed->nodes[layout.read_id.node].length;
  const std::size_t values = layout.signal.node + 1;  // the signal lists' uint64 values
  struct Case {
    const char* name;
    std::size_t node;
    std::int64_t length, null_count;
  };
  const Case cases[] = {
      {"values: INT64_MAX with nulls", values, kMax, 1},
      {"values: INT64_MAX - 6 with nulls", values, kMax - 6, 1},
      {"values: INT64_MAX, no nulls", values, kMax, 0},
      {"values: negative", values, -1, 0},
      {"read_id: null count INT64_MAX", layout.read_id.node, rows, kMax},
      {"read_id: negative null count", layout.read_id.node, rows, -1},
      {"calibration: INT64_MAX with nulls", layout.calibration_offset.node, kMax, 1},
      {"signal: INT64_MAX with nulls", layout.signal.node, kMax, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a fresh copy of the bytes, so only one node is changed at a time.
    std::string copy(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The length goes into the node's first 8 bytes and the null count into the next 8.
    std::memcpy(copy.data() + nodes_at + 16 * c.node, &c.length, 8);
    std::memcpy(copy.data() + nodes_at + 16 * c.node + 8, &c.null_count, 8);
    // A layout serves the bytes it first read a batch from: each edited copy gets its own.
    const Bytes edited(reinterpret_cast<const std::uint8_t*>(copy.data()), copy.size());
    // A new layout is located for each edited copy, since a layout is tied to the bytes it first
    // read.
    expect_declined(lookup_layout(edited, *footer), edited, hit);
  }
}

// A batch that Arrow's reader refuses, for its framing or a buffer it would read, is not read
// directly either: each edit of a valid table makes Arrow fail the batch, and the direct look-up
// then declines it (UseArrow), so that the caller reports Arrow's error.
TEST(ReadsTableFromPyarrow, DirectLookupDeclinesWhatArrowRefuses) {
  // Each case changes one number in a copy of a valid table, checks that Arrow now refuses the
  // batch, and checks that the direct look-up declines it too.
  auto table = testing::write_fixture_table("basic", "reads");
  ASSERT_FALSE(table.reads.empty());
  const Bytes bytes(table.bytes->data(), static_cast<std::size_t>(table.bytes->size()));
  auto footer = lookup_footer(bytes);
  ASSERT_TRUE(footer) << footer.error().message();
  const auto layout = lookup_layout(bytes, *footer);
  ASSERT_TRUE(layout.usable);
  auto parsed = ParsedBatch::parse(bytes, footer->blocks[0]);
  ASSERT_TRUE(parsed) << parsed.error().message();

  // Where the first block and the first batch's buffer list lie in the file, found by their bytes.
  const auto find = [&](const void* what, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(what);
    const auto at = std::search(bytes.begin(), bytes.end(), p, p + n);
    EXPECT_NE(at, bytes.end());
    return static_cast<std::size_t>(at - bytes.begin());
  };
  const BatchBlock& first = footer->blocks[0];
  // A footer block is 24 bytes: the int64 offset, the int32 metadata length, 4 zero padding bytes
  // and the int64 body length; the zeroed array makes the padding match the file.
  std::uint8_t block_bytes[24] = {};
  std::memcpy(block_bytes, &first.offset, 8);
  std::memcpy(block_bytes + 8, &first.metadata_length, 4);
  std::memcpy(block_bytes + 16, &first.body_length, 8);
  const std::size_t block_at = find(block_bytes, 24);
  // Each buffer entry is 16 bytes, an int64 offset and an int64 length, so the whole list is
  // searched for as one run of bytes.
  const std::size_t buffers_at = find(parsed->buffers.data(), 16 * parsed->buffers.size());
  // The buffer after calibration_scale's first buffer holds its float values; the cases change
  // that entry's offset.
  const std::size_t scale_values = layout.calibration_scale.buffer + 1;

  struct Case {
    const char* name;
    std::size_t at;
    std::int64_t delta;  // added to the int64 (or, for the metadata length, int32) there
    bool int32;
  };
  // Adding 4 moves the values off their alignment, and adding 1 << 20 (1048576 bytes) moves them
  // past the end of the body.
  const Case cases[] = {
      {"block metadata length 8 more than the prefix", block_at + 8, 8, true},
      {"block body length 8 more than the message's", block_at + 16, 8, false},
      {"block metadata length 8 less than the prefix", block_at + 8, -8, true},
      {"calibration values at an unaligned offset", buffers_at + 16 * scale_values, 4, false},
      {"calibration values past the body", buffers_at + 16 * scale_values, std::int64_t{1} << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // CopySlice gives a separate buffer, so editing it through const_cast leaves table.bytes
    // untouched for later cases.
    auto copy = std::make_shared<arrow::Buffer>(table.bytes->data(), table.bytes->size())->CopySlice(0, table.bytes->size());
    ASSERT_TRUE(copy.ok());
    auto* data = const_cast<std::uint8_t*>((*copy)->data());
    // The metadata length is an int32, so only 4 bytes are read, changed and written back.
    if (c.int32) {
      std::int32_t v;
      std::memcpy(&v, data + c.at, 4);
      v += static_cast<std::int32_t>(c.delta);
      std::memcpy(data + c.at, &v, 4);
    } else {
      std::int64_t v;
      std::memcpy(&v, data + c.at, 8);
      v += c.delta;
      std::memcpy(data + c.at, &v, 8);
    }
    auto arrow_reader = testing::open_ipc(*copy);
    ASSERT_TRUE(arrow_reader);
    auto decoded = arrow_reader->ReadRecordBatch(0);
    // Arrow's refusal counts either as a failed ReadRecordBatch or as a batch that for_lookup will
    // not bind.
    EXPECT_FALSE(decoded.ok() && ReadsBatchView::for_lookup(*decoded).has_value());

    const Bytes edited((*copy)->data(), static_cast<std::size_t>((*copy)->size()));
    auto edited_footer = lookup_footer(edited);
    ASSERT_TRUE(edited_footer) << edited_footer.error().message();
    const auto edited_layout = lookup_layout(edited, *edited_footer);
    // The edited file's own footer and layout are used, so the look-up sees the edit just as a
    // caller opening that file would.
    expect_declined(edited_layout, edited, {table.reads[0].read_id, 0});
  }
}

// Every Arrow type has its buffer count in a record batch, the run-end-encoded, union and
// list-view types included: a reads table with such columns before the look-up columns is
// still read directly, and the direct look-up finds what Arrow's reader finds.
TEST(ReadsTableFromPyarrow, DirectLookupCountsEveryTypesBuffers) {
  const auto i32 = json(arrow::int32(), "[1, 2, 3]");
  const auto text = json(arrow::utf8(), R"(["a", "b", "c"])");
  const auto codes = json(arrow::int8(), "[0, 1, 0]");
  // Type codes 0, 1, 0 take rows 0 and 2 from the int32 child and row 1 from the utf8 child.
  auto sparse = arrow::SparseUnionArray::Make(*codes, {i32, text}, {"i", "s"}, {0, 1});
  auto dense = arrow::DenseUnionArray::Make(*codes, *json(arrow::int32(), "[0, 0, 1]"), {i32, text}, {"i", "s"}, {0, 1});
  // Run ends 2 and 3 over length 3 give the values x, x, y.
  auto ree = arrow::RunEndEncodedArray::Make(3, json(arrow::int32(), "[2, 3]"), json(arrow::utf8(), R"(["x", "y"])"));
  // Offsets 0, 1, 0 with sizes 1, 2, 0 over 5, 6, 7 give the lists [5], [6, 7] and [].
  auto view = arrow::ListViewArray::FromArrays(*json(arrow::int32(), "[0, 1, 0]"), *json(arrow::int32(), "[1, 2, 0]"),
                                               *json(arrow::int64(), "[5, 6, 7]"));
  ASSERT_TRUE(sparse.ok() && dense.ok() && ree.ok() && view.ok());
  Columns c;
  // These four columns come first, so the direct look-up must count all of their nodes and buffers
  // to find read_id.
  c.set("sparse", *sparse).set("ree", *ree).set("dense", *dense).set("view", *view);
  c.set("read_id", json(arrow::fixed_size_binary(16), R"(["0123456789abcdef", "ABCDEFGHIJKLMNOP", "qrstuvwxyz012345"])"))
      .set("signal", json(arrow::list(arrow::uint64()), "[[4, 1], [], [7, 8, 9]]"))
      .set("calibration_offset", json(arrow::float32(), "[-250.5, -240.25, 0.0]"))
      .set("calibration_scale", json(arrow::float32(), "[0.125, 0.25, 0.5]"))
      .set("run_info", dict(kDict16, "[0, 1, 1]", R"(["acq-0", "acq-1"])"));
  const auto batch = c.batch();
  // The batch is written as an Arrow IPC file into memory, giving the bytes the direct look-up
  // reads.
  auto sink = arrow::io::BufferOutputStream::Create();
  ASSERT_TRUE(sink.ok());
  auto writer = arrow::ipc::MakeFileWriter(*sink, batch->schema());
  ASSERT_TRUE(writer.ok()) << writer.status().ToString();
  ASSERT_TRUE((*writer)->WriteRecordBatch(*batch).ok());
  ASSERT_TRUE((*writer)->Close().ok());
  auto written = (*sink)->Finish();
  ASSERT_TRUE(written.ok());
  const Bytes bytes((*written)->data(), static_cast<std::size_t>((*written)->size()));

  auto footer = lookup_footer(bytes);
  ASSERT_TRUE(footer) << footer.error().message();
  ASSERT_TRUE(footer->schema) << footer->schema.error().message();
  const auto layout = lookup_layout(bytes, *footer);
  ASSERT_TRUE(layout.usable);
  // Nodes and buffers of the columns before read_id, each its own and then its children's (int32
  // and int64: 2 buffers, utf8: 3): sparse union 1 + 2 + 3, run-end encoded 0 + 2 + 3, dense
  // union 2 + 2 + 3, list view 3 + 2.
  EXPECT_EQ(layout.read_id.node, 3u + 3u + 3u + 2u);
  // 6 + 5 + 7 + 5 gives 23 buffers before read_id.
  EXPECT_EQ(layout.read_id.buffer, 6u + 5u + 7u + 5u);

  auto arrow_reader = testing::open_ipc(*written);
  ASSERT_TRUE(arrow_reader);
  auto decoded = arrow_reader->ReadRecordBatch(0);
  ASSERT_TRUE(decoded.ok()) << decoded.status().ToString();
  auto arrow_view = ReadsBatchView::for_lookup(*decoded);
  ASSERT_TRUE(arrow_view) << arrow_view.error().message();
  // Each row is looked up directly and compared with what Arrow's reader decodes for the same row.
  for (std::uint32_t row = 0; row < 3; ++row) {
    SCOPED_TRACE(row);
    auto want = arrow_view->signal_data(row);
    ASSERT_TRUE(want) << want.error().message();
    const std::pair<ReadId, std::uint32_t> hit{want->read_id, row};
    std::vector<ReadData> found;
    auto direct = look_up_batch_direct(layout, bytes, 0, std::span(&hit, 1), found);
    ASSERT_TRUE(direct) << direct.error().message();
    ASSERT_EQ(*direct, DirectLookup::Done);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].signal_rows, want->signal_rows);
    EXPECT_EQ(found[0].run_info_key, want->run_info_key);
    EXPECT_EQ(found[0].calibration_offset, want->calibration_offset);
    EXPECT_EQ(found[0].calibration_scale, want->calibration_scale);
  }
}

}  // namespace
}  // namespace orvalune::pod5
