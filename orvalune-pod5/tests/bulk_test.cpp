#include "orvalune/pod5/bulk.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <map>
#include <thread>

#include "orvalune/pod5/reader/cache.hpp"
#include "orvalune/pod5/reader/file_reader.hpp"
#include "orvalune/pod5/reader/read_index.hpp"
#include "orvalune/pod5/uuid.hpp"
#include "p5s_fixture.hpp"
#include "pod5file_support.hpp"
#include "suite_setup.hpp"

namespace orvalune::pod5 {
namespace {

using testing::ManifestRead;
using testing::Scenario;
namespace fs = std::filesystem;

// The same identifier in the other text forms callers use.
std::string other_form(const std::string& id, int k) {
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string simple;
  for (char c : id)
    if (c != '-') simple += c;
  switch (k % 4) {
    case 0: return id;
    case 1: return upper;
    case 2: return simple;
    default: return "{" + upper + "}";
  }
}

// Drops a file's pages from the page cache. Mapped pages are never dropped: `map`, a Reader's map
// of the file, lets go of its pages first (fault-around maps a small file's neighbours of the
// metadata it reads). Dirty pages (a fixture just written) are written back first.
void drop_cached_pages(const fs::path& path, Bytes map = {}) {
  if (!map.empty()) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<std::uintptr_t>(map.data()) & ~(page - 1);
    ASSERT_EQ(::madvise(reinterpret_cast<void*>(first), reinterpret_cast<std::uintptr_t>(map.data()) + map.size() - first,
                        MADV_DONTNEED), 0);
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fdatasync(fd), 0);
  ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  ::close(fd);
}

class Bulk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setup_.run(write_fixtures); }
  void SetUp() override { setup_.check(); }
  static inline suite::Setup setup_;
  static void write_fixtures() {
    tree_ = new Scenario(testing::write_scenario("tree"));
    side_ = new Scenario(testing::write_scenario("sidecars"));
    small_ = new Scenario(testing::write_scenario("small"));
    scratch_ = new fs::path(testing::fresh_temp_dir("bulk_scratch"));
  }
  static void TearDownTestSuite() {
    for (const Scenario* sc : {tree_, side_, small_})
      if (sc) fs::remove_all(sc->dir);
    if (scratch_) fs::remove_all(*scratch_);
    delete tree_;
    delete side_;
    delete small_;
    delete scratch_;
  }

  // Every delivered record checked field by field against what the writer wrote.
  static void expect_matches(const std::vector<BulkSignal>& got,
                             const std::map<std::string, const ManifestRead*>& want) {
    std::set<std::string> seen;
    for (const auto& s : got) {
      auto it = want.find(s.read_id);
      ASSERT_NE(it, want.end()) << "unrequested read " << s.read_id;
      const ManifestRead& r = *it->second;
      EXPECT_TRUE(seen.insert(s.read_id).second) << "delivered twice: " << s.read_id;
      EXPECT_EQ(s.signal, r.samples) << s.read_id;
      EXPECT_EQ(s.calibration_offset, r.calibration_offset) << s.read_id;
      EXPECT_EQ(s.calibration_scale, r.calibration_scale) << s.read_id;
      EXPECT_EQ(s.run_id, r.run_id) << s.read_id;
      EXPECT_EQ(s.flow_cell_id, r.flow_cell_id) << s.read_id;
    }
    EXPECT_EQ(seen.size(), want.size());
  }

  // A copy of the sidecar scenario's base.pod5 in a directory of its own, with `variant` as its
  // sidecar and, optionally, a good second file beside it.
  static fs::path stale_source(const std::string& name, const std::string& variant, bool with_other) {
    fs::path d = *scratch_ / name;
    fs::create_directories(d);
    fs::copy_file(side_->path("base.pod5"), d / "base.pod5");
    fs::copy_file(side_->path(variant), d / "base.pod5.p5s");
    if (with_other) fs::copy_file(side_->path("other.pod5"), d / "other.pod5");
    return d;
  }

  static Scenario* tree_;
  static Scenario* side_;
  static Scenario* small_;
  static fs::path* scratch_;
};
Scenario* Bulk::tree_ = nullptr;
Scenario* Bulk::side_ = nullptr;
Scenario* Bulk::small_ = nullptr;
fs::path* Bulk::scratch_ = nullptr;

