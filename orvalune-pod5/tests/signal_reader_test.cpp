// Reader and signal extraction end to end, on POD5 files written by the Python test-file writer:
// every layout of the writer's fixtures, long full-range random reads split over many chunks and
// batches, the request-level errors, and damaged files.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <arrow/ipc/reader.h>
#include <arrow/record_batch.h>

#include "../src/direct_reads.hpp"
#include "orvalune/parallel.hpp"
#include "orvalune/pod5/reader/dataset.hpp"
#include "orvalune/pod5/reader/file_reader.hpp"
#include "orvalune/pod5/reader/reads_lookup.hpp"
#include "orvalune/pod5/reader/signal_extractor.hpp"
#include "pod5file_support.hpp"
#include "suite_setup.hpp"

namespace orvalune::pod5 {
namespace {

using test::ExpectedRead;

std::vector<SignalRequest> requests_for(const std::vector<ExpectedRead>& reads) {
  std::vector<SignalRequest> out;
  for (std::size_t i = 0; i < reads.size(); ++i) out.emplace_back(1000 + 7 * i, reads[i].rows);
  return out;
}

// Opens `path`, decodes every read and compares keys and samples with the writer's record.
void expect_round_trip(const test::fs::path& path, const std::vector<ExpectedRead>& reads) {
  auto reader = Reader::open(path);
  ASSERT_TRUE(reader.has_value()) << path << ": " << reader.error().message();
  const auto requests = requests_for(reads);
  auto got = (*reader)->get_signal_bulk_prefix(requests);
  ASSERT_TRUE(got.has_value()) << path << ": " << got.error().message();
  ASSERT_EQ(got->size(), reads.size());
  for (std::size_t i = 0; i < reads.size(); ++i) {
    EXPECT_EQ((*got)[i].first, requests[i].first);
    ASSERT_EQ((*got)[i].second, reads[i].samples) << path << " read " << i;
  }
  // The same reads through a sink, which sees each key once, with its read's samples, on
  // whichever worker decoded it (in a buffer that worker reuses).
  std::mutex mutex;
  std::map<std::uint64_t, std::vector<std::int16_t>> seen;
  auto st = (*reader)->for_each_signal(requests, {}, [&](std::uint64_t key, std::span<const std::int16_t> s) {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(seen.emplace(key, std::vector<std::int16_t>(s.begin(), s.end())).second) << key;
  });
  ASSERT_TRUE(st.has_value()) << path << ": " << st.error().message();
  ASSERT_EQ(seen.size(), reads.size());
  for (std::size_t i = 0; i < reads.size(); ++i)
    EXPECT_EQ(seen[requests[i].first], reads[i].samples) << path << " read " << i;
}

class Fixtures : public ::testing::Test {
 protected:
  // Every named fixture of the writer, written by one Python process.
  static void SetUpTestSuite() { setup_.run(write_fixtures); }
  void SetUp() override { setup_.check(); }
  static inline suite::Setup setup_;
  static void write_fixtures() {
    dir_ = new test::TempDir();
    const std::string script = "import os, sys\nos.chdir(" + test::shell_quote(dir_->path().string()) +
                               ")\nsys.path.insert(0, " +
                               test::shell_quote(std::string(NERIT_SOURCE_DIR) + "/tests") + ")\n" + R"PY(
import pod5_writer as w
for name in w.FIXTURES:
    w.write_fixture(name, name + ".pod5")
)PY";
    suite::require(test::run_python(script, dir_->path()), "the fixture writer failed");
  }
  static void TearDownTestSuite() { delete dir_; }
  static test::fs::path fixture(const std::string& name) {
    const auto path = *dir_ / (name + ".pod5");
    EXPECT_TRUE(test::fs::exists(path)) << path;
    return path;
  }
  static test::TempDir* dir_;
};
test::TempDir* Fixtures::dir_ = nullptr;

TEST_F(Fixtures, EveryWriterLayoutRoundTrips) {
  // VBZ and raw signal, several batches, reads over several rows stored out of table order, older
  // versions, the legacy IPC prefix, frames without a declared size, more than 16 signal batches
  // (the parallel header walk), extension metadata or none, other table orders, run-info variants,
  // and tables as other writers lay them out: slices that keep whole buffers or whose offsets
  // start past 0, LZ4 and zstd bodies, and arro3's layout.
  const std::map<std::string, std::size_t> run_infos = {
      {"basic", 1},        {"raw", 1},           {"multi_batch", 1},         {"scattered", 1},
      {"raw_scattered", 1}, {"v3", 1},           {"legacy_ipc", 1},          {"no_content_size", 1},
      {"many_signal_batches", 1}, {"run_infos", 3}, {"no_extension", 1},   {"reads_first", 1},
      {"no_run_info", 0},  {"small_slices", 1},  {"zstd", 1},                {"raw_lz4", 1},
      {"arro3", 1},        {"raw_arro3_zstd", 1}, {"offset_slices", 1},      {"raw_offset_slices", 1}};
  for (const auto& [name, run_info_count] : run_infos) {
    SCOPED_TRACE(name);
    const auto path = fixture(name);
    const auto reads = test::read_expected(path);
    ASSERT_FALSE(reads.empty());
    expect_round_trip(path, reads);

    auto reader = Reader::open(path);
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ((*reader)->run_info().size(), run_info_count);
    const auto footer = (*reader)->signal_ipc_footer();
    ASSERT_NE(footer, nullptr);
    std::uint64_t rows = 0;
    for (const auto& r : reads) rows += r.rows.size();
    EXPECT_EQ(footer->total_rows, rows);
    EXPECT_EQ(footer, (*reader)->signal_ipc_footer());  // computed once, kept
  }
  auto several = Reader::open(fixture("run_infos"));
  ASSERT_TRUE(several.has_value());
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ((*several)->run_info()[i].acquisition_id, "acq-" + std::to_string(i));
}

TEST_F(Fixtures, OpenRunBytesFollowFilesOpenedByPath) {
  // What decides on direct reads for a run bigger than memory: every Reader of a path counts its
  // file while it is open, and an image in memory counts nothing.
  const auto path = fixture("multi_batch");
  const std::uint64_t size = test::fs::file_size(path);
  const std::uint64_t before = open_run_bytes();
  auto first = Reader::open(path);
  auto second = Reader::open(path);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(open_run_bytes(), before + 2 * size);
  const auto bytes = test::read_bytes(path);
  auto image = Reader::open_bytes(bytes);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(open_run_bytes(), before + 2 * size);
  first->reset();
  EXPECT_EQ(open_run_bytes(), before + size);
  second->reset();
  EXPECT_EQ(open_run_bytes(), before);
}

TEST_F(Fixtures, FileImagesInMemoryReadLikeTheFile) {
  // The same checks and the same reads as from the path, from a private copy: the caller's
  // buffer may go away at once. No path means no sidecar and a generic description.
  for (const std::string name : {"multi_batch", "raw_scattered", "run_infos"}) {
    SCOPED_TRACE(name);
    const auto path = fixture(name);
    const auto reads = test::read_expected(path);
    auto from_file = Reader::open(path);
    ASSERT_TRUE(from_file.has_value());
    auto image = std::make_unique<std::vector<std::uint8_t>>(test::read_bytes(path));
    auto opened = Reader::open_bytes(*image);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    image.reset();
    const Reader& reader = **opened;
    EXPECT_EQ(reader.footer(), (*from_file)->footer());
    EXPECT_EQ(reader.run_info(), (*from_file)->run_info());
    EXPECT_FALSE(reader.path().has_value());
    EXPECT_FALSE(reader.p5s_path().has_value());
    EXPECT_EQ(reader.file_description(), "<unknown POD5>");
    auto count = reader.read_count();
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(*count, reads.size());
    auto got = reader.get_signal_bulk_prefix(requests_for(reads));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    for (std::size_t i = 0; i < reads.size(); ++i) EXPECT_EQ((*got)[i].second, reads[i].samples);
  }
  // Damaged images fail as the files do.
  const auto bytes = test::read_bytes(fixture("basic"));
  for (std::size_t keep : {std::size_t{0}, std::size_t{8}, bytes.size() - 1}) {
    auto cut = Reader::open_bytes(std::span(bytes).first(keep));
    ASSERT_FALSE(cut.has_value()) << keep;
  }
}

TEST_F(Fixtures, ConcurrentFirstUsesShareOneFooterAndDecode) {
  // Many pool tasks hit a fresh Reader at once: the signal footer (whose header walk itself runs
  // on the pool, this table having enough batches) is built once and every task decodes.
  const auto path = fixture("many_signal_batches");
  const auto reads = test::read_expected(path);
  {
    auto probe = Reader::open(path);
    ASSERT_TRUE(probe.has_value());
    ASSERT_GE((*probe)->signal_ipc_footer()->blocks.size(), kParallelRowCountThreshold);
  }
  auto reader = Reader::open(path);
  ASSERT_TRUE(reader.has_value());
  const Reader& r = **reader;
  std::vector<const ArrowIpcFooter*> seen(64, nullptr);
  std::vector<int> ok(64, 0);
  orvalune::parallel_for(seen.size(), [&](std::size_t i) {
    const auto footer = r.signal_ipc_footer();
    seen[i] = footer.get();
    const auto& read = reads[i % reads.size()];
    auto got = r.get_signal_bulk_prefix(std::vector<SignalRequest>{{i, read.rows}});
    ok[i] = got && (*got)[0].second == read.samples;
  });
  ASSERT_NE(seen[0], nullptr);
  EXPECT_GE(seen[0]->blocks.size(), 16u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_TRUE(ok[i]) << i;
  }
}

TEST_F(Fixtures, RequestShapes) {
  const auto path = fixture("scattered");
  const auto reads = test::read_expected(path);
  auto opened = Reader::open(path);
  ASSERT_TRUE(opened.has_value());
  const Reader& reader = **opened;

  // Each row decoded on its own, as a one-row read.
  std::map<std::uint64_t, Samples> by_row;
  std::vector<SignalRequest> singles;
  for (const auto& r : reads)
    for (auto row : r.rows) singles.push_back({row, {row}});
  auto single = reader.get_signal_bulk_prefix(singles);
  ASSERT_TRUE(single.has_value()) << single.error().message();
  for (auto& [row, samples] : *single) by_row[row] = samples;

  // A read's rows in reverse order decode in the listed order, each chunk's deltas afresh.
  const ExpectedRead* multi = nullptr;
  for (const auto& r : reads)
    if (r.rows.size() >= 3) multi = &r;
  ASSERT_NE(multi, nullptr);
  std::vector<std::uint64_t> reversed(multi->rows.rbegin(), multi->rows.rend());
  std::vector<std::int16_t> want;
  for (auto row : reversed) want.insert(want.end(), by_row[row].begin(), by_row[row].end());
  // No rows: no samples. The same read twice: both decoded.
  const std::vector<SignalRequest> shapes = {{1, reversed}, {2, {}}, {3, multi->rows}, {4, multi->rows}};
  auto got = reader.get_signal_bulk_prefix(shapes);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ((*got)[0].second, want);
  EXPECT_NE(want, multi->samples);
  EXPECT_TRUE((*got)[1].second.empty());
  EXPECT_EQ((*got)[2].second, multi->samples);
  EXPECT_EQ((*got)[3].second, multi->samples);

  // The last row is found, one past it is refused.
  const std::uint64_t total = reader.signal_ipc_footer()->total_rows;
  EXPECT_TRUE(reader.get_signal_bulk_prefix(std::vector<SignalRequest>{{0, {total - 1}}}).has_value());
  auto beyond = reader.get_signal_bulk_prefix(std::vector<SignalRequest>{{0, {0, total}}});
  EXPECT_EQ(test::error_text(beyond), "Invalid state: Signal row " + std::to_string(total) +
                                          " out of bounds (signal table has " + std::to_string(total) +
                                          " rows)");

  // A read whose second row belongs to another read.
  const ExpectedRead& other = reads[0].read_id == multi->read_id ? reads[1] : reads[0];
  auto mixed = reader.get_signal_bulk_prefix(
      std::vector<SignalRequest>{{0, reads[0].rows}, {9, {multi->rows[0], other.rows[0]}}});
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(mixed.error().kind(), ErrorKind::SignalRowMismatch);
  EXPECT_EQ(mixed.error().message(),
            "signal row " + std::to_string(other.rows[0]) + " of " + path.string() + " belongs to read " +
                format_read_id(other.read_id) + ", not " + format_read_id(multi->read_id) +
                "; the signal row locator does not describe this file");

  // The same row twice gives two equal chunks, pointing at the same mapped bytes.
  const auto table = embedded_range(reader.bytes(), *reader.find_embedded(ContentType::SignalTable));
  const std::vector<std::uint64_t> twice{multi->rows[1], multi->rows[1]};
  auto chunks = extract_signal_rows(*reader.signal_ipc_footer(), *table, twice);
  ASSERT_TRUE(chunks.has_value());
  EXPECT_EQ((*chunks)[0].data.data(), (*chunks)[1].data.data());
  EXPECT_EQ((*chunks)[0].data.size(), (*chunks)[1].data.size());
  EXPECT_EQ((*chunks)[0].read_id, multi->read_id);
  EXPECT_EQ((*chunks)[0].sample_count, by_row[multi->rows[1]].size());
  EXPECT_FALSE((*chunks)[0].raw);
}

// A damaged footer can place the embedded tables at odd offsets of the file, where their buffers
// are misaligned for the types Arrow's arrays load them as (a load the sanitizer build traps; the
// file fuzz target found it in the run-info table's maps). Such a file reads as the same tables
// placed aligned: run information, reads-table rows through Arrow and directly, and signal.
TEST(SignalReaderTest, TablesAtOddOffsetsReadAsAligned) {
  test::TempDir dir;
  const std::string script = "import os, sys\nos.chdir(" + test::shell_quote(dir.path().string()) +
                             ")\nsys.path.insert(0, " +
                             test::shell_quote(std::string(NERIT_SOURCE_DIR) + "/tests") + ")\n" + R"PY(
import struct
import numpy as np
import pod5_writer as pw
rng = np.random.default_rng(5)
reads = [pw.Read(signal=rng.integers(-500, 500, n).astype(np.int16)) for n in (40, 7, 300)]
w = pw.write_pod5("aligned.pod5", reads, seed=9)
data = open("aligned.pod5", "rb").read()
out = bytearray(pw.SIGNATURE + pw.SECTION_MARKER)
contents = []
for content_type in (pw.SIGNAL_TABLE, pw.RUN_INFO_TABLE, pw.READS_TABLE):
    offset, length = w.embedded[content_type]
    out += b"\0" * (-len(out) % 8 + 1)  # one byte past a multiple of 8
    contents.append((len(out), length, 0, content_type))
    out += data[offset:offset + length] + pw.SECTION_MARKER
footer = pw.footer_flatbuffer(str(w.file_identifier), "odd", "0.3.10", contents)
out += pw.FOOTER_MAGIC + footer + struct.pack("<q", len(footer)) + pw.SECTION_MARKER + pw.SIGNATURE
open("odd.pod5", "wb").write(out)
)PY";
  ASSERT_TRUE(test::run_python(script, dir.path()));
  auto aligned = Reader::open(dir / "aligned.pod5");
  ASSERT_TRUE(aligned.has_value()) << aligned.error().message();
  auto odd = Reader::open(dir / "odd.pod5");
  ASSERT_TRUE(odd.has_value()) << odd.error().message();
  ASSERT_EQ((*odd)->find_embedded(ContentType::RunInfoTable)->offset % 8, 1);
  EXPECT_EQ((*odd)->run_info(), (*aligned)->run_info());

