/*
 * Checks the in-memory read index and the Reader that builds it. ReadIndex::lookup is compared
 * with a brute-force scan over stably sorted entries, and sort_read_index_entries is checked for
 * order and for keeping every entry on random, shared-prefix, duplicated and small inputs. The
 * ReaderIndex fixture writes the small and sidecars scenarios once; each test opens Readers on
 * them and compares the index with the reads as written, either scanned from the identifier column
 * or supplied by a .p5s sidecar installed next to base.pod5. TearDown deletes that sidecar after
 * every test, so each test starts from a base.pod5 without one.
 */
#include "orvalune/pod5/reader/read_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "orvalune/pod5/reader/file_reader.hpp"
#include "orvalune/pod5/uuid.hpp"
#include "p5s_fixture.hpp"
#include "suite_setup.hpp"

namespace orvalune::pod5 {
namespace {

using testing::Scenario;
namespace fs = std::filesystem;

// The parse result is dereferenced without a check, so only well-formed identifier texts from the
// scenarios may be passed here.
ReadId id_of(const std::string& text) { return *parse_uuid(text); }

// Brute force: scan every entry.
std::optional<ReadPosition> linear_lookup(const std::vector<ReadIndexEntry>& entries, const ReadId& id) {
  // Each match overwrites the previous one, so among duplicates the last in entry order wins; an
  // empty vector or a miss leaves std::nullopt.
  std::optional<ReadPosition> last;
  for (const auto& e : entries)
    if (e.read_id == id) last = ReadPosition{e.batch_idx, e.row_idx};
  return last;
}

// The index must agree with the scan on hits, on misses and on which duplicate it returns.
TEST(ReadIndexLookup, MatchesALinearScanIncludingDuplicatesAndMisses) {
  // A fixed seed makes every run build the same entries, so a failure reproduces.
  std::mt19937 rng(3);
  // Sizes 0 to 3 cover the empty and tiny cases, and 257 is one past a power of two.
  for (std::size_t n : {0u, 1u, 2u, 3u, 7u, 64u, 257u}) {
    std::vector<ReadIndexEntry> entries;
    for (std::size_t i = 0; i < n; ++i) {
      ReadId id{};
      // Identifiers differ only in byte 0 (0 to 39) and byte 15 (0 or 1), so there are at most 80
      // distinct values and n=257 must repeat some.
      id[0] = static_cast<std::uint8_t>(rng() % 40);  // few distinct ids: many duplicates
      id[15] = static_cast<std::uint8_t>(rng() % 2);
      // Batch i and row 3i make every entry distinguishable, so a lookup that returns the wrong
      // one of several equal identifiers shows up as a different position.
      entries.push_back({id, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i * 3)});
    }
    // Sort stably so that "last of the equal entries" is defined for the brute force as well.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return read_id_less(a.read_id, b.read_id); });
    // The index is built from the already sorted entries, the same vector the brute force scans.
    const ReadIndex index(entries);
    // Byte 0 is probed from 0 to 41, while entries only use 0 to 39, so a=40 and a=41 are misses
    // on every size, and the n=0 case makes every probe a miss.
    for (int a = 0; a < 42; ++a) {
      for (int z = 0; z < 2; ++z) {
        ReadId probe{};
        probe[0] = static_cast<std::uint8_t>(a);
        probe[15] = static_cast<std::uint8_t>(z);
        EXPECT_EQ(index.lookup(probe), linear_lookup(entries, probe)) << "n=" << n << " a=" << a;
      }
    }
  }
}

// Random identifiers spread over the buckets of the first pass; identifiers sharing their
// leading bytes crowd into a few (the comparison sort inside a bucket); small inputs skip the
// buckets. Each must come out ordered, every entry kept.
TEST(ReadIndexSort, OrdersRandomClusteredAndDuplicatedIdentifiers) {
  // The seed is fixed so the random, clustered and duplicated inputs are the same on each run.
  std::mt19937_64 rng(11);
  struct Case {
    const char* name;
    std::size_t n;
    int random_bytes_from;  // bytes before this one are 0xAB in every identifier
    int distinct;           // 0: all random, else ids drawn from this many values
  };
  // Each case sets a size and a shape: 20000 fully random identifiers, 5000 with bytes 0 to 2
  // equal, 3000 sharing only byte 0, 4000 drawn from 50 values, and 40 random ones.
  for (const Case& c : {Case{"random", 20000, 0, 0}, Case{"shared prefix", 5000, 3, 0},
                        Case{"bucket of 17+", 3000, 1, 0}, Case{"duplicates", 4000, 0, 50},
                        Case{"small", 40, 0, 0}}) {
    std::vector<ReadId> pool;
    // The pool is filled only for the duplicates case; elsewhere distinct is 0 and the loop does
    // not run.
    for (int k = 0; k < (c.distinct ? c.distinct : 0); ++k) {
      ReadId id{};
      for (auto& b : id) b = static_cast<std::uint8_t>(rng());
      pool.push_back(id);
    }
    std::vector<ReadIndexEntry> entries;
    for (std::size_t i = 0; i < c.n; ++i) {
      ReadId id{};
      if (c.distinct) {
        // With 4000 draws from 50 values, each identifier appears about 80 times.
        id = pool[rng() % pool.size()];
      } else {
        // For example, random_bytes_from 3 gives AB AB AB followed by 13 random bytes in every
        // identifier.
        for (std::size_t b = 0; b < id.size(); ++b)
          id[b] = static_cast<int>(b) < c.random_bytes_from ? 0xAB : static_cast<std::uint8_t>(rng());
      }
      // Batch index i is unique and row 7i is derived from it, so after sorting each entry can be
      // traced back to its original position.
      entries.push_back({id, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i * 7)});
    }
    // The unsorted original is kept so each sorted entry can be checked against the entry it came
    // from.
    auto sorted = entries;
    sort_read_index_entries(sorted);
    ASSERT_EQ(sorted.size(), entries.size()) << c.name;
    EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
      return read_id_less(a.read_id, b.read_id);
    })) << c.name;
    // Every entry kept once: batch indices are unique, so compare them as a set.
    std::vector<std::uint32_t> seen;
    for (const auto& e : sorted) {
      // A row that is still 7 times its batch index shows the fields of an entry moved together
      // during the sort.
      ASSERT_EQ(e.row_idx, e.batch_idx * 7) << c.name;
      // The identifier must be the one originally stored with that batch index, not one from a
      // neighbouring entry.
      ASSERT_EQ(e.read_id, entries[e.batch_idx].read_id) << c.name;
      seen.push_back(e.batch_idx);
    }
    // Equal sizes plus no repeated batch index after sorting means the output is a permutation of
    // the input: nothing lost and nothing duplicated.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << c.name;
  }
}

