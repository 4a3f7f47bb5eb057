// The Arrow IPC fast path against files written by pyarrow (row counts and buffer positions are
// checked against what pyarrow wrote), claimed row counts, and hand-made damaged structures.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "orvalune/pod5/arrow_ipc.hpp"
#include "pod5file_support.hpp"

namespace orvalune::pod5 {
namespace {

using test::Bytes8;
using test::put;

// pyarrow writes one int64 column "v" whose value at global row g is 1000 + g, in batches of the
// listed sizes (0-row batches included); the sizes are also written to <name>.rows.
class PyarrowFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    const std::string script = "import os\nos.chdir(" + test::shell_quote(dir_->path().string()) + ")\n" + R"PY(
import pyarrow as pa
def write(name, sizes, legacy=False):
    schema = pa.schema([("v", pa.int64())])
    opts = pa.ipc.IpcWriteOptions(use_legacy_format=legacy)
    start = 0
    with pa.ipc.new_file(name + ".arrow", schema, options=opts) as w:
        for n in sizes:
            w.write_batch(pa.record_batch([pa.array(range(1000 + start, 1000 + start + n), pa.int64())], schema=schema))
            start += n
    # The oracle: pyarrow reading its own file back.
    r = pa.ipc.open_file(name + ".arrow")
    with open(name + ".rows", "w") as f:
        f.write(" ".join(str(r.get_batch(i).num_rows) for i in range(r.num_record_batches)))
write("t442", [4, 4, 2])
write("legacy", [4, 4, 2], legacy=True)
write("empty", [])
write("b15", [i % 5 for i in range(15)])
write("b16", [i % 5 for i in range(16)])
write("b40", [(i * 7) % 11 for i in range(40)])
)PY";
    ASSERT_TRUE(test::run_python(script, dir_->path()));
  }
  static void TearDownTestSuite() { delete dir_; }

  static Bytes8 file(const std::string& name) { return test::read_bytes(*dir_ / (name + ".arrow")); }
  static std::vector<std::uint64_t> rows(const std::string& name) {
    std::ifstream in(*dir_ / (name + ".rows"));
    std::vector<std::uint64_t> out;
    for (std::uint64_t r; in >> r;) out.push_back(r);
    return out;
  }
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

std::vector<std::uint64_t> block_rows(const ArrowIpcFooter& footer) {
  std::vector<std::uint64_t> out;
  for (const auto& b : footer.blocks) out.push_back(b.rows);
  return out;
}

TEST_F(PyarrowFiles, RowCountsMatchPyarrow) {
  for (const std::string name : {"t442", "legacy", "empty", "b15", "b16", "b40"}) {
    const Bytes8 f = file(name);
    auto footer = parse(f);
    ASSERT_TRUE(footer.has_value()) << name << ": " << footer.error().message();
    const auto want = rows(name);
    EXPECT_EQ(block_rows(*footer), want) << name;
    std::uint64_t total = 0;
    std::vector<std::uint64_t> starts{0};
    for (auto r : want) starts.push_back(total += r);
    EXPECT_EQ(footer->row_starts, starts) << name;
    EXPECT_EQ(footer->total_rows, total) << name;
    if (want.empty()) {
      EXPECT_EQ(footer->first_batch_offset, 8u);
      EXPECT_EQ(footer->batches_end, 8u);
    } else {
      const auto& last = footer->blocks.back();
      EXPECT_EQ(footer->first_batch_offset, static_cast<std::uint64_t>(footer->blocks[0].offset));
      EXPECT_EQ(footer->batches_end, static_cast<std::uint64_t>(last.offset + last.metadata_length + last.body_length));
      EXPECT_LE(footer->batches_end, f.size());
    }
  }
}