TEST_F(Bulk, RoundTripOfANestedDirectoryMatchesTheWriterSampleForSample) {
  std::vector<std::string> ids;
  std::map<std::string, const ManifestRead*> want;
  for (std::size_t k = 0; k < tree_->reads.size(); ++k) {
    const auto& r = tree_->reads[k];
    ids.push_back(other_form(r.id, static_cast<int>(k)));
    want[r.id] = &r;
  }
  ids.push_back(tree_->reads[5].id);                         // duplicate
  ids.push_back("00000000-0000-0000-0000-000000000000");     // absent
  ids.push_back("not a uuid");                               // unparsable
  ids.push_back(tree_->reads[9].id.substr(0, 35));           // truncated

  auto got = read_signals_by_ids(tree_->dir.string(), ids);
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_EQ(got->size(), tree_->reads.size());
  expect_matches(*got, want);

  // Grouped by file in dataset order, then by reads-table batch.
  std::vector<std::string> file_order;
  for (const auto& f : tree_->files) file_order.push_back(f.file);
  std::sort(file_order.begin(), file_order.end());
  std::pair<std::size_t, std::uint32_t> last{0, 0};
  for (const auto& s : *got) {
    const ManifestRead& r = *want[s.read_id];
    const std::size_t file = std::find(file_order.begin(), file_order.end(), r.file) - file_order.begin();
    const std::pair<std::size_t, std::uint32_t> at{file, r.batch};
    EXPECT_LE(last, at) << s.read_id;
    last = at;
  }

  // The map form keeps identifier -> samples only.
  auto map = read_signal_map_by_ids(tree_->dir.string(), ids);
  ASSERT_TRUE(map.has_value()) << map.error();
  ASSERT_EQ(map->size(), tree_->reads.size());
  for (const auto& r : tree_->reads) EXPECT_EQ(map->at(r.id), r.samples) << r.id;
}

TEST_F(Bulk, SmallRequestsAndEmptyOnes) {
  const auto& r = tree_->reads[1234];
  auto one = read_signals_by_ids((tree_->dir / r.file).string(),
                                 std::vector<std::string>{other_form(r.id, 3), r.id});
  ASSERT_TRUE(one.has_value()) << one.error();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].read_id, r.id);
  EXPECT_EQ((*one)[0].signal, r.samples);

  for (const std::vector<std::string>& ids : {std::vector<std::string>{}, {"zz", ""}}) {
    auto none = read_signals_by_ids(tree_->dir.string(), ids);
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_TRUE(none->empty());
  }
  // The source is opened even for an empty request, so it must exist.
  const std::string missing = (*scratch_ / "nowhere").string();
  auto bad = read_signals_by_ids(missing, std::vector<std::string>{});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().rfind("Failed to open POD5 source " + missing + ": I/O error: ", 0), 0u)
      << bad.error();
}