  auto index = (*aligned)->read_index();
  ASSERT_TRUE(index.has_value()) << index.error().message();
  std::vector<SignalRequest> requests;
  for (const ReadIndexEntry& entry : (*index)->entries()) {
    const std::pair<ReadId, std::uint32_t> hit{entry.read_id, entry.row_idx};
    std::vector<ReadData> want, through_arrow, direct;
    ASSERT_TRUE(look_up_batch_arrow(**aligned, entry.batch_idx, std::span(&hit, 1), want).has_value());
    auto got = look_up_batch_arrow(**odd, entry.batch_idx, std::span(&hit, 1), through_arrow);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(through_arrow, want);
    const ReadsLookupLayout& layout = (*odd)->reads_lookup_layout();
    ASSERT_TRUE(layout.usable);
    auto read = look_up_batch_direct(layout, (*odd)->bytes().subspan(layout.table_offset, layout.table_length),
                                     entry.batch_idx, std::span(&hit, 1), direct);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, DirectLookup::Done);
    EXPECT_EQ(direct, want);
    requests.emplace_back(requests.size(), want.at(0).signal_rows);
  }
  auto want = (*aligned)->get_signal_bulk_prefix(requests);
  ASSERT_TRUE(want.has_value()) << want.error().message();
  auto got = (*odd)->get_signal_bulk_prefix(requests);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, *want);
}