TEST_F(PyarrowFiles, ParsedBatchesLocateTheValues) {
  for (const std::string name : {"t442", "legacy", "b40"}) {
    const Bytes8 f = file(name);
    auto footer = parse(f);
    ASSERT_TRUE(footer.has_value()) << footer.error().message();
    for (std::size_t b = 0; b < footer->blocks.size(); ++b) {
      auto batch = ParsedBatch::parse(f, footer->blocks[b]);
      ASSERT_TRUE(batch.has_value()) << name << " " << b << ": " << batch.error().message();
      ASSERT_EQ(batch->buffers.size(), 2u);  // validity, values
      auto body = batch->body(f);
      ASSERT_TRUE(body.has_value());
      auto values = batch->buffer(*body, 1);
      ASSERT_TRUE(values.has_value()) << values.error().message();
      const std::uint64_t n = footer->blocks[b].rows;
      ASSERT_GE(values->size(), 8 * n);
      for (std::uint64_t i = 0; i < n; ++i) {
        std::int64_t v;
        std::memcpy(&v, values->data() + 8 * i, 8);
        ASSERT_EQ(v, static_cast<std::int64_t>(1000 + footer->row_starts[b] + i)) << name << " " << b;
      }
      EXPECT_EQ(test::error_text(batch->buffer(*body, 2)), "Invalid Arrow IPC: Buffer 2 missing (batch has 2)");
    }
  }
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
    std::optional<std::span<const std::uint64_t>> list;
    if (c.list) list = std::span<const std::uint64_t>(*c.list);
    auto got = parse(*c.file, list, c.total);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(block_rows(*got), c.rows) << c.name;
      std::uint64_t total = 0;
      for (auto r : c.rows) total += r;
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
  put<std::uint32_t>(f, static_cast<std::size_t>(block.offset) + 8, 0xFFFFFFF0u);
  EXPECT_EQ(test::error_text(parse(f)), "Invalid Arrow IPC: Invalid message root offset");
  std::vector<std::pair<std::size_t, std::int64_t>> few;
  for (std::size_t i = 0; i < 10; ++i) few.emplace_back(i, footer->blocks[i].offset);
  auto counts = read_row_counts(f, few);
  ASSERT_TRUE(counts.has_value());
  for (std::size_t i = 0; i < 10; ++i)
    EXPECT_EQ((*counts)[i], (std::pair<std::size_t, std::uint64_t>{i, footer->blocks[i].rows}));
}

TEST(ArrowIpcTest, CheckedReaders) {
  const Bytes8 buf{1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(read_u16_le(buf, 7).value(), 0x0908);
  EXPECT_EQ(read_u32_le(buf, 5).value(), 0x09080706u);
  EXPECT_EQ(read_i64_le(buf, 1).value(), 0x0908070605040302);
  struct Case {
    Status result;
    std::string text;
  };
  auto st = [](auto r) -> Status {
    if (!r) return std::unexpected(r.error());
    return {};
  };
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
  EXPECT_EQ(slice_at(buf, 9, 0).value().size(), 0u);
  EXPECT_EQ(fb_sub_offset(10, 4).value(), 6u);
  EXPECT_EQ(fb_sub_offset(10, -4).value(), 14u);
}

// An embedded file holding `footer` as its footer FlatBuffer.
Bytes8 ipc_file_with_footer(const Bytes8& footer) {
  Bytes8 f{'A', 'R', 'R', 'O', 'W', '1', 0, 0};
  f.insert(f.end(), footer.begin(), footer.end());
  put<std::int32_t>(f, f.size(), static_cast<std::int32_t>(footer.size()));
  for (char c : std::string("ARROW1")) f.push_back(static_cast<std::uint8_t>(c));
  return f;
}

TEST(ArrowIpcTest, FooterFramingAndTable) {
  Bytes8 f18(18, 0);
  std::memcpy(f18.data() + 12, "ARROW1", 6);
  Bytes8 negative = f18;
  put<std::int32_t>(negative, 8, -1);
  Bytes8 too_long = f18;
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
  const Bytes8 ten = footer_with_vtable(10);
  const Bytes8 file10 = ipc_file_with_footer(ten);
  auto none = parse_footer_flatbuffer(ten, file10);
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_TRUE(none->blocks.empty());
  EXPECT_EQ(none->row_starts, std::vector<std::uint64_t>{0});
  EXPECT_EQ(none->first_batch_offset, 8u);
  EXPECT_EQ(none->batches_end, 8u);
  EXPECT_EQ(none->total_rows, 0u);

  Bytes8 bad_root = ten;
  put<std::uint32_t>(bad_root, 0, 20);
  Bytes8 neg_vtable = ten;
  put<std::int32_t>(neg_vtable, 12, 13);
  Bytes8 far_vtable = ten;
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
// (vtable with `header_entry`) pointing at a RecordBatch table whose vtable is `rb_vtable`.
Bytes8 message(std::uint16_t header_entry, std::vector<std::uint16_t> rb_vtable, std::int64_t length) {
  Bytes8 m;
  put<std::uint32_t>(m, 0, 16);  // root: Message table at 16
  // Message vtable at 4: size 10, table size, fields 0..2 (version, header_type, header)
  put<std::uint16_t>(m, 4, 10);
  put<std::uint16_t>(m, 6, 8);
  put<std::uint16_t>(m, 8, 0);
  put<std::uint16_t>(m, 10, 0);
  put<std::uint16_t>(m, 12, header_entry);
  put<std::int32_t>(m, 16, 12);  // vtable = 16 - 12 = 4
  put<std::uint32_t>(m, 20, 20);  // header uoffset at 16 + 4 -> RecordBatch table at 40
  const std::size_t vt = 28;
  for (std::size_t i = 0; i < rb_vtable.size(); ++i) put<std::uint16_t>(m, vt + 2 * i, rb_vtable[i]);
  put<std::int32_t>(m, 40, 12);  // RecordBatch vtable = 40 - 12 = 28
  put<std::int64_t>(m, 48, length);
  m.resize(64, 0);
  Bytes8 out;
  put<std::int32_t>(out, 0, -1);
  put<std::int32_t>(out, 4, static_cast<std::int32_t>(m.size()));
  out.insert(out.end(), m.begin(), m.end());
  return out;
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
  const Case cases[] = {
      {"length entry", message(4, {8, 16, 8}, 42), 0, 42, ""},
      {"no length entry", message(4, {6, 16, 0}, 42), 0, 0, ""},
      {"legacy prefix", legacy(message(4, {8, 16, 8}, 7)), 0, 7, ""},
      {"no header", message(0, {8, 16, 8}, 42), 0, 0, "No header in message"},
      {"negative length", message(4, {8, 16, 8}, -3), 0, 0, "Negative record batch length: -3"},
      {"length past end", message(4, {8, 16, 200}, 1), 0, 0, "i64 read out of bounds"},
      {"negative offset", message(4, {8, 16, 8}, 1), -8, 0, "Batch offset out of bounds"},
      {"offset past end", message(4, {8, 16, 8}, 1), 70, 0, "Batch offset out of bounds"},
      {"metadata past end", Bytes8{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 1}, 0, 0, "Metadata offset out of bounds"},
  };
  for (const auto& c : cases) {
    auto got = parse_batch_row_count(c.file, c.offset);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.rows) << c.name;
    } else {
      EXPECT_EQ(test::error_text(got), "Invalid Arrow IPC: " + c.error) << c.name;
    }
  }
}