// A Reader keeps its file's descriptor for the positioned reads of later calls. Code that closes
// descriptors it did not open, or reuses the number for another file, must cost a reopen, never
// bytes of the other file, and the Reader must not close a number that is no longer its own.
TEST_F(Bulk, AKeptDescriptorClosedOrReusedBehindTheReaderIsNeverReadFrom) {
  const auto& r = tree_->reads[77];
  const std::string path = (tree_->dir / r.file).string();
  const fs::path other = tree_->dir / (r.file == tree_->files[0].file ? tree_->files[1].file : tree_->files[0].file);
  const auto read_once = [&] {
    auto got = read_signals_by_ids(path, std::vector<std::string>{r.id});
    ASSERT_TRUE(got.has_value()) << got.error();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].signal, r.samples);
  };
  for (const bool reuse : {true, false}) {
    read_once();
    auto reader = cached_reader(path);
    ASSERT_TRUE(reader) << reader.error().message();
    const int kept = (*reader)->kept_descriptor();
    ASSERT_GE(kept, 0) << "a reader opened by a call keeps its descriptor";
    if (reuse) {
      const int stranger = ::open(other.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(stranger, 0);
      ASSERT_EQ(::dup2(stranger, kept), kept);
      ::close(stranger);
    } else {
      ASSERT_EQ(::close(kept), 0);
    }
    read_once();
    EXPECT_EQ((*reader)->kept_descriptor(), -1);
    forget_reader(**reader);  // the next round opens the file afresh
    ASSERT_EQ(reader->use_count(), 1);
    reader->reset();
    if (reuse) {
      // Still open, still the other file: given up, not closed.
      struct stat st {};
      ASSERT_EQ(::fstat(kept, &st), 0);
      struct stat want {};
      ASSERT_EQ(::stat(other.c_str(), &want), 0);
      EXPECT_EQ(st.st_ino, want.st_ino);
      ::close(kept);
    }
  }
}

// A file whose pages a call found cached is read by the next call without asking the kernel for
// them first; when they have been evicted since, that call must still deliver every sample and go
// back to asking.
TEST_F(Bulk, ACallAfterTheCachedPagesWereEvictedReadsTheSameSamples) {
  const std::string file = tree_->files[0].file;
  const fs::path path = tree_->dir / file;
  std::vector<std::string> ids;
  std::map<std::string, const ManifestRead*> want;
  for (const auto& r : tree_->reads) {
    if (r.file != file) continue;
    ids.push_back(r.id);
    want[r.id] = &r;
  }
  ASSERT_GE(ids.size(), 50u);
  auto reader = cached_reader(path);
  ASSERT_TRUE(reader) << reader.error().message();
  for (const bool evict : {false, true, false}) {
    // The whole file. Locating the rows faults some back in, so reads come partly from the cache.
    if (evict) {
      ASSERT_NO_FATAL_FAILURE(drop_cached_pages(path, (*reader)->bytes()));
    }
    auto got = read_signals_by_ids(path.string(), ids);
    ASSERT_TRUE(got.has_value()) << got.error();
    expect_matches(*got, want);
    if (evict) {
      EXPECT_TRUE((*reader)->expects_cold_pages());
    }
  }
}

// ORVALUNE_IO_DIRECT reads a cold file's frames past the page cache: the same samples, and the
// frames' pages stay out of the cache (which is how the test knows that path was taken).
TEST_F(Bulk, ReadsPastThePageCacheGiveTheSameSamplesAndLeaveThePagesUncached) {
  const Scenario spread = testing::write_scenario("spread");
  const fs::path path = spread.dir / "spread.pod5";
  // Every fourth read: ranges apart, each a few pages (a batch that reads whole pages for them).
  std::vector<std::string> ids;
  std::map<std::string, const ManifestRead*> want;
  for (std::size_t k = 0; k < spread.reads.size(); k += 4) {
    ids.push_back(spread.reads[k].id);
    want[spread.reads[k].id] = &spread.reads[k];
  }
  auto reader = cached_reader(path);
  ASSERT_TRUE(reader) << reader.error().message();
  const Bytes map = (*reader)->bytes();
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<std::uintptr_t>(map.data()) & ~(page - 1);
  const std::size_t span = reinterpret_cast<std::uintptr_t>(map.data()) + map.size() - first;
  auto cached_pages = [&] {
    std::vector<unsigned char> in((span + page - 1) / page);
    EXPECT_EQ(::mincore(reinterpret_cast<void*>(first), span, in.data()), 0);
    return std::count_if(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; });
  };
  std::map<bool, long> pages_after;
  for (const bool direct : {true, false, true}) {
    // Evicted as in the test above; the map then faults in only the pages it touches (the rows'
    // metadata), without read-ahead pulling the frames in with them.
    ASSERT_NO_FATAL_FAILURE(drop_cached_pages(path, map));
    ASSERT_EQ(::madvise(reinterpret_cast<void*>(first), span, MADV_RANDOM), 0);
    test::ScopedEnv env("ORVALUNE_IO_DIRECT", direct ? "1" : "0");
    auto got = read_signals_by_ids(path.string(), ids);
    ASSERT_TRUE(got.has_value()) << got.error();
    expect_matches(*got, want);
    pages_after[direct] = cached_pages();
  }
  // (Where the kernel takes no direct reads, as under user-mode emulation, the page cache serves.)
  if (!std::getenv("NERIT_EMULATOR")) {
    EXPECT_LT(pages_after[true], pages_after[false]) << "the frames came through the page cache";
  }
  fs::remove_all(spread.dir);
}