// Scenarios are written once per suite and shared; tests that install sidecars rely on TearDown to
// remove them again.
class ReaderIndex : public ::testing::Test {
 protected:
  // Fixture writing goes through setup_, and each test's SetUp calls check on it before the test
  // body runs.
  static void SetUpTestSuite() { setup_.run(write_fixtures); }
  void SetUp() override { setup_.check(); }
  static inline suite::Setup setup_;
  static void write_fixtures() {
    small_ = new Scenario(testing::write_scenario("small"));
    side_ = new Scenario(testing::write_scenario("sidecars"));
  }
  static void TearDownTestSuite() {
    if (small_) fs::remove_all(small_->dir);
    if (side_) fs::remove_all(side_->dir);
    delete small_;
    delete side_;
  }
  // Deleting base.pod5.p5s after every test keeps a sidecar installed by one test from changing
  // how the next test's Readers index.
  void TearDown() override {
    if (side_) fs::remove(side_->path("base.pod5.p5s"));
  }

  // A failed open throws rather than returning an empty pointer, so the helper can be used
  // directly in expressions; an uncaught exception fails the test.
  static std::shared_ptr<Reader> open(const Scenario& sc, const std::string& rel) {
    auto r = Reader::open(sc.path(rel));
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
  }
  // The (id text, batch, row) triples of a file as written, sorted by text, which orders like
  // the unsigned bytes.
  static std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>> written(
      const Scenario& sc, const std::string& rel) {
    // Sorting by identifier text gives the same order the index uses, so this can be compared
    // element by element with got.
    std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>> out;
    for (const auto& r : sc.reads_of(rel)) out.emplace_back(r.id, r.batch, r.row);
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>> got(const ReadIndex& index) {
    std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>> out;
    // Entries are taken in the index's own order, so equality with written also checks that the
    // index is sorted.
    for (const auto& e : index.entries()) out.emplace_back(uuid_text(e.read_id), e.batch_idx, e.row_idx);
    return out;
  }
  // Both pointers stay null until setup has written the scenario, which TearDownTestSuite checks
  // before removing directories.
  static Scenario* small_;
  static Scenario* side_;
};
Scenario* ReaderIndex::small_ = nullptr;
Scenario* ReaderIndex::side_ = nullptr;

TEST_F(ReaderIndex, ScanOfTheIdentifierColumnFindsEveryRead) {
  auto reader = open(*small_, "small.pod5");
  auto count = reader->read_count();
  ASSERT_TRUE(count.has_value()) << count.error().message();
  // The small scenario's small.pod5 holds 12 reads.
  EXPECT_EQ(*count, 12u);
  auto index = reader->read_index();
  ASSERT_TRUE(index.has_value()) << index.error().message();
  EXPECT_EQ(got(**index), written(*small_, "small.pod5"));
  for (const auto& r : small_->reads_of("small.pod5")) {
    EXPECT_EQ((*index)->lookup(id_of(r.id)), (ReadPosition{r.batch, r.row})) << r.id;
  }
  EXPECT_EQ((*index)->lookup(ReadId{}), std::nullopt);
  // Pointer equality shows the second call returns the same stored object instead of building a
  // new index.
  EXPECT_EQ(*reader->read_index(), *index) << "the stored index is returned again";
  // The sidecar path is the POD5 path with ".p5s" appended, for example small.pod5 becomes
  // small.pod5.p5s.
  EXPECT_EQ(reader->p5s_path(), fs::path(small_->path("small.pod5").native() + ".p5s"));
}

TEST_F(ReaderIndex, EmptyTablesAndMissingTablesAndBadIdentifiers) {
  auto empty = open(*small_, "empty.pod5");
  EXPECT_EQ(empty->read_count(), 0u);
  auto index = empty->read_index();
  ASSERT_TRUE(index.has_value()) << index.error().message();
  EXPECT_TRUE((*index)->empty());
  // An identifier from another file of the scenario misses in an empty index rather than failing.
  EXPECT_EQ((*index)->lookup(id_of(small_->reads.front().id)), std::nullopt);

  auto no_table = open(*small_, "no_reads_table.pod5");
  // Both the count and the index fail with the same kind and message when the reads table is
  // absent.
  for (const auto& error : {no_table->read_count().error(), no_table->read_index().error()}) {
    EXPECT_EQ(error.kind(), ErrorKind::MissingRequiredField);
    EXPECT_EQ(error.message(), "Missing required field: reads table");
  }

  // A file that has a path but no UUID identifier can have no trusted sidecar, so it cannot be
  // indexed; its count needs no identity.
  auto bad = open(*small_, "bad_ident.pod5");
  // Counting succeeds with 2 reads even though indexing the same file fails.
  EXPECT_EQ(bad->read_count(), 2u);
  auto failed = bad->read_index();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::InvalidUuid);
  // rfind with position 0 returns 0 only when the message starts with this text, so it is a prefix
  // check.
  EXPECT_EQ(failed.error().message().rfind("Invalid UUID: invalid length", 0), 0u)
      << failed.error().message();
}