TEST(ArrowIpcTest, ParsedBatchFramingErrors) {
  Bytes8 f(64, 0);
  put<std::int32_t>(f, 0, -1);
  put<std::int32_t>(f, 4, -4);  // continuation marker, then a metadata length of -4
  Bytes8 small_meta(64, 0);
  put<std::int32_t>(small_meta, 0, -1);
  put<std::int32_t>(small_meta, 4, 2);
  Bytes8 long_meta(64, 0);
  put<std::int32_t>(long_meta, 0, 60);  // legacy prefix, metadata longer than the batch
  Bytes8 very_negative(64, 0);
  put<std::int32_t>(very_negative, 0, -1);
  put<std::int32_t>(very_negative, 4, -20);
  struct Case {
    std::string name;
    const Bytes8* file;
    BatchBlock block;
    std::string error;
  };
  const Case cases[] = {
      {"past end", &f, {8, 60, 0, 0}, "Batch range out of bounds"},
      {"negative offset", &f, {-1, 8, 0, 0}, "Batch range out of bounds"},
      {"overflowing span", &f, {0, INT64_MAX, 0, 1}, "Batch range out of bounds"},
      {"tiny", &f, {0, 3, 0, 0}, "i32 read out of bounds"},
      {"marker without length", &f, {0, 6, 0, 0}, "i32 read out of bounds"},
      {"metadata length -4", &f, {0, 64, 0, 0}, "Metadata length overflow"},
      {"metadata length -20", &very_negative, {0, 64, 0, 0}, "Batch body out of bounds"},
      {"metadata past batch", &long_meta, {0, 32, 0, 0}, "Batch body out of bounds"},
      {"metadata of 2 bytes", &small_meta, {0, 64, 0, 0}, "Metadata too small"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(test::error_text(ParsedBatch::parse(*c.file, c.block)), "Invalid Arrow IPC: " + c.error) << c.name;
}

}  // namespace
}  // namespace orvalune::pod5
