// The Arrow IPC fast path against files written by pyarrow and arro3 (row counts, buffer
// positions, compressed bodies and schemas are checked against what they wrote), claimed row
// counts, and hand-made damaged structures.

#include <gtest/gtest.h>

#include <arrow/util/compression.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "orvalune/pod5/arrow_ipc.hpp"
#include "pod5file_support.hpp"
#include "suite_setup.hpp"

namespace orvalune::pod5 {
namespace {

using test::Bytes8;
using test::put;

// pyarrow writes one int64 column "v" whose value at global row g is 1000 + g, in batches of the
// listed sizes (0-row batches included); the sizes are also written to <name>.rows.
class PyarrowFiles : public ::testing::Test {
 protected:
  // The Python script runs once per suite through setup_. Before each test, SetUp calls
  // setup_.check().
  static void SetUpTestSuite() { setup_.run(write_fixtures); }
  void SetUp() override { setup_.check(); }
  static inline suite::Setup setup_;
  static void write_fixtures() {
    // Allocated here and deleted in TearDownTestSuite. The script first changes into this
    // directory, so every relative name it writes (<name>.arrow, <name>.rows, types.names) lands
    // where file() and rows() read.
    dir_ = new test::TempDir();
    const std::string script = "import os\nos.chdir(" + test::shell_quote(dir_->path().string()) + ")\n" + R"PY(
import decimal, io
import pyarrow as pa
import arro3.io
def batches(sizes, nulls):
    schema = pa.schema([("v", pa.int64())])
    start = 0
    for n in sizes:
        g = range(start, start + n)
        yield pa.record_batch([pa.array([None if nulls and k % 3 == 0 else 1000 + k for k in g], pa.int64())],
                              schema=schema)
        start += n
def write(name, sizes, legacy=False, compression=None, nulls=False, writer="pyarrow"):
    schema = pa.schema([("v", pa.int64())])
    if writer == "arro3":
        arro3.io.write_ipc(pa.Table.from_batches(list(batches(sizes, nulls)), schema=schema), name + ".arrow",
                           compression=compression)
    else:
        opts = pa.ipc.IpcWriteOptions(use_legacy_format=legacy, compression=compression)
        with pa.ipc.new_file(name + ".arrow", schema, options=opts) as w:
            for batch in batches(sizes, nulls):
                w.write_batch(batch)
    # The oracle: pyarrow reading the file back.
    r = pa.ipc.open_file(name + ".arrow")
    with open(name + ".rows", "w") as f:
        f.write(" ".join(str(r.get_batch(i).num_rows) for i in range(r.num_record_batches)))
write("t442", [4, 4, 2])
write("legacy", [4, 4, 2], legacy=True)
write("empty", [])
write("b15", [i % 5 for i in range(15)])
write("b16", [i % 5 for i in range(16)])
write("b40", [(i * 7) % 11 for i in range(40)])
# Every third value null, bodies compressed; arro3 stores buffers that do not shrink as they are.
write("zstd", [40, 40, 20], compression="zstd", nulls=True)
write("lz4", [40, 40, 20], compression="lz4", nulls=True)
write("arro3", [4, 4, 2], compression="lz4", writer="arro3")

# One column of each type alone (the oracle of its buffer and node counts is what pyarrow writes
# for it), then all of them in one table.
def union(mode):
    types = pa.array([0, 1, 0], pa.int8())
    kids = [pa.array([1, 2, 3], pa.int32()), pa.array(["a", "b", "c"])]
    if mode == "dense":
        return pa.UnionArray.from_dense(types, pa.array([0, 0, 1], pa.int32()), kids)
    return pa.UnionArray.from_sparse(types, kids)
columns = {
    "i8": pa.array([1, None, 3], pa.int8()),
    "u32": pa.array([1, 2, 3], pa.uint32()),
    "f64": pa.array([1.0, 2.0, None]),
    "bool": pa.array([True, None, False]),
    "utf8": pa.array(["a", None, "ccc"]),
    "large_utf8": pa.array(["a", "b", "c"], pa.large_string()),
    "large_binary": pa.array([b"a", b"", b"c"], pa.large_binary()),
    "fsb16": pa.array([b"x" * 16] * 3, pa.binary(16)),
    "large_list_i16": pa.array([[1], [], [2, 3]], pa.large_list(pa.int16())),
    "list_utf8": pa.array([["a"], None, ["b", "c"]], pa.list_(pa.string())),
    "fixed_list": pa.array([[1, 2], [3, 4], [5, 6]], pa.list_(pa.int32(), 2)),
    "struct": pa.array([{"a": 1, "b": "x"}] * 3),
    "map": pa.array([[("k", "v")], [], [("a", "b")]], pa.map_(pa.string(), pa.string())),
    "dictionary": pa.array(["x", "y", "x"]).dictionary_encode(),
    "timestamp": pa.array([1, 2, 3], pa.timestamp("ms", tz="UTC")),
    "date32": pa.array([1, 2, 3], pa.date32()),
    "decimal": pa.array([decimal.Decimal("1.5")] * 3, pa.decimal128(5, 2)),
    "null": pa.nulls(3),
    "dense_union": union("dense"),
    "sparse_union": union("sparse"),
    "run_end": pa.RunEndEncodedArray.from_arrays([3], [7]),
    "list_view": pa.ListViewArray.from_arrays([0, 1, 1], [1, 0, 2], pa.array([1, 2, 3], pa.int16())),
    "duration": pa.array([1, 2, 3], pa.duration("s")),
}
def write_table(name, table):
    with pa.ipc.new_file(name + ".arrow", table.schema) as w:
        w.write_table(table)
for name, array in columns.items():
    write_table("type_" + name, pa.table({name: array}))
write_table("types", pa.table(columns))
with open("types.names", "w") as f:
    f.write(" ".join(columns))
write_table("view", pa.table({"v": pa.array(["a"], pa.string_view())}))
)PY";
    suite::require(test::run_python(script, dir_->path()), "the pyarrow writer failed");
  }
  static void TearDownTestSuite() { delete dir_; }