// Eight threads ask for the index and the count at once; every one must see the same stored index
// and the count 12.
TEST_F(ReaderIndex, ConcurrentFirstCallsShareOneStoredIndex) {
  auto reader = open(*small_, "small.pod5");
  std::vector<const ReadIndex*> seen(8, nullptr);
  std::vector<std::uint64_t> counts(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto index = reader->read_index();
      seen[t] = index ? *index : nullptr;
      auto n = reader->read_count();
      counts[t] = n ? *n : 0;
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < 8; ++t) {
    EXPECT_NE(seen[t], nullptr);
    EXPECT_EQ(seen[t], seen[0]);
    EXPECT_EQ(counts[t], 12u);
  }
}

TEST_F(ReaderIndex, AValidSidecarSuppliesTheIndexInsteadOfTheScan) {
  // Identity valid, but read 1 points at read 2's row: only a sidecar can say that.
  testing::install_sidecar(*side_, "row_other_read.p5s", "base.pod5");
  auto reader = open(*side_, "base.pod5");
  auto index = reader->read_index();
  ASSERT_TRUE(index.has_value()) << index.error().message();
  const auto reads = side_->reads_of("base.pod5");
  // A scan would give read 1 its own position, so read 2's position here proves the index came
  // from the sidecar.
  EXPECT_EQ((*index)->lookup(id_of(reads[1].id)), (ReadPosition{reads[2].batch, reads[2].row}));
  EXPECT_EQ((*index)->lookup(id_of(reads[3].id)), (ReadPosition{reads[3].batch, reads[3].row}));

  // Once stored, the index outlives changes to the sidecar.
  fs::remove(side_->path("base.pod5.p5s"));
  // The same Reader returns the same stored index even after its sidecar is deleted.
  EXPECT_EQ(*reader->read_index(), *index);

  // A fresh Reader is opened for each variant because an existing one would keep its stored index.
  for (const char* variant : {"good.p5s", "good_v1_braced.p5s", "good_simple_extra.p5s"}) {
    testing::install_sidecar(*side_, variant, "base.pod5");
    auto fresh = open(*side_, "base.pod5");
    auto idx = fresh->read_index();
    ASSERT_TRUE(idx.has_value()) << variant << ": " << idx.error().message();
    EXPECT_EQ(got(**idx), written(*side_, "base.pod5")) << variant;
  }
}