// A cold file of a run read past the page cache is indexed from direct reads into a copy of its
// pieces; every part of the index must equal what the map gives, and the samples the manifest's.
// The files: several reads-table batches, and reads split over scattered signal rows.
TEST_F(Bulk, AColdFileIndexedFromDirectReadsEqualsItsIndexFromTheMap) {
  const auto open_with = [](const fs::path& path, const char* direct) {
    test::ScopedEnv env("ORVALUNE_IO_DIRECT", direct);
    auto reader = Reader::open(path);
    EXPECT_TRUE(reader) << reader.error().message();
    return reader ? *reader : nullptr;
  };
  for (const char* name : {"spread", "duplicates"}) {
    const Scenario sc = testing::write_scenario(name);
    for (const testing::ManifestFile& file : sc.files) {
      SCOPED_TRACE(file.file);
      const fs::path path = sc.path(file.file);
      ASSERT_NO_FATAL_FAILURE(drop_cached_pages(path));
      const auto direct = open_with(path, "1");
      ASSERT_TRUE(direct);
      // A file this small has its reads-table headers asked for by the open.
      ASSERT_NO_FATAL_FAILURE(drop_cached_pages(path, direct->bytes()));
      {
        test::ScopedEnv env("ORVALUNE_IO_DIRECT", "1");
        // Whatever its size (these files are small).
        const bool took = direct->index_past_page_cache(std::numeric_limits<std::uint64_t>::max(), 0);
        // (Where the kernel takes no direct reads, as under user-mode emulation, the map serves.
        // So it does for 2.pod5, whose first reads-table header shares the page where the
        // run-info table ends, which the open reads: that file is warm.)
        if (!std::getenv("NERIT_EMULATOR") && file.file != "2.pod5") {
          EXPECT_TRUE(took);
          EXPECT_NE(direct->read_index_if_built(), nullptr);
        }
      }
      const auto mapped = open_with(path, "0");
      ASSERT_TRUE(mapped);
      ASSERT_TRUE(direct->read_count() && mapped->read_count());
      EXPECT_EQ(*direct->read_count(), *mapped->read_count());
      EXPECT_EQ(direct->reads_lookup_layout().blocks, mapped->reads_lookup_layout().blocks);
      EXPECT_EQ(direct->reads_lookup_layout().usable, mapped->reads_lookup_layout().usable);
      const auto ours = (*direct->read_index())->entries(), theirs = (*mapped->read_index())->entries();
      ASSERT_EQ(ours.size(), theirs.size());
      for (std::size_t i = 0; i < ours.size(); ++i) {
        EXPECT_EQ(ours[i].read_id, theirs[i].read_id);
        EXPECT_EQ((ReadPosition{ours[i].batch_idx, ours[i].row_idx}), (ReadPosition{theirs[i].batch_idx, theirs[i].row_idx}));
      }
      const auto signal = direct->signal_ipc_footer(), from_map = mapped->signal_ipc_footer();
      ASSERT_TRUE(signal && from_map);
      EXPECT_EQ(signal->blocks, from_map->blocks);
      EXPECT_EQ(signal->row_starts, from_map->row_starts);
      // The bulk read below finds this Reader, indexed past the page cache, in the cache.
      std::lock_guard lock(GLOBAL_CACHE().mutex);
      GLOBAL_CACHE().readers[cache_key(path).native()] = direct;
    }
    // Every read through those Readers, their files cold again. A read held by two files comes
    // from the last (the manifest lists the files in path order).
    std::map<std::string, const ManifestRead*> want;
    for (const ManifestRead& r : sc.reads) want[r.id] = &r;
    std::vector<std::string> ids;
    for (const auto& [id, read] : want) ids.push_back(id);
    for (const testing::ManifestFile& file : sc.files) ASSERT_NO_FATAL_FAILURE(drop_cached_pages(sc.path(file.file)));
    test::ScopedEnv env("ORVALUNE_IO_DIRECT", "1");
    auto got = read_signals_by_ids(sc.dir.string(), ids);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->size(), want.size());
    expect_matches(*got, want);
    fs::remove_all(sc.dir);
  }
}