  // Reads the whole <name>.arrow that the script wrote; the name is given without its extension.
  static Bytes8 file(const std::string& name) { return test::read_bytes(*dir_ / (name + ".arrow")); }
  // Parses the space-separated batch sizes that pyarrow read back. The .rows file of "empty" holds
  // nothing, which yields an empty vector.
  static std::vector<std::uint64_t> rows(const std::string& name) {
    std::ifstream in(*dir_ / (name + ".rows"));
    std::vector<std::uint64_t> out;
    for (std::uint64_t r; in >> r;) out.push_back(r);
    return out;
  }
  // Chains the two public steps. footer_flatbuffer locates the footer bytes from the file's tail
  // framing, and its error is returned unchanged. parse_footer_flatbuffer then reads blocks and
  // schema, given the optional claimed row list or total.
  static Result<ArrowIpcFooter> parse(const Bytes8& f,
                                      std::optional<std::span<const std::uint64_t>> list = std::nullopt,
                                      std::optional<std::uint64_t> total = std::nullopt) {
    auto fb = footer_flatbuffer(f);
    if (!fb) return std::unexpected(fb.error());
    return parse_footer_flatbuffer(*fb, f, list, total);
  }

  static test::TempDir* dir_;
};
test::TempDir* PyarrowFiles::dir_ = nullptr;

// Row counts in footer order, the same shape as the .rows oracle.
std::vector<std::uint64_t> block_rows(const ArrowIpcFooter& footer) {
  std::vector<std::uint64_t> out;
  for (const auto& b : footer.blocks) out.push_back(b.rows);
  return out;
}

TEST_F(PyarrowFiles, RowCountsMatchPyarrow) {
  // Only uncompressed files. t442 and legacy hold the same 4, 4, 2 batches, legacy with the older
  // 4-byte prefix. b15, b16 and b40 include 0-row batches.
  for (const std::string name : {"t442", "legacy", "empty", "b15", "b16", "b40"}) {
    const Bytes8 f = file(name);
    auto footer = parse(f);
    ASSERT_TRUE(footer.has_value()) << name << ": " << footer.error().message();
    const auto want = rows(name);
    EXPECT_EQ(block_rows(*footer), want) << name;
    std::uint64_t total = 0;
    // Prefix sums with a leading 0. For t442, {4, 4, 2} gives starts {0, 4, 8, 10} and total 10,
    // so row_starts has one entry more than blocks.
    std::vector<std::uint64_t> starts{0};
    for (auto r : want) starts.push_back(total += r);
    EXPECT_EQ(footer->row_starts, starts) << name;
    EXPECT_EQ(footer->total_rows, total) << name;
    if (want.empty()) {
      // With no batches both ends sit at 8, the first byte after the leading magic and its
      // padding.
      EXPECT_EQ(footer->first_batch_offset, 8u);
      EXPECT_EQ(footer->batches_end, 8u);
    } else {
      const auto& last = footer->blocks.back();
      EXPECT_EQ(footer->first_batch_offset, static_cast<std::uint64_t>(footer->blocks[0].offset));
      // batches_end is where the last batch ends: its offset plus its metadata length plus its
      // body length.
      EXPECT_EQ(footer->batches_end, static_cast<std::uint64_t>(last.offset + last.metadata_length + last.body_length));
      EXPECT_LE(footer->batches_end, f.size());
    }
  }
}

TEST_F(PyarrowFiles, ParsedBatchesLocateTheValues) {
  struct Case {
    std::string name;
    std::optional<BodyCodec> codec;
    bool nulls;  // every third value (by global row) is null
  };
  // zstd and lz4 also carry nulls; arro3 writes lz4 bodies without nulls.
  const Case cases[] = {
      {"t442", std::nullopt, false},         {"legacy", std::nullopt, false},
      {"b40", std::nullopt, false},          {"zstd", BodyCodec::Zstd, true},
      {"lz4", BodyCodec::Lz4Frame, true},    {"arro3", BodyCodec::Lz4Frame, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes8 f = file(c.name);
    auto footer = parse(f);
    ASSERT_TRUE(footer.has_value()) << footer.error().message();
    for (std::size_t b = 0; b < footer->blocks.size(); ++b) {
      auto batch = ParsedBatch::parse(f, footer->blocks[b]);
      ASSERT_TRUE(batch.has_value()) << b << ": " << batch.error().message();
      EXPECT_EQ(batch->compression, c.codec);
      ASSERT_EQ(batch->buffers.size(), 2u);  // validity, values
      // n is this batch's row count and start its first global row, both from the footer.
      const std::uint64_t n = footer->blocks[b].rows, start = footer->row_starts[b];
      std::int64_t nulls = 0;
      // Counts the global rows divisible by 3 when the case has nulls. For zstd, batch 1 covers
      // rows 40 to 79, where 42, 45, ..., 78 make 13 nulls. Batch 0 has 14 and batch 2 has 7.
      for (std::uint64_t g = start; g < start + n; ++g) nulls += c.nulls && g % 3 == 0;
      ASSERT_EQ(batch->nodes.size(), 1u);
      EXPECT_EQ(batch->nodes[0].length, static_cast<std::int64_t>(n));
      EXPECT_EQ(batch->nodes[0].null_count, nulls);
      auto body = batch->body(f);
      ASSERT_TRUE(body.has_value());
      // buffer_values can return bytes of the body itself or bytes decompressed into storage, so
      // storage is kept alive while `values` is read.
      ByteBuffer storage;
      // Asks for buffer 1, the int64 values after validity at 0, needing 8 bytes per row.
      auto values = batch->buffer_values(*body, 1, 8 * n, storage);
      ASSERT_TRUE(values.has_value()) << values.error().message();
      // The returned bytes may run past the request; only the first 8 * n are read.
      ASSERT_GE(values->size(), 8 * n);
      for (std::uint64_t i = 0; i < n; ++i) {
        // Null slots are skipped; only non-null values are held to 1000 plus their global row.
        if (c.nulls && (start + i) % 3 == 0) continue;
        std::int64_t v;
        std::memcpy(&v, values->data() + 8 * i, 8);
        ASSERT_EQ(v, static_cast<std::int64_t>(1000 + start + i)) << b;
      }
      // Index 2 is one past the two buffers, so buffer() reports it missing together with the
      // count.
      EXPECT_EQ(test::error_text(batch->buffer(*body, 2)), "Invalid Arrow IPC: Buffer 2 missing (batch has 2)");
    }
  }
}

TEST_F(PyarrowFiles, SchemaPlacesEachColumnsNodesAndBuffers) {
  std::vector<std::string> names;
  {
    std::ifstream in(*dir_ / "types.names");
    for (std::string name; in >> name;) names.push_back(name);
  }
  // 23 is the number of entries in the script's columns dict, written in the same order to
  // types.names.
  ASSERT_EQ(names.size(), 23u);
  // The counts pyarrow writes for a table, from its first batch.
  const auto written = [](const Bytes8& f) -> std::pair<std::size_t, std::size_t> {
    auto footer = parse(f);
    EXPECT_TRUE(footer.has_value());
    auto batch = ParsedBatch::parse(f, footer->blocks.at(0));
    EXPECT_TRUE(batch.has_value());
    return {batch->nodes.size(), batch->buffers.size()};
  };
  const Bytes8 all = file("types");
  auto footer = parse(all);
  ASSERT_TRUE(footer.has_value()) << footer.error().message();
  ASSERT_TRUE(footer->schema.has_value()) << footer->schema.error().message();
  const IpcSchema& schema = *footer->schema;
  ASSERT_EQ(schema.columns.size(), names.size());
  // The schema's totals must equal the node and buffer counts of the whole table's first batch.
  EXPECT_EQ((std::pair{schema.node_count, schema.buffer_count}), written(all));
  std::size_t nodes = 0, buffers = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const IpcColumn& column = schema.columns[i];
    EXPECT_EQ(column.name, names[i]);
    // find returns a pointer into schema.columns, so the comparison checks identity, not only
    // equal contents.
    EXPECT_EQ(schema.find(names[i]), &column);
    // Each column's counts must equal those of a file holding that column alone.
    EXPECT_EQ((std::pair{column.node_count, column.buffer_count}), written(file("type_" + names[i])))
        << names[i];
    // Columns are laid out back to back. A column's first node and first buffer are the sums of
    // the counts of every column before it.
    EXPECT_EQ(column.first_node, nodes) << names[i];
    EXPECT_EQ(column.first_buffer, buffers) << names[i];
    nodes += column.node_count;
    buffers += column.buffer_count;
  }
  EXPECT_EQ(schema.find("absent"), nullptr);
  EXPECT_FALSE(schema.big_endian);

  struct TypeCase {
    std::string column;
    IpcType type;
    IpcType child;
  };
  // child is expected only for the two list columns; for the others it must equal a default
  // IpcType.
  const TypeCase types[] = {
      {"i8", {ArrowTypeId::Int, 8, true}, {}},
      {"u32", {ArrowTypeId::Int, 32, false}, {}},
      {"fsb16", {ArrowTypeId::FixedSizeBinary, 16}, {}},
      {"large_binary", {ArrowTypeId::LargeBinary}, {}},
      {"large_list_i16", {ArrowTypeId::LargeList}, {ArrowTypeId::Int, 16, true}},
      {"list_utf8", {ArrowTypeId::List}, {ArrowTypeId::Utf8}},
      {"dictionary", {ArrowTypeId::Utf8, 0, false, true}, {}},
      {"f64", {ArrowTypeId::FloatingPoint, 2}, {}},
  };
  for (const auto& c : types) {
    const IpcColumn* column = schema.find(c.column);
    ASSERT_NE(column, nullptr) << c.column;
    EXPECT_EQ(column->type, c.type) << c.column;
    EXPECT_EQ(column->child, c.child) << c.column;
  }

  // A view type's buffer count is set per batch: no schema, though the rows still count.
  const Bytes8 view = file("view");
  // The view column makes the schema an error, yet the footer itself still parses. schema is a
  // result of its own inside the footer, and total_rows comes from the blocks.
  auto view_footer = parse(view);
  ASSERT_TRUE(view_footer.has_value());
  EXPECT_EQ(view_footer->total_rows, 1u);
  EXPECT_EQ(test::error_text(view_footer->schema),
            "Invalid Arrow IPC: Footer schema: type code 24 has no fixed buffer layout");
}

TEST_F(PyarrowFiles, ClaimedRowCounts) {
  const Bytes8 f = file("t442");
  const Bytes8 empty = file("empty");
  using List = std::vector<std::uint64_t>;
  struct Case {
    std::string name;
    const Bytes8* file;
    std::optional<List> list;
    std::optional<std::uint64_t> total;
    List rows;         // when accepted
    std::string error;  // otherwise
  };
  // A claimed total is checked against the first and last batch headers. A claimed list is checked
  // only at its two ends. When an end disagrees or the length differs, the counts come from the
  // headers instead, as the wrong-first, wrong-last and too-short cases give {4, 4, 2}.
  const Case cases[] = {
      {"total agrees", &f, std::nullopt, 10, {4, 4, 2}, ""},
      {"total refuted", &f, std::nullopt, 11, {},
       "Invalid Arrow IPC: claimed row total refuted: claimed 11, first/last batch imply 10"},
      {"total 0 on empty", &empty, std::nullopt, 0, {}, ""},
      {"total 5 on empty", &empty, std::nullopt, 5, {},
       "Invalid Arrow IPC: claimed row total refuted: claimed 5 rows in a table with no batches"},
      // A list is only spot-checked at its ends, so a wrong middle entry is taken on trust:
      // this shows that no other header was read.
      {"list trusted", &f, List{4, 99, 2}, std::nullopt, {4, 99, 2}, ""},
      {"list wrong first", &f, List{5, 4, 2}, std::nullopt, {4, 4, 2}, ""},
      {"list wrong last", &f, List{4, 4, 3}, std::nullopt, {4, 4, 2}, ""},
      {"list too short", &f, List{4, 4}, std::nullopt, {4, 4, 2}, ""},
      {"empty list on empty", &empty, List{}, std::nullopt, {}, ""},
  };
  for (const auto& c : cases) {
    // An absent list stays nullopt, meaning no claim. A present one, even an empty one, becomes a
    // span over the case's vector.
    std::optional<std::span<const std::uint64_t>> list;
    if (c.list) list = std::span<const std::uint64_t>(*c.list);
    auto got = parse(*c.file, list, c.total);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(block_rows(*got), c.rows) << c.name;
      std::uint64_t total = 0;
      for (auto r : c.rows) total += r;
      // For the trusted list the total follows the claimed entries: 4 + 99 + 2 = 105.
      EXPECT_EQ(got->total_rows, total) << c.name;
    } else {
      EXPECT_EQ(test::error_text(got), c.error) << c.name;
    }
  }
}