// Each broken sidecar makes read_index fail with a specific error while read_count still gives 23.
TEST_F(ReaderIndex, AnUnusableSidecarFailsTheIndexButNotTheCount) {
  const std::string p5s = side_->path("base.pod5.p5s").string();
  struct Case {
    const char* variant;
    ErrorKind kind;
    std::string message_start;
    bool metadata_usable;  // the lenient view does not read the entries
  };
  const Case cases[] = {
      {"version3.p5s", ErrorKind::Parse,
       "Parse error: .p5s version 3 unsupported (this kelvo reads 1 and 2)", false},
      {"stale_id.p5s", ErrorKind::Parse, "Parse error: " + p5s + " does not match this POD5 file",
       false},
      {"collection.p5s", ErrorKind::Parse, "Parse error: " + p5s + " is a collection sidecar",
       false},
      {"corrupt.p5s", ErrorKind::Parse, "Parse error: " + p5s + " is not a readable .p5s sidecar",
       false},
      {"batch_idx_i32.p5s", ErrorKind::Parse, "Parse error: .p5s column 'batch_idx' is not u32",
       true},
      {"no_row_idx.p5s", ErrorKind::Arrow, "Arrow error: ", true},
  };
  // install_sidecar overwrites base.pod5.p5s, so each case starts from its own sidecar.
  for (const auto& c : cases) {
    testing::install_sidecar(*side_, c.variant, "base.pod5");
    auto reader = open(*side_, "base.pod5");
    auto index = reader->read_index();
    ASSERT_FALSE(index.has_value()) << c.variant;
    EXPECT_EQ(index.error().kind(), c.kind) << c.variant;
    EXPECT_EQ(index.error().message().rfind(c.message_start, 0), 0u) << index.error().message();
    // The count is taken from the POD5 file itself, so the failed sidecar does not affect it.
    EXPECT_EQ(reader->read_count(), 23u) << c.variant;
    // Only the two cases whose header can be read keep sidecar metadata available despite the
    // index failure.
    EXPECT_EQ(reader->sidecar_metadata() != nullptr, c.metadata_usable) << c.variant;

    // Nothing was stored: once the cause is gone, the same Reader indexes by scanning.
    fs::remove(side_->path("base.pod5.p5s"));
    // The failure was not stored, so after removing the sidecar the same Reader falls back to
    // scanning the identifier column.
    auto retry = reader->read_index();
    ASSERT_TRUE(retry.has_value()) << c.variant << ": " << retry.error().message();
    EXPECT_EQ(got(**retry), written(*side_, "base.pod5"));
  }

  // A sidecar that exists but cannot be opened is an I/O error, not "no sidecar".
  fs::create_symlink("base.pod5.p5s", side_->path("base.pod5.p5s"));
  auto reader = open(*side_, "base.pod5");
  auto index = reader->read_index();
  ASSERT_FALSE(index.has_value());
  EXPECT_EQ(index.error().kind(), ErrorKind::Io) << index.error().message();
}