TEST_F(Bulk, AReadHeldByTwoFilesComesOnceFromTheLastWithItsOwnRows) {
  const Scenario dup = testing::write_scenario("duplicates");
  std::vector<std::string> ids;
  std::map<std::string, const ManifestRead*> want;
  const auto owners_reads = dup.reads_of("2.pod5");
  for (const auto& r : owners_reads) {
    ids.push_back(r.id);
    want[r.id] = &r;
  }
  auto got = read_signals_by_ids(dup.dir.string(), ids);
  fs::remove_all(dup.dir);  // the open files stay mapped
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->size(), want.size());
  expect_matches(*got, want);
}

TEST_F(Bulk, FailuresCarryTheirStageAndLeaveLaterCallsWorking) {
  const fs::path empty = *scratch_ / "empty_dir";
  fs::create_directories(empty);
  const auto base_reads = side_->reads_of("base.pod5");
  const std::string r0 = base_reads[0].id, r1 = base_reads[1].id, r2 = base_reads[2].id;
  const std::string rebuild = "; the .p5s does not describe this file's reads \u2014 rebuild it with `kelvo index`";

  struct Case {
    fs::path source;
    std::vector<std::string> ids;
    std::string want;  // exact message, or a prefix ending in "*"
  };
  // A file without a reads table beside a good one: the identifier index, which routes every
  // request to the files owning its reads, cannot be built, so any non-empty request fails.
  const fs::path no_table = *scratch_ / "no_table";
  fs::create_directories(no_table);
  fs::copy_file(small_->path("small.pod5"), no_table / "a.pod5");
  fs::copy_file(small_->path("no_reads_table.pod5"), no_table / "b.pod5");
  const std::string small_id = small_->reads_of("small.pod5")[0].id;

  // Within a directory, the failing file is named after the stage text.
  const std::string in_no_table = (no_table / "b.pod5").string() + ": ";
  auto base_in = [](const fs::path& dir) { return (dir / "base.pod5").string() + ": "; };
  const fs::path past = stale_source("past", "row_past_batch.p5s", false);
  const fs::path other = stale_source("other", "row_other_read.p5s", false);
  const fs::path far = stale_source("far", "batch_past_table.p5s", false);
  const fs::path beside = stale_source("beside", "version3.p5s", true);
  const ManifestRead& good_read = tree_->reads.front();  // a good file beside the bad sidecar
  fs::copy_file(tree_->dir / good_read.file, beside / "good.pod5");
  const Case cases[] = {
      {no_table, {small_id},
       "Failed to look up reads: Invalid state: " + in_no_table + "Missing required field: reads table"},
      {empty, {r0},
       "Failed to open POD5 source " + empty.string() +
           ": Invalid state: no POD5 files found matching '.pod5' in: [\"" + empty.string() + "\"]"},
      {past, {r0},
       "Failed to look up reads: " + base_in(past) + "read index for " + r0 +
           " points at row 99 of batch 0, which has 5 rows" + rebuild},
      {other, {r1},
       "Failed to look up reads: " + base_in(other) + "read index for " + r1 + " points at batch " +
           std::to_string(base_reads[2].batch) + " row " + std::to_string(base_reads[2].row) +
           ", which holds " + r2 + rebuild},
      {far, {r0}, "Failed to look up reads: " + base_in(far) + "Arrow error: *"},
      // A bad sidecar fails the requests that need its file (the other file's read rides along).
      {beside, {good_read.id, r0},
       "Failed to look up reads: " + base_in(beside) +
           "Parse error: .p5s version 3 unsupported (this kelvo reads 1 and 2)"},
  };
  for (const auto& c : cases) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto got = read_signals_by_ids(c.source.string(), c.ids);
      ASSERT_FALSE(got.has_value()) << c.source;
      if (c.want.ends_with("*")) {
        EXPECT_EQ(got.error().rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << got.error();
      } else {
        EXPECT_EQ(got.error(), c.want);
      }
    }
  }
  // Only the files owning a wanted read are read: a bad sidecar or a missing reads table does
  // not stop requests for reads of the good file beside it, nor requests for nothing at all ...
  auto beside_ok = read_signals_by_ids(beside.string(), std::vector<std::string>{good_read.id});
  ASSERT_TRUE(beside_ok.has_value()) << beside_ok.error();
  ASSERT_EQ(beside_ok->size(), 1u);
  EXPECT_EQ(beside_ok->front().signal, good_read.samples);
  for (const fs::path& source : {stale_source("quiet", "row_past_batch.p5s", false), no_table}) {
    auto nothing = read_signals_by_ids(source.string(), std::vector<std::string>{});
    ASSERT_TRUE(nothing.has_value()) << source << ": " << nothing.error();
    EXPECT_TRUE(nothing->empty());
  }
  // ... and other sources keep working.
  const auto& r = tree_->reads.front();
  auto ok = read_signals_by_ids(tree_->dir.string(), std::vector<std::string>{r.id});
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->at(0).signal, r.samples);
}