TEST(SignalReaderTest, LongFullRangeReads) {
  test::TempDir dir;
  // Uniform random samples over the whole 16-bit range (most deltas need two bytes), reads up to
  // 250000 samples in chunks of 40000, signal rows shuffled over batches of 3 rows.
  const std::string script = "import os, sys\nos.chdir(" + test::shell_quote(dir.path().string()) +
                             ")\nsys.path.insert(0, " +
                             test::shell_quote(std::string(NERIT_SOURCE_DIR) + "/tests") + ")\n" + R"PY(
import numpy as np
from pod5_writer import Read, write_pod5
rng = np.random.default_rng(11)
lengths = [1, 8, 9, 40000, 40001, 250000, 123457, 77]
reads = [Read(signal=rng.integers(-32768, 32768, n, dtype=np.int64).astype(np.int16)) for n in lengths]
reads[2].signal[:] = np.array([32767, -32768, 0, -1, 1, 32767, 32767, -32768, 12345], dtype=np.int16)
for vbz in (True, False):
    name = "vbz" if vbz else "raw"
    w = write_pod5(name + ".pod5", reads, vbz=vbz, signal_chunk=40000, signal_batch_rows=3,
                   shuffle_signal_rows=True, seed=3)
    with open(name + ".rows", "w") as f:
        for rows in w.signal_rows:
            f.write(" ".join(map(str, rows)) + "\n")
np.concatenate([r.signal for r in reads]).astype("<i2").tofile("samples.raw")
with open("lengths", "w") as f:
    f.write(" ".join(map(str, lengths)))
)PY";
  ASSERT_TRUE(test::run_python(script, dir.path()));
  const auto raw = test::read_bytes(dir / "samples.raw");
  std::vector<std::int16_t> all(raw.size() / 2);
  std::memcpy(all.data(), raw.data(), raw.size());
  std::ifstream lengths_in(dir / "lengths");
  std::vector<ExpectedRead> reads;
  std::size_t at = 0;
  for (std::size_t n; lengths_in >> n; at += n) {
    reads.emplace_back();
    reads.back().samples.assign(all.begin() + static_cast<std::ptrdiff_t>(at),
                                all.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  ASSERT_EQ(reads.size(), 8u);
  for (const std::string name : {"vbz", "raw"}) {
    std::ifstream rows_in(dir / (name + ".rows"));
    std::string line;
    for (auto& r : reads) {
      std::getline(rows_in, line);
      std::istringstream words(line);
      r.rows.clear();
      for (std::uint64_t row; words >> row;) r.rows.push_back(row);
    }
    EXPECT_EQ(reads[5].rows.size(), 7u);  // 250000 samples over rows of 40000
    expect_round_trip(dir / (name + ".pod5"), reads);
  }
}

// Reads of one repeated value: their VBZ frames are long runs that inflate hundreds of times
// their size. A bulk call counts every chunk's content against ORVALUNE_MAX_INFLATE_MB before
// inflating it, all reads of the call together, and stops with the file and the read named.
TEST(SignalReaderTest, BulkCallsInflateNoMoreThanTheirCeiling) {
  test::TempDir dir;
  // 4 reads of 600000 samples in chunks of 200000; each chunk's content is 25000 key bytes and
  // 200000 data bytes, so the call inflates 2700000 bytes (2.57 MiB).
  const std::string script = "import os, sys\nos.chdir(" + test::shell_quote(dir.path().string()) +
                             ")\nsys.path.insert(0, " +
                             test::shell_quote(std::string(NERIT_SOURCE_DIR) + "/tests") + ")\n" + R"PY(
import numpy as np
import pod5_writer as w
reads = [w.Read(signal=np.full(600000, v, dtype=np.int16)) for v in (0, 7, -3, 0)]
w._write_expected(w.write_pod5("runs.pod5", reads, signal_chunk=200000))
)PY";
  ASSERT_TRUE(test::run_python(script, dir.path()));
  const auto path = dir / "runs.pod5";
  const auto reads = test::read_expected(path);
  ASSERT_EQ(reads.size(), 4u);
  ASSERT_LT(test::fs::file_size(path), 2'700'000u / 100) << "the frames are not long runs";
  auto reader = Reader::open(path);
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  const auto requests = requests_for(reads);

  struct Case {
    const char* limit_mib;  // nullptr: unset, the default ceiling
    bool whole_call_fits;
    bool one_read_fits;  // 675000 bytes
  };
  for (const Case c : {Case{nullptr, true, true}, Case{"3", true, true}, Case{" +3 ", true, true},
                       Case{"2", false, true}, Case{"1", false, true}, Case{"0", false, false}}) {
    SCOPED_TRACE(c.limit_mib ? c.limit_mib : "unset");
    test::ScopedEnv env("ORVALUNE_MAX_INFLATE_MB", c.limit_mib);
    const auto check_failure = [&](const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Decompression);
      EXPECT_NE(e.message().find(path.string()), std::string::npos) << e.message();
      const std::string limit = std::to_string(std::stoull(c.limit_mib));
      EXPECT_NE(e.message().find("would inflate past the per-call limit of " + limit +
                                 " MiB (ORVALUNE_MAX_INFLATE_MB)"),
                std::string::npos)
          << e.message();
      EXPECT_TRUE(std::any_of(reads.begin(), reads.end(), [&](const ExpectedRead& r) {
        return e.message().find("read " + format_read_id(r.read_id) + " of ") != std::string::npos;
      })) << e.message();
    };
    auto got = (*reader)->get_signal_bulk_prefix(requests);
    auto sunk = (*reader)->for_each_signal(requests, {}, [](std::uint64_t, std::span<const std::int16_t>) {});
    if (c.whole_call_fits) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      for (std::size_t i = 0; i < reads.size(); ++i) EXPECT_EQ((*got)[i].second, reads[i].samples) << i;
      EXPECT_TRUE(sunk.has_value()) << sunk.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      check_failure(got.error());
      ASSERT_FALSE(sunk.has_value());
      check_failure(sunk.error());
    }
    // The ceiling is per call, not per read nor per process: one read at a time fits where the
    // whole batch does not, however many calls went before.
    for (std::size_t i = 0; i < reads.size(); ++i) {
      auto one = (*reader)->get_signal_bulk_prefix(std::span(requests).subspan(i, 1));
      if (c.one_read_fits) {
        ASSERT_TRUE(one.has_value()) << i << ": " << one.error().message();
        EXPECT_EQ(one->front().second, reads[i].samples) << i;
      } else {
        ASSERT_FALSE(one.has_value()) << i;
        check_failure(one.error());
      }
    }
  }
}