// Sidecar metadata is exposed as it was read, but the count and the signal footer always come from
// the POD5 file.
TEST_F(ReaderIndex, SidecarClaimsAreHintsThatNeverChangeTheCounts) {
  const auto& base = side_->file("base.pod5");
  std::uint64_t signal_rows = 0;
  {
    auto plain = open(*side_, "base.pod5");
    ASSERT_NE(plain->signal_ipc_footer(), nullptr);
    // The total signal rows of a Reader with no sidecar are the baseline every case is compared
    // with.
    signal_rows = plain->signal_ipc_footer()->total_rows;
    EXPECT_EQ(plain->sidecar_metadata(), nullptr);
  }
  struct Case {
    const char* variant;
    std::optional<std::uint64_t> claimed_reads;
    bool has_batch_rows;
  };
  // claims_wrong claims 999 reads, claims_bad_text has an unreadable claim and good_simple_extra
  // has no claims at all.
  const Case cases[] = {
      {"good.p5s", 23, true},
      {"claims_wrong.p5s", 999, true},
      {"claims_bad_text.p5s", std::nullopt, false},
      {"good_simple_extra.p5s", std::nullopt, false},
  };
  for (const auto& c : cases) {
    testing::install_sidecar(*side_, c.variant, "base.pod5");
    auto reader = open(*side_, "base.pod5");
    const auto& md = reader->sidecar_metadata();
    ASSERT_NE(md, nullptr) << c.variant;
    // The claimed count is reported as read, for example 999, while read_count below still gives
    // the real 23.
    EXPECT_EQ(md->read_count, c.claimed_reads) << c.variant;
    EXPECT_EQ(md->signal_batch_rows.has_value(), c.has_batch_rows) << c.variant;
    EXPECT_EQ(reader->read_count(), 23u) << c.variant;
    ASSERT_NE(reader->signal_ipc_footer(), nullptr) << c.variant;
    EXPECT_EQ(reader->signal_ipc_footer()->total_rows, signal_rows) << c.variant;
    fs::remove(side_->path("base.pod5.p5s"));
  }
  // The five batches of 5, 5, 5, 5 and 3 rows add up to the 23 reads that every case counts.
  EXPECT_EQ(base.batch_rows, (std::vector<std::uint64_t>{5, 5, 5, 5, 3}));
}

}  // namespace
}  // namespace orvalune::pod5