TEST_F(PyarrowFiles, ParallelWalkReportsADamagedHeader) {
  Bytes8 f = file("b40");
  auto footer = parse(f);
  ASSERT_TRUE(footer.has_value());
  // Point the metadata root of batch 30 past the end of the file.
  const auto& block = footer->blocks[30];
  // The Message root uoffset sits 8 bytes into the block, after the continuation marker and the
  // metadata length. 0xFFFFFFF0 sends it far past the file.
  put<std::uint32_t>(f, static_cast<std::size_t>(block.offset) + 8, 0xFFFFFFF0u);
  // The full footer parse reads every batch header, so the damage in batch 30 fails it.
  EXPECT_EQ(test::error_text(parse(f)), "Invalid Arrow IPC: Invalid message root offset");
  // read_row_counts gets only blocks 0 to 9 as (index, offset) pairs. It never reaches batch 30
  // and returns each index with its header's row count.
  std::vector<std::pair<std::size_t, std::int64_t>> few;
  for (std::size_t i = 0; i < 10; ++i) few.emplace_back(i, footer->blocks[i].offset);
  auto counts = read_row_counts(f, few);
  ASSERT_TRUE(counts.has_value());
  for (std::size_t i = 0; i < 10; ++i)
    EXPECT_EQ((*counts)[i], (std::pair<std::size_t, std::uint64_t>{i, footer->blocks[i].rows}));
}