TEST_F(Bulk, StaleSignalBatchRowClaimsCostTimeNeverCorrectness) {
  // A sidecar whose signal batch rows pass the first/last spot check but misplace the rows of
  // the batches in between. Each read is first asked for alone, from a copy of its own, so that
  // the claim is still in use: a batch that keeps its count but not its first row used to hand
  // out the neighbouring rows' samples. Then every read at once, twice, from one cached Reader
  // whose claim has been dropped.
  const auto reads = side_->reads_of("base.pod5");
  for (const std::string variant : {"signal_rows_shifted", "signal_rows_grown"}) {
    std::vector<std::string> all;
    std::map<std::string, const ManifestRead*> want;
    fs::path source;
    for (std::size_t k = 0; k < reads.size(); ++k) {
      source = stale_source(variant + "_" + std::to_string(k), variant + ".p5s", false);
      auto got = read_signals_by_ids(source.string(), std::vector<std::string>{reads[k].id});
      ASSERT_TRUE(got.has_value()) << variant << " " << reads[k].id << ": " << got.error();
      ASSERT_EQ(got->size(), 1u);
      EXPECT_EQ(got->front().read_id, reads[k].id);
      EXPECT_EQ(got->front().signal, reads[k].samples) << variant << " read " << k;
      all.push_back(reads[k].id);
      want[reads[k].id] = &reads[k];
    }
    for (int round = 0; round < 2; ++round) {
      auto got = read_signals_by_ids(source.string(), all);
      ASSERT_TRUE(got.has_value()) << variant << ": " << got.error();
      expect_matches(*got, want);
    }
    // The refuted claim is gone from the cached Reader, not just bypassed once.
    auto reader = cached_reader(source / "base.pod5");
    ASSERT_TRUE(reader.has_value());
    ASSERT_NE((*reader)->signal_ipc_footer(), nullptr);
    EXPECT_FALSE((*reader)->signal_ipc_footer()->rows_claimed) << variant;
  }
  // A claim that is right is kept: reading every read costs no second parse.
  const fs::path good = stale_source("claims_good", "good.p5s", false);
  std::vector<std::string> all;
  for (const auto& r : reads) all.push_back(r.id);
  auto got = read_signals_by_ids(good.string(), all);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->size(), reads.size());
  auto reader = cached_reader(good / "base.pod5");
  ASSERT_TRUE(reader.has_value());
  EXPECT_TRUE((*reader)->signal_ipc_footer()->rows_claimed);
}