// A call over a directory has one ceiling for all its files: two files that each fit it alone
// fail together, the error led by the file whose read passed it.
TEST(SignalReaderTest, DatasetCallsShareOneInflateCeiling) {
  test::TempDir dir;
  const std::string script = "import os, sys\nos.chdir(" + test::shell_quote(dir.path().string()) +
                             ")\nsys.path.insert(0, " +
                             test::shell_quote(std::string(NERIT_SOURCE_DIR) + "/tests") + ")\n" + R"PY(
import numpy as np
import pod5_writer as w
for name in ("a", "b"):  # each 2700000 bytes of content (2.57 MiB)
    reads = [w.Read(signal=np.full(600000, v, dtype=np.int16)) for v in (0, 7, -3, 0)]
    w._write_expected(w.write_pod5(name + ".pod5", reads, signal_chunk=200000))
)PY";
  ASSERT_TRUE(test::run_python(script, dir.path()));
  std::vector<BulkRequest> requests;
  std::vector<std::vector<std::int16_t>> expected;
  for (const char* name : {"a.pod5", "b.pod5"}) {
    for (auto& r : test::read_expected(dir / name)) {
      requests.emplace_back(r.read_id, r.rows);
      expected.push_back(std::move(r.samples));
    }
  }
  ASSERT_EQ(requests.size(), 8u);
  auto ds = Dataset::open_with(dir.path());
  ASSERT_TRUE(ds.has_value()) << ds.error().message();
  {
    test::ScopedEnv env("ORVALUNE_MAX_INFLATE_MB", "6");
    auto got = (*ds)->decode_bulk(requests);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ((*got)[i].second, expected[i]) << i;
  }
  test::ScopedEnv env("ORVALUNE_MAX_INFLATE_MB", "4");
  for (const auto& half : {std::span(requests).first(4), std::span(requests).last(4)}) {
    auto got = (*ds)->decode_bulk(std::vector<BulkRequest>(half.begin(), half.end()));
    EXPECT_TRUE(got.has_value()) << got.error().message();
  }
  auto got = (*ds)->decode_bulk(requests);
  ASSERT_FALSE(got.has_value());
  const std::string& message = got.error().message();
  EXPECT_EQ(got.error().kind(), ErrorKind::Decompression);
  const bool led_by_a = message.starts_with((dir / "a.pod5").string() + ": Decompression error: read ");
  const bool led_by_b = message.starts_with((dir / "b.pod5").string() + ": Decompression error: read ");
  EXPECT_TRUE(led_by_a || led_by_b) << message;
  EXPECT_TRUE(message.ends_with(" would inflate past the per-call limit of 4 MiB (ORVALUNE_MAX_INFLATE_MB)"))
      << message;
  EXPECT_EQ(message.find(" of " + dir.path().string()), std::string::npos) << "the file is named once";
}