TEST(ArrowIpcTest, CheckedReaders) {
  const Bytes8 buf{1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Little-endian: bytes 08 and 09 at offset 7 read as 0x0908, and an i64 at 1 reads bytes 02
  // through 09.
  EXPECT_EQ(read_u16_le(buf, 7).value(), 0x0908);
  EXPECT_EQ(read_u32_le(buf, 5).value(), 0x09080706u);
  EXPECT_EQ(read_i64_le(buf, 1).value(), 0x0908070605040302);
  struct Case {
    Status result;
    std::string text;
  };
  // Keeps only the error of any reader's result, so every case shares one Status type.
  auto st = [](auto r) -> Status {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // Each overflow case picks an offset where offset plus width wraps past UINT64_MAX, such as max
  // - 7 + 8 for i64. That is reported apart from a plain out-of-bounds read, such as an i64 at 2,
  // which needs bytes 2 to 9 of a 9-byte buffer.
  const std::uint64_t max = UINT64_MAX;
  const Case cases[] = {
      {st(read_u16_le(buf, 8)), "u16 read out of bounds"},
      {st(read_u32_le(buf, 6)), "u32 read out of bounds"},
      {st(read_i32_le(buf, 9)), "i32 read out of bounds"},
      {st(read_i64_le(buf, 2)), "i64 read out of bounds"},
      {st(read_u16_le(buf, max)), "u16 read offset overflow"},
      {st(read_u32_le(buf, max - 2)), "u32 read offset overflow"},
      {st(read_i32_le(buf, max - 3)), "i32 read offset overflow"},
      {st(read_i64_le(buf, max - 7)), "i64 read offset overflow"},
      {st(slice_at(buf, 5, 5)), "slice out of bounds"},
      {st(slice_at(buf, max, 2)), "slice offset overflow"},
      {st(fb_sub_offset(3, 4)), "Invalid negative FlatBuffer offset"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.text;
    EXPECT_EQ(c.result.error().message(), "Invalid Arrow IPC: " + c.text);
  }
  // A zero-length slice exactly at the end is accepted.
  EXPECT_EQ(slice_at(buf, 9, 0).value().size(), 0u);
  // fb_sub_offset subtracts a signed FlatBuffers offset: 10 - 4 = 6 and 10 - (-4) = 14. For 3 - 4
  // the result would be negative.
  EXPECT_EQ(fb_sub_offset(10, 4).value(), 6u);
  EXPECT_EQ(fb_sub_offset(10, -4).value(), 14u);
}

// An embedded file holding `footer` as its footer FlatBuffer.
Bytes8 ipc_file_with_footer(const Bytes8& footer) {
  // Layout: "ARROW1" and two zero bytes, the footer from 8, its int32 length, then the trailing
  // "ARROW1". A put at f.size() appends.
  Bytes8 f{'A', 'R', 'R', 'O', 'W', '1', 0, 0};
  f.insert(f.end(), footer.begin(), footer.end());
  put<std::int32_t>(f, f.size(), static_cast<std::int32_t>(footer.size()));
  for (char c : std::string("ARROW1")) f.push_back(static_cast<std::uint8_t>(c));
  return f;
}

TEST(ArrowIpcTest, FooterFramingAndTable) {
  // 18 bytes hold the 8 leading bytes, the 4-byte length at 8 and the 6-byte trailing magic at 12,
  // leaving no room for a footer. So 17 is too small and length 0 is refused.
  Bytes8 f18(18, 0);
  std::memcpy(f18.data() + 12, "ARROW1", 6);
  Bytes8 negative = f18;
  // -1 is read as a continuation marker, not as a length.
  put<std::int32_t>(negative, 8, -1);
  Bytes8 too_long = f18;
  // A 1-byte footer would need a 19-byte file, so length 1 is too long here.
  put<std::int32_t>(too_long, 8, 1);
  Bytes8 no_magic = f18;
  no_magic[17] = '2';
  struct Framing {
    Bytes8 file;
    std::string text;
  };
  const Framing framing[] = {
      {Bytes8(17, 0), "IPC stream too small"},
      {f18, "Invalid footer length: 0"},
      {negative, "Invalid continuation marker"},
      {too_long, "Invalid footer length: 1"},
      {no_magic, "Missing trailing ARROW1 magic"},
  };
  for (const auto& c : framing)
    EXPECT_EQ(test::error_text(footer_flatbuffer(c.file)), "Invalid Arrow IPC: " + c.text);

  // root at 4 -> table at 12 whose vtable (at 4) is `vtsize` bytes long.
  auto footer_with_vtable = [](std::uint16_t vtsize) {
    Bytes8 b;
    put<std::uint32_t>(b, 0, 12);
    put<std::uint16_t>(b, 4, vtsize);
    put<std::uint16_t>(b, 6, 4);
    put<std::int32_t>(b, 12, 8);  // vtable = 12 - 8 = 4
    put<std::uint32_t>(b, 16, 0);
    return b;
  };
  // A 10-byte vtable has slots only for fields 0 to 2. Field 3, the record batches, reads as
  // absent, and the footer lists no blocks.
  const Bytes8 ten = footer_with_vtable(10);
  const Bytes8 file10 = ipc_file_with_footer(ten);
  auto none = parse_footer_flatbuffer(ten, file10);
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_TRUE(none->blocks.empty());
  EXPECT_EQ(none->row_starts, std::vector<std::uint64_t>{0});
  // With no blocks both ends fall on 8, just after the leading magic, as with the pyarrow "empty"
  // file.
  EXPECT_EQ(none->first_batch_offset, 8u);
  EXPECT_EQ(none->batches_end, 8u);
  EXPECT_EQ(none->total_rows, 0u);

  Bytes8 bad_root = ten;
  // Root 20 puts the table at the very end of the 20-byte footer.
  put<std::uint32_t>(bad_root, 0, 20);
  Bytes8 neg_vtable = ten;
  // soffset 13 places the vtable at 12 - 13 = -1.
  put<std::int32_t>(neg_vtable, 12, 13);
  Bytes8 far_vtable = ten;
  // soffset -100 places the vtable at 112, past the footer.
  put<std::int32_t>(far_vtable, 12, -100);
  struct Table {
    Bytes8 footer;
    std::string text;
  };
  const Table tables[] = {
      {Bytes8(7, 0), "Footer too small"},
      {bad_root, "Invalid root offset"},
      {neg_vtable, "Invalid negative FlatBuffer offset"},
      {far_vtable, "Invalid vtable position"},
      {footer_with_vtable(8), "Vtable too small"},
  };
  for (const auto& c : tables)
    EXPECT_EQ(test::error_text(parse_footer_flatbuffer(c.footer, file10)), "Invalid Arrow IPC: " + c.text);
}

// A record-batch message by hand: continuation marker, metadata length, then the Message table
// (metadata version V5, a RecordBatch header at `header_entry`, body length 0) pointing at a
// RecordBatch table whose vtable is `rb_vtable`; with `compression`, the RecordBatch's field 3
// (at +16, when rb_vtable says so) is a BodyCompression table of these codec and method bytes.
// Every scalar sits where a FlatBuffers verifier wants it: aligned to its width.
Bytes8 message(std::uint16_t header_entry, std::vector<std::uint16_t> rb_vtable, std::int64_t length,
               std::optional<std::pair<std::uint8_t, std::uint8_t>> compression = std::nullopt) {
  Bytes8 m;
  put<std::uint32_t>(m, 0, 16);  // root: Message table at 16
  // Message vtable at 4: size 12, table size 24; version at +8, header_type at +10, header at
  // `header_entry`, bodyLength at +16.
  const std::uint16_t message_vtable[] = {12, 24, 8, 10, header_entry, 16};
  // Entries: vtable size 12, table size 24, then field offsets. With the table at 16, version
  // lands at 24, header type at 26, header at 16 + header_entry and bodyLength at 32. A
  // header_entry of 0 marks the header absent.
  for (std::size_t i = 0; i < 6; ++i) put<std::uint16_t>(m, 4 + 2 * i, message_vtable[i]);
  put<std::int32_t>(m, 16, 12);       // vtable = 16 - 12 = 4
  put<std::uint32_t>(m, 20, 36);      // header uoffset at 16 + 4 -> RecordBatch table at 56
  put<std::int16_t>(m, 24, 4);        // MetadataVersion V5
  put<std::uint8_t>(m, 26, 3);        // MessageHeader RecordBatch
  put<std::int64_t>(m, 32, 0);        // bodyLength
  // rb_vtable is {vtable size, table size, field offsets...}. {8, 16, 8} puts field 0, the length,
  // at 56 + 8 = 64, where `length` is written. A zero or missing entry leaves a field absent, so
  // it reads as 0.
  for (std::size_t i = 0; i < rb_vtable.size(); ++i) put<std::uint16_t>(m, 40 + 2 * i, rb_vtable[i]);
  put<std::int32_t>(m, 56, 16);       // RecordBatch vtable = 56 - 16 = 40
  put<std::int64_t>(m, 64, length);
  // Padding to 80 makes the framed message 88 bytes, a multiple of 8, which ParsedBatch::parse
  // requires of a block.
  m.resize(80, 0);
  if (compression) {
    put<std::uint32_t>(m, 72, 16);    // -> BodyCompression table at 88, its vtable at 80
    // Vtable size 8, table size 8, codec at +4 and method at +5; for the table at 88 that is bytes
    // 92 and 93.
    const std::uint16_t bc_vtable[] = {8, 8, 4, 5};
    for (std::size_t i = 0; i < 4; ++i) put<std::uint16_t>(m, 80 + 2 * i, bc_vtable[i]);
    put<std::int32_t>(m, 88, 8);
    put<std::uint8_t>(m, 92, compression->first);
    put<std::uint8_t>(m, 93, compression->second);
    m.resize(96, 0);
  }
  Bytes8 out;
  put<std::int32_t>(out, 0, -1);
  // Continuation marker -1, then a metadata length that counts only the FlatBuffer, not these 8
  // bytes.
  put<std::int32_t>(out, 4, static_cast<std::int32_t>(m.size()));
  out.insert(out.end(), m.begin(), m.end());
  return out;
}

// The block of a hand-made message at the start of its file, with no body.
BatchBlock block_of(const Bytes8& m, std::uint64_t rows) {
  // Fields in order: offset, body length, rows, metadata length. The metadata length includes the
  // prefix, so it is 88 for message(4, {8, 16, 8}, ...).
  return BatchBlock{0, 0, rows, static_cast<std::int32_t>(m.size())};
}

// The same message with the pre-continuation 4-byte prefix (the metadata length alone).
Bytes8 legacy(const Bytes8& m) { return Bytes8(m.begin() + 4, m.end()); }

TEST(ArrowIpcTest, HandMadeBatchHeaders) {
  struct Case {
    std::string name;
    Bytes8 file;
    std::int64_t offset;
    std::uint64_t rows;  // when no error
    std::string error;
  };
  // {6, 16, 0} has one field slot, set to 0, so the length is absent and reads as 0 rows. {8, 16,
  // 200} puts the length at 56 + 200, beyond the message.
  const Case cases[] = {
      {"length entry", message(4, {8, 16, 8}, 42), 0, 42, ""},
      {"no length entry", message(4, {6, 16, 0}, 42), 0, 0, ""},
      {"legacy prefix", legacy(message(4, {8, 16, 8}, 7)), 0, 7, ""},
      {"no header", message(0, {8, 16, 8}, 42), 0, 0, "No header in message"},
      {"negative length", message(4, {8, 16, 8}, -3), 0, 0, "Negative record batch length: -3"},
      {"length past end", message(4, {8, 16, 200}, 1), 0, 0, "i64 read out of bounds"},
      {"negative offset", message(4, {8, 16, 8}, 1), -8, 0, "Batch offset out of bounds"},
      {"offset past end", message(4, {8, 16, 8}, 1), 84, 0, "Batch offset out of bounds"},
      {"metadata past end", Bytes8{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 1}, 0, 0, "Metadata offset out of bounds"},
  };
  for (const auto& c : cases) {
    // Reads the row count of the header at file offset `offset`, with no block to check against;
    // both prefix forms are accepted.
    auto got = parse_batch_row_count(c.file, c.offset);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.rows) << c.name;
    } else {
      EXPECT_EQ(test::error_text(got), "Invalid Arrow IPC: " + c.error) << c.name;
    }
  }
}

// A footer cut short inside its block list keeps the blocks that fit whole and drops the rest,
// the cut one included, without an error: the dropped batches are then simply not listed.
TEST(ArrowIpcTest, FooterCutInsideItsBlocksKeepsTheWholeOnes) {
  // root -> table at 16 (its vtable at 4, 12 bytes long) -> block vector at 24: count 2, then
  // two blocks of 24 bytes (offset, metadata length, padding, body length).
  Bytes8 footer;
  put<std::uint32_t>(footer, 0, 16);
  put<std::uint16_t>(footer, 4, 12);
  // Table size 8; the zero entries at 8, 10 and 12 leave fields 0 to 2 absent.
  put<std::uint16_t>(footer, 6, 8);
  put<std::uint16_t>(footer, 14, 4);   // field 3 (record batches): its uoffset at table + 4
  put<std::int32_t>(footer, 16, 12);   // vtable = 16 - 12 = 4
  put<std::uint32_t>(footer, 20, 4);   // -> 24
  put<std::uint32_t>(footer, 24, 2);
  const Bytes8 batch = message(4, {8, 16, 8}, 5);
  for (std::size_t b = 0; b < 2; ++b) {
    put<std::int64_t>(footer, 28 + 24 * b, 8);  // both blocks name the one batch after the magic
    put<std::int32_t>(footer, 36 + 24 * b, static_cast<std::int32_t>(batch.size()));
    // Each block is 24 bytes: offset at +0, metadata length at +8, padding at +12 and body length
    // at +16. So block b starts at 28 + 24b.
    put<std::int64_t>(footer, 44 + 24 * b, 0);
  }
  ASSERT_EQ(footer.size(), 76u);
  Bytes8 file{'A', 'R', 'R', 'O', 'W', '1', 0, 0};
  file.insert(file.end(), batch.begin(), batch.end());

  struct Case {
    std::size_t cut;  // bytes dropped from the end of the footer
    std::size_t blocks;
  };
  // Block 0 spans bytes 28 to 51 and block 1 spans 52 to 75. A cut of 1 to 24 bytes breaks only
  // block 1, while 25 or more reaches into block 0.
  for (const Case c : {Case{0, 2}, Case{1, 1}, Case{4, 1}, Case{5, 1}, Case{24, 1}, Case{25, 0}, Case{28, 0}}) {
    const Bytes8 cut(footer.begin(), footer.end() - static_cast<std::ptrdiff_t>(c.cut));
    auto got = parse_footer_flatbuffer(cut, file);
    ASSERT_TRUE(got.has_value()) << "cut " << c.cut << ": " << got.error().message();
    EXPECT_EQ(got->blocks.size(), c.blocks) << "cut " << c.cut;
    // Both blocks name the same 5-row batch, so the total is 5 per kept block.
    EXPECT_EQ(got->total_rows, 5 * c.blocks) << "cut " << c.cut;
  }
}

// A message is framed as Arrow's file reader frames it; each case breaks one rule of a message
// that parses.
TEST(ArrowIpcTest, ParsedBatchFraming) {
  const Bytes8 good = message(4, {8, 16, 8}, 5);
  const BatchBlock block = block_of(good, 5);
  // The base that every case below edits, in either the message or its block.
  ASSERT_TRUE(ParsedBatch::parse(good, block).has_value());
  // The legacy prefix (the metadata length alone) frames the same metadata, 4 bytes shorter.
  Bytes8 legacy_form(good.begin() + 4, good.end());
  legacy_form.resize(legacy_form.size() + 4, 0);  // the block stays a multiple of 8
  // The length becomes 88 - 8 + 4 = 84: the 80-byte FlatBuffer plus 4 bytes of padding. Prefix and
  // metadata then fill the block's 88 bytes.
  put<std::int32_t>(legacy_form, 0, static_cast<std::int32_t>(good.size() - 8 + 4));
  auto legacy_parsed = ParsedBatch::parse(legacy_form, block_of(legacy_form, 5));
  EXPECT_TRUE(legacy_parsed.has_value()) << legacy_parsed.error().message();

  // A copy of `good` with one scalar, of the value's own type, overwritten at byte `at`.
  const auto edit = [&](std::size_t at, auto value) {
    Bytes8 f = good;
    put<decltype(value)>(f, at, value);
    return f;
  };
  const std::size_t meta = 8;  // the Message FlatBuffer's start in the file
  struct Case {
    std::string name;
    Bytes8 file;
    BatchBlock block;
    std::string error;
  };
  // 88: the 8-byte prefix plus the 80-byte Message FlatBuffer.
  const std::int32_t m = block.metadata_length;
  Bytes8 padded = good;
  padded.resize(good.size() + 8, 0);
  // The prefix's length plus its 8 bytes, 80 + 8 = 88, is held against the block's 96 or 80. meta
  // + 14 is bodyLength's vtable entry; 12 moves that int64 to the unaligned 28. meta + 44 is the
  // RecordBatch length entry; 4 gives 60. Root 18 is not 4-aligned. Clearing meta + 12 drops the
  // header while its type byte still says 3.
  const Case cases[] = {
      {"past end", good, {8, 0, 5, m}, "Batch range out of bounds"},
      {"negative offset", good, {-8, 0, 5, m}, "Batch range out of bounds"},
      {"negative body", good, {0, -8, 5, m}, "Batch range out of bounds"},
      {"body past end", good, {0, 8, 5, m}, "Batch range out of bounds"},
      {"offset not a multiple of 8", padded, {4, 0, 5, m}, "Unaligned block: offset 4, metadata length 88, body length 0"},
      {"metadata length not a multiple of 8", good, {0, 0, 5, m - 4}, "Unaligned block: offset 0, metadata length 84, body length 0"},
      {"prefix shorter than the block", padded, {0, 0, 5, m + 8}, "Message prefix declares 88 bytes of metadata, its block 96"},
      {"block shorter than the prefix", good, {0, 0, 5, m - 8}, "Message prefix declares 88 bytes of metadata, its block 80"},
      {"empty message", edit(4, std::int32_t{0}), block, "Empty message in place of a record batch"},
      {"negative metadata length", edit(4, std::int32_t{-8}), block, "Negative metadata length -8"},
      {"continuation marker -2", edit(0, std::int32_t{-2}), block, "Invalid continuation marker -2"},
      {"root past the metadata", edit(meta, std::uint32_t{200}), block, "Invalid message FlatBuffer"},
      {"misaligned table", edit(meta, std::uint32_t{18}), block, "Invalid message FlatBuffer"},
      {"odd vtable size", edit(meta + 4, std::uint16_t{11}), block, "Invalid message FlatBuffer"},
      {"vtable past the metadata", edit(meta + 16, std::int32_t{-100}), block, "Invalid message FlatBuffer"},
      {"misaligned body length", edit(meta + 14, std::uint16_t{12}), block, "Invalid message FlatBuffer"},
      {"header offset zero", edit(meta + 20, std::uint32_t{0}), block, "Invalid message FlatBuffer"},
      {"misaligned RecordBatch length", edit(meta + 44, std::uint16_t{4}), block, "Invalid message FlatBuffer"},
      {"version V3", edit(meta + 24, std::int16_t{2}), block, "Unsupported metadata version 2"},
      {"version after V5", edit(meta + 24, std::int16_t{5}), block, "Unsupported metadata version 5"},
      {"no version (V1)", edit(meta + 8, std::uint16_t{0}), block, "Unsupported metadata version 0"},
      {"dictionary batch", edit(meta + 26, std::uint8_t{2}), block, "Message is not a record batch (header type 2)"},
      {"no header", edit(meta + 12, std::uint16_t{0}), block, "Message is not a record batch (header type 3)"},
      {"body length other than the block's", edit(meta + 32, std::int64_t{8}), block,
       "Message body length 8 differs from its block's 0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(test::error_text(ParsedBatch::parse(c.file, c.block)), "Invalid Arrow IPC: " + c.error) << c.name;
}

TEST(ArrowIpcTest, BodyCompressionOfAHandMadeBatch) {
  struct Case {
    std::uint8_t codec, method;
    std::optional<BodyCodec> want;
    std::string error;
  };
  const Case cases[] = {
      {0, 0, BodyCodec::Lz4Frame, ""},
      {1, 0, BodyCodec::Zstd, ""},
      {2, 0, std::nullopt, "Unsupported body compression codec 2"},
      {1, 1, std::nullopt, "Unsupported body compression method 1"},
  };
  for (const auto& c : cases) {
    // {12, 24, 8, 0, 0, 16} puts the length at +8, leaves fields 1 and 2 absent, and places field
    // 3, the compression table, at +16, which is byte 72.
    const Bytes8 f = message(4, {12, 24, 8, 0, 0, 16}, 5, std::pair{c.codec, c.method});
    const BatchBlock block = block_of(f, 5);
    auto got = ParsedBatch::parse(f, block);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      // Codec byte 0 maps to Lz4Frame and 1 to Zstd. Only method 0 is accepted.
      EXPECT_EQ(got->compression, c.want);
      // The hand-made batch has no node or buffer vectors, so both lists are empty.
      EXPECT_TRUE(got->buffers.empty() && got->nodes.empty());
    } else {
      EXPECT_EQ(test::error_text(got), "Invalid Arrow IPC: " + c.error);
    }
  }
  // Without the table the body is stored as it is.
  const Bytes8 uncompressed = message(4, {8, 16, 8}, 5);
  auto plain = ParsedBatch::parse(uncompressed, block_of(uncompressed, 5));
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  // Without field 3 no codec is set.
  EXPECT_EQ(plain->compression, std::nullopt);
}

Bytes8 compress(arrow::Compression::type type, const Bytes8& raw) {
  // Allocates Arrow's worst-case bound for this input, compresses, then trims to the bytes
  // actually written.
  auto codec = arrow::util::Codec::Create(type);
  EXPECT_TRUE(codec.ok());
  Bytes8 out(static_cast<std::size_t>((*codec)->MaxCompressedLen(static_cast<std::int64_t>(raw.size()), raw.data())));
  auto n = (*codec)->Compress(static_cast<std::int64_t>(raw.size()), raw.data(),
                              static_cast<std::int64_t>(out.size()), out.data());
  EXPECT_TRUE(n.ok());
  out.resize(static_cast<std::size_t>(*n));
  return out;
}

// A compressed body's buffer: the declared length, then the payload.
Bytes8 framed(std::int64_t declared, const Bytes8& payload) {
  Bytes8 out;
  // The int64 length comes first, little-endian. -1 marks a payload stored uncompressed, as the
  // "stored as is" case shows.
  put<std::int64_t>(out, 0, declared);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST(ArrowIpcTest, BufferValuesOfCompressedBodies) {
  Bytes8 data(1000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 % 251);
  const Bytes8 zeros(100000, 0);  // compresses far beyond kMaxBufferExpansion
  const Bytes8 zstd = compress(arrow::Compression::ZSTD, data);
  const Bytes8 lz4 = compress(arrow::Compression::LZ4_FRAME, data);
  const Bytes8 zstd_zeros = compress(arrow::Compression::ZSTD, zeros);
  const Bytes8 lz4_zeros = compress(arrow::Compression::LZ4_FRAME, zeros);
  // The zstd frame of zeros must expand past kMaxBufferExpansion, or the two ratio cases would not
  // reach the cap.
  ASSERT_GT(zeros.size(), kMaxBufferExpansion * zstd_zeros.size());
  const Bytes8 junk(64, 0x5A);
  constexpr auto Z = BodyCodec::Zstd;
  constexpr auto L = BodyCodec::Lz4Frame;

  struct Case {
    std::string name;
    std::optional<BodyCodec> codec;
    Bytes8 stored;
    std::uint64_t need;
    const Bytes8* want;   // the values, when they are read
    bool in_place;        // returned from the body itself, not from the storage
    std::string error;    // otherwise: the start of the message after "Invalid Arrow IPC: "
  };
  const Bytes8 empty;
  // The cap yields to `need`: the same 100000-byte frame is decompressed when 100000 bytes are
  // needed and refused when only 64 are. For zstd, a declared length is compared with what the
  // frame allows: 1000 for the data frame, 0 for junk. When lz4 reads a zstd frame it also allows
  // 0.
  const Case cases[] = {
      {"uncompressed body", std::nullopt, data, 0, &data, true, ""},
      {"zstd", Z, framed(1000, zstd), 1000, &data, false, ""},
      {"lz4 frame", L, framed(1000, lz4), 1000, &data, false, ""},
      {"stored as is", Z, framed(-1, data), 1000, &data, true, ""},
      {"empty buffer", Z, {}, 0, &empty, true, ""},
      {"declared 0", L, framed(0, lz4), 0, &empty, true, ""},
      {"a ratio the rows need", Z, framed(100000, zstd_zeros), 100000, &zeros, false, ""},
      {"a ratio the rows need (lz4)", L, framed(100000, lz4_zeros), 100000, &zeros, false, ""},
      {"a ratio no row needs", Z, framed(100000, zstd_zeros), 64, nullptr, false,
       "Compressed buffer 0 declares 100000 bytes, more than the "},
      {"more than the frame holds", Z, framed(1001, zstd), 4096, nullptr, false,
       "Compressed buffer 0 declares 1001 bytes, more than the 1000 its "},
      {"a terabyte over a kilobyte", Z, framed(std::int64_t{1} << 40, zstd), std::uint64_t{1} << 40, nullptr,
       false, "Compressed buffer 0 declares 1099511627776 bytes, more than the 1000 its "},
      {"less than the frame holds", Z, framed(999, zstd), 1000, nullptr, false,
       "Compressed buffer 0 does not decompress: "},
      {"less than the lz4 frame holds", L, framed(999, lz4), 1000, nullptr, false, "Compressed buffer 0 "},
      {"more than the lz4 frame holds", L, framed(1001, lz4), 1001, nullptr, false, "Compressed buffer 0 "},
      {"not a frame", Z, framed(10, junk), 10, nullptr, false,
       "Compressed buffer 0 declares 10 bytes, more than the 0 its 64 compressed bytes allow"},
      {"the other codec's frame", L, framed(1000, zstd), 1000, nullptr, false,
       "Compressed buffer 0 declares 1000 bytes, more than the 0 its "},
      {"negative length", Z, framed(-2, zstd), 1000, nullptr, false, "Compressed buffer 0 declares -2 bytes"},
      {"no room for the length", L, Bytes8(5, 1), 0, nullptr, false,
       "Compressed buffer 0 has 5 bytes, too few for its length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedBatch batch;
    // A batch with one buffer spanning all the stored bytes, and a body length to match.
    batch.body_length = c.stored.size();
    batch.buffers = {{0, static_cast<std::int64_t>(c.stored.size())}};
    batch.compression = c.codec;
    const Bytes body(c.stored);
    ByteBuffer storage;
    // Buffer 0 with `need` bytes wanted; decompressed output goes to storage.
    auto got = batch.buffer_values(body, 0, c.need, storage);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_TRUE(std::equal(got->begin(), got->end(), c.want->begin(), c.want->end()));
      if (!got->empty()) {
        // in_place means the returned pointer lies inside body; a decompressed result lies in
        // storage instead.
        EXPECT_EQ(got->data() >= body.data() && got->data() < body.data() + body.size(), c.in_place);
      }
    } else {
      const std::string text = test::error_text(got);
      // rfind(prefix, 0) == 0 tests for a prefix, so the tail of each message, such as a codec's
      // own error text, is not pinned.
      EXPECT_EQ(text.rfind("Invalid Arrow IPC: " + c.error, 0), 0u) << text;
    }
    // Index 1 is past the single buffer, whatever the codec.
    EXPECT_EQ(test::error_text(batch.buffer_values(body, 1, 0, storage)),
              "Invalid Arrow IPC: Buffer 1 missing (batch has 1)");
  }
}

}  // namespace
}  // namespace orvalune::pod5