// A read without samples has no signal rows. Found by fuzzing: the look-up copied its empty row
// list from a null destination (harmless in practice, undefined all the same).
TEST_F(Bulk, AReadWithoutSamplesIsDeliveredEmptyBetweenItsNeighbours) {
  const fs::path d = *scratch_ / "zero_samples";
  fs::create_directories(d);
  const std::string script = "import os, sys\nos.chdir(" + test::shell_quote(d.string()) +
                             ")\nsys.path.insert(0, " +
                             test::shell_quote(std::string(NERIT_SOURCE_DIR) + "/tests") + ")\n" + R"PY(
import numpy as np
import pod5_writer as w
reads = w.random_reads(3, seed=51)
reads[1].signal = np.zeros(0, dtype=np.int16)
w.write_pod5("zero.pod5", reads, seed=51)
with open("reads", "w") as f:
    for r in reads:
        f.write(f"{r.read_id} {r.signal.size}\n")
)PY";
  ASSERT_TRUE(test::run_python(script, d));
  std::ifstream listed(d / "reads");
  std::map<std::string, std::size_t> want;
  std::vector<std::string> ids;
  std::string id;
  for (std::size_t n; listed >> id >> n;) {
    want[id] = n;
    ids.push_back(id);
  }
  ASSERT_EQ(ids.size(), 3u);
  ASSERT_EQ(want[ids[1]], 0u);
  auto got = read_signals_by_ids(d.string(), ids);
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_EQ(got->size(), 3u);
  for (const auto& s : *got) EXPECT_EQ(s.signal.size(), want[s.read_id]) << s.read_id;
}

TEST_F(Bulk, ConcurrentCallersOnSharedAndSeparateSourcesAllGetTheirReads) {
  // Fresh copies, so that the threads race on first use of the caches and indexes.
  const fs::path shared = *scratch_ / "concurrent_shared";
  fs::copy(tree_->dir, shared, fs::copy_options::recursive);
  const fs::path single = *scratch_ / "concurrent_single.pod5";
  fs::copy_file(tree_->dir / "sub" / "deep" / "d.pod5", single);

  constexpr int kThreads = 6;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const bool on_single = t % 3 == 2;
      std::vector<std::string> ids;
      std::map<std::string, const ManifestRead*> want;
      for (std::size_t k = t; k < tree_->reads.size(); k += 7) {
        const auto& r = tree_->reads[k];
        if (on_single && r.file != "sub/deep/d.pod5") continue;
        ids.push_back(r.id);
        want[r.id] = &r;
      }
      for (int call = 0; call < 3; ++call) {
        auto got = read_signals_by_ids((on_single ? single : shared).string(), ids);
        if (!got) {
          failures[t] = got.error();
          return;
        }
        if (got->size() != want.size()) {
          failures[t] = "wrong count";
          return;
        }
        for (const auto& s : *got) {
          auto it = want.find(s.read_id);
          if (it == want.end() || s.signal != it->second->samples ||
              s.calibration_scale != it->second->calibration_scale) {
            failures[t] = "wrong read " + s.read_id;
            return;
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

}  // namespace
}  // namespace orvalune::pod5