TEST(SignalReaderTest, RunInfoTablesAtOpenAndArrowReaders) {
  test::TempDir dir;
  // Containers assembled by the writer from chosen tables: two run-info tables (only the first
  // counts), a run-info table that is not Arrow at all, and a reads table beside an entry that
  // points past the end of the file.
  const std::string script = "import os, sys\nos.chdir(" + test::shell_quote(dir.path().string()) +
                             ")\nsys.path.insert(0, " +
                             test::shell_quote(std::string(NERIT_SOURCE_DIR) + "/tests") + ")\n" + R"PY(
import numpy as np
import pod5_writer as w
def info(names):
    return w._ipc_file(w.run_info_table([w.RunInfo(acquisition_id=n) for n in names], omit_columns=set(),
                                        column_types={}), None, False)
def save(name, tables, **kw):
    data, _ = w.build_container(tables, file_identifier="00000000-0000-0000-0000-000000000001", **kw)
    open(name, "wb").write(data)
save("two.pod5", [(w.RUN_INFO_TABLE, info(["first-a", "first-b"])), (w.RUN_INFO_TABLE, info(["second"]))])
save("garbage.pod5", [(w.RUN_INFO_TABLE, b"not an arrow file at all, just bytes" * 3)])
reads = w.reads_table([w.Read(signal=np.arange(5, dtype=np.int16))], [[0]], [w.RunInfo()], version=6,
                      start_column="start_sample", open_pore_column="open_pore_level", omit_columns=set(),
                      column_types={}, extension_metadata=True)
save("reads.pod5", [(w.READS_TABLE, w._ipc_file(reads, None, False))],
     extra_contents=[(10**6, 64, 0, w.OTHER_INDEX)])
)PY";
  ASSERT_TRUE(test::run_python(script, dir.path()));

  auto two = Reader::open(dir / "two.pod5");
  ASSERT_TRUE(two.has_value()) << two.error().message();
  ASSERT_EQ((*two)->run_info().size(), 2u);
  EXPECT_EQ((*two)->run_info()[0].acquisition_id, "first-a");
  EXPECT_EQ((*two)->run_info()[1].acquisition_id, "first-b");

  auto garbage = Reader::open(dir / "garbage.pod5");
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().kind(), ErrorKind::Arrow) << garbage.error().message();

  auto reads = Reader::open(dir / "reads.pod5");
  ASSERT_TRUE(reads.has_value()) << reads.error().message();
  const EmbeddedFile* table = (*reads)->find_embedded(ContentType::ReadsTable);
  ASSERT_NE(table, nullptr);
  auto all = (*reads)->create_arrow_reader_with_projection(*table);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  auto first = (*reads)->create_arrow_reader_with_projection(*table, std::vector<int>{0});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_GT((*all)->schema()->num_fields(), 10);
  auto batch = (*first)->ReadRecordBatch(0);
  ASSERT_TRUE(batch.ok());
  ASSERT_EQ((*batch)->num_columns(), 1);
  EXPECT_EQ((*batch)->schema()->field(0)->name(), "read_id");
  const EmbeddedFile* beyond = (*reads)->find_embedded(ContentType::OtherIndex);
  ASSERT_NE(beyond, nullptr);
  EXPECT_EQ(test::error_text((*reads)->create_arrow_reader_with_projection(*beyond)),
            "Invalid footer: Embedded file extends beyond file end: 1000000 + 64 > " +
                std::to_string((*reads)->file_size()));
  // No signal table: no footer, and decoding says what is missing.
  EXPECT_EQ((*reads)->signal_ipc_footer(), nullptr);
  EXPECT_EQ(test::error_text((*reads)->get_signal_bulk_prefix(std::vector<SignalRequest>{{0, {0}}})),
            "Missing required field: signal table");
}

TEST(SignalReaderTest, SignalTablesThatDoNotDescribeTheirRows) {
  test::TempDir dir;
  // Signal tables written by pyarrow, some with their batch headers changed afterwards.
  const std::string script = "import os, struct, sys\nos.chdir(" + test::shell_quote(dir.path().string()) +
                             ")\nsys.path.insert(0, " +
                             test::shell_quote(std::string(NERIT_SOURCE_DIR) + "/tests") + ")\n" + R"PY(
import pyarrow as pa
import pod5_writer as w
ids = pa.array([bytes([i]) * 16 for i in range(2)], pa.binary(16))
raw = pa.array([[1, 2], [3, 4, 5]], pa.large_list(pa.int16()))
samples = pa.array([2, 3], pa.uint32())
def buffer(data, k, offset=None, length=None):
    """Sets buffer k of the (only) batch: its offset and length."""
    data = bytearray(data)
    _, _, buffers = next(w.batch_headers(data))
    old = struct.unpack_from("<qq", data, buffers[k])
    struct.pack_into("<qq", data, buffers[k], old[0] if offset is None else offset,
                     old[1] if length is None else length)
    return bytes(data)
def save(name, columns, change=lambda data: data):
    ipc = change(w._ipc_file(pa.table(columns), None, False))
    data, _ = w.build_container([(w.SIGNAL_TABLE, ipc)], file_identifier="00000000-0000-0000-0000-000000000002")
    open(name, "wb").write(data)
save("count.pod5", {"read_id": ids, "signal": raw, "samples": pa.array([3, 3], pa.uint32())})
save("fine.pod5", {"read_id": ids, "signal": raw, "samples": samples})
save("extra.pod5", {"more": pa.array(["x", "y"]), "samples": samples, "read_id": ids, "signal": raw,
                    "last": pa.array([0, 0], pa.uint8())})
save("wide.pod5", {"read_id": ids, "signal": raw, "samples": pa.array([2, 3], pa.uint64())})
save("signed.pod5", {"read_id": ids, "signal": raw, "samples": pa.array([2, 3], pa.int32())})
save("int32_signal.pod5", {"read_id": ids, "signal": pa.array([[1, 2], [3, 4, 5]], pa.large_list(pa.int32())),
                           "samples": samples})
save("binary_signal.pod5", {"read_id": ids, "signal": pa.array([b"a", b"b"], pa.binary()), "samples": samples})
save("narrow_id.pod5", {"read_id": pa.array([b"12345678"] * 2, pa.binary(8)), "signal": raw, "samples": samples})
save("no_samples.pod5", {"read_id": ids, "signal": raw})
save("short.pod5", {"read_id": ids, "signal": raw, "samples": samples}, lambda d: buffer(d, 7, length=4))
save("overlap.pod5", {"read_id": ids, "signal": raw, "samples": samples},
     lambda d: buffer(d, 7, offset=struct.unpack_from("<q", d, next(w.batch_headers(d))[2][1])[0]))
save("past_body.pod5", {"read_id": ids, "signal": raw, "samples": samples}, lambda d: buffer(d, 5, length=1 << 20))
)PY";
  ASSERT_TRUE(test::run_python(script, dir.path()));
  const std::string schema_text =
      "Invalid Arrow IPC: Unexpected signal-table schema: want read_id fixed_size_binary(16), signal "
      "large_binary or large_list<int16>, samples uint32; found ";
  struct Case {
    std::string file;
    std::uint64_t row;
    std::string message;
  };
  const Case cases[] = {
      {"fine.pod5", 1, ""},
      {"count.pod5", 0, "Invalid state: uncompressed signal chunk has 4 bytes for 3 samples"},
      {"count.pod5", 1, ""},
      // Other columns, before and after, are passed over.
      {"extra.pod5", 0, ""},
      {"extra.pod5", 1, ""},
      {"wide.pod5", 0, schema_text + "read_id fixed_size_binary(16), signal large_list<int16>, samples uint64"},
      {"signed.pod5", 0, schema_text + "read_id fixed_size_binary(16), signal large_list<int16>, samples int32"},
      {"int32_signal.pod5", 0,
       schema_text + "read_id fixed_size_binary(16), signal large_list<int32>, samples uint32"},
      {"binary_signal.pod5", 0, schema_text + "read_id fixed_size_binary(16), signal binary, samples uint32"},
      {"narrow_id.pod5", 0, schema_text + "read_id fixed_size_binary(8), signal large_list<int16>, samples uint32"},
      {"no_samples.pod5", 0, schema_text + "read_id fixed_size_binary(16), signal large_list<int16>, samples missing"},
      {"short.pod5", 1,
       "Invalid Arrow IPC: Unexpected signal-table buffer sizes. Found: read_id=32 (want 32), "
       "offsets=24 (want 24), samples=4 (want 8)"},
      {"overlap.pod5", 0, "Invalid Arrow IPC: Signal-table buffers 1 and 7 overlap"},
      {"past_body.pod5", 0, "Invalid Arrow IPC: slice out of bounds"},
  };
  for (const auto& c : cases) {
    auto reader = Reader::open(dir / c.file);
    ASSERT_TRUE(reader.has_value()) << c.file << ": " << reader.error().message();
    auto got = (*reader)->get_signal_bulk_prefix(std::vector<SignalRequest>{{0, {c.row}}});
    if (c.message.empty()) {
      ASSERT_TRUE(got.has_value()) << c.file << ": " << got.error().message();
      EXPECT_EQ((*got)[0].second, (c.row == 0 ? std::vector<std::int16_t>{1, 2} : std::vector<std::int16_t>{3, 4, 5}));
    } else {
      EXPECT_EQ(test::error_text(got), c.message) << c.file;
    }
  }
}

// Positions [begin, end) of the signal table in a file.
std::pair<std::size_t, std::size_t> signal_table_range(const Reader& reader) {
  const EmbeddedFile* t = reader.find_embedded(ContentType::SignalTable);
  return {static_cast<std::size_t>(t->offset), static_cast<std::size_t>(t->offset + t->length)};
}

// A copy of a file in memory-backed storage, changed in place between opens.
class ScratchCopy {
 public:
  ScratchCopy(const std::vector<std::uint8_t>& bytes, const test::fs::path& fallback_dir) {
    const test::fs::path shm = "/dev/shm";
    path_ = (test::fs::is_directory(shm) ? shm : fallback_dir) /
            ("pod5file-damaged-" + std::to_string(::getpid()) + ".pod5");
    test::write_bytes(path_, bytes);
    fd_ = ::open(path_.c_str(), O_RDWR);
  }
  ~ScratchCopy() {
    ::close(fd_);
    std::error_code ec;
    test::fs::remove(path_, ec);
  }
  void write_byte(std::size_t pos, std::uint8_t value) {
    ASSERT_EQ(::pwrite(fd_, &value, 1, static_cast<off_t>(pos)), 1);
  }
  void truncate(std::size_t size) { ASSERT_EQ(::ftruncate(fd_, static_cast<off_t>(size)), 0); }
  const test::fs::path& path() const { return path_; }

 private:
  test::fs::path path_;
  int fd_ = -1;
};

TEST_F(Fixtures, DamagedFilesFailCleanly) {
  // Every byte inverted in turn, then the file cut at many lengths. Outside the signal table a
  // change may only fail or leave the samples exactly right (nothing else there feeds them);
  // inside it a change may also alter samples undetectably (zstd frames carry no checksum, raw
  // samples none at all), so there only the shape is checked. The sanitizer build checks that
  // every access stays in bounds.
  for (const std::string name : {"multi_batch", "raw_scattered", "legacy_ipc", "zstd", "raw_lz4"}) {
    SCOPED_TRACE(name);
    const auto path = fixture(name);
    const auto reads = test::read_expected(path);
    const auto requests = requests_for(reads);
    const auto original = test::read_bytes(path);
    auto pristine = Reader::open(path);
    ASSERT_TRUE(pristine.has_value());
    const auto [table_begin, table_end] = signal_table_range(**pristine);
    ScratchCopy copy(original, dir_->path());

    std::size_t opened = 0, decoded = 0;
    auto check = [&](bool exact) {
      auto reader = Reader::open(copy.path());
      if (!reader) {
        EXPECT_FALSE(reader.error().message().empty());
        return;
      }
      ++opened;
      auto got = (*reader)->get_signal_bulk_prefix(requests);
      if (!got) {
        EXPECT_FALSE(got.error().message().empty());
        return;
      }
      ++decoded;
      ASSERT_EQ(got->size(), reads.size());
      for (std::size_t i = 0; i < reads.size() && exact; ++i) ASSERT_EQ((*got)[i].second, reads[i].samples);
    };
    for (std::size_t pos = 0; pos < original.size(); ++pos) {
      const bool in_table = pos >= table_begin && pos < table_end;
      // Signal bytes are many and alike: a fifth of them will do; elsewhere every other byte.
      if (pos % (in_table ? 5 : 2) != 0) continue;
      copy.write_byte(pos, original[pos] ^ 0xFF);
      check(!in_table);
      copy.write_byte(pos, original[pos]);
    }
    // Most single-byte changes are harmless (padding, unused metadata), some are not.
    EXPECT_GT(decoded, 0u);
    EXPECT_LT(decoded, original.size());

    opened = 0;
    for (std::size_t cut = original.size(); cut-- > 0;) {
      if (cut % 5 != 0 && cut + 64 < original.size()) continue;
      copy.truncate(cut);
      check(false);
    }
    EXPECT_EQ(opened, 0u);  // a cut file loses its closing signature
  }
}

}  // namespace
}  // namespace orvalune::pod5
