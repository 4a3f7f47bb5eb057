// The dataset's identifier index: the owning file of every identifier (the last file holding a
// duplicate), and a build whose cost grows with the reads, not with reads times files.

#include "orvalune/pod5/reader/id_index.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <new>
#include <random>

#include "orvalune/pod5/reader/dataset.hpp"
#include "orvalune/pod5/reader/file_reader.hpp"
#include "pod5file_support.hpp"
#include "suite_setup.hpp"

// Every byte this test executable allocates through operator new, on any thread.
namespace {
std::atomic<std::uint64_t> g_allocated{0};
}
void* operator new(std::size_t n) {
  g_allocated.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The array forms too: under AddressSanitizer they do not go through operator new.
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace orvalune::pod5 {
namespace {

ReadId random_id(std::mt19937_64& rng) {
  ReadId id;
  for (auto& b : id) b = static_cast<std::uint8_t>(rng());
  return id;
}

std::unique_ptr<ReadIndex> index_of(std::vector<ReadId> ids) {
  std::vector<ReadIndexEntry> entries;
  for (std::size_t i = 0; i < ids.size(); ++i) entries.push_back({ids[i], 0, static_cast<std::uint32_t>(i)});
  sort_read_index_entries(entries);
  return std::make_unique<ReadIndex>(entries);
}

// Against a brute-force map filled in file order: random identifiers, identifiers repeated
// within a file and across files, empty files, and identifiers that differ in one bit only. The
// table is filled in one region, in regions side by side, and in regions so small that they fill
// up and the table is filled again as one.
TEST(IdIndexTable, OwnersMatchALastFileWinsMap) {
  std::mt19937_64 rng(17);
  std::vector<std::unique_ptr<ReadIndex>> files;
  std::map<ReadId, std::size_t> expected;
  std::vector<ReadId> earlier;
  for (std::size_t f = 0; f < 60; ++f) {
    std::vector<ReadId> ids;
    const std::size_t n = f % 7 == 3 ? 0 : rng() % 3000;
    for (std::size_t i = 0; i < n; ++i) {
      ReadId id = random_id(rng);
      if (i % 5 == 1 && !earlier.empty()) id = earlier[rng() % earlier.size()];  // held before
      if (i % 11 == 2 && !ids.empty()) id = ids.back();                          // twice in one file
      if (i % 13 == 4) id = ReadId{}, id[15] = static_cast<std::uint8_t>(1u << (rng() % 8));
      ids.push_back(id);
    }
    for (const ReadId& id : ids) expected[id] = f, earlier.push_back(id);
    files.push_back(index_of(ids));
  }
  std::vector<const ReadIndex*> pointers;
  for (const auto& f : files) pointers.push_back(f.get());
  for (std::size_t regions : {0, 1, 2, 7, 100000}) {
    auto index = IdIndex::build(pointers, {}, regions);
    ASSERT_TRUE(index.has_value()) << index.error().message();
    EXPECT_EQ(index->size(), expected.size()) << regions;
    for (const auto& [id, file] : expected) {
      ASSERT_EQ(index->owner(id), file) << regions;
      // The entry it names is the one a search of the owner's index finds (the last of equal ones).
      const auto located = index->locate(id);
      ASSERT_TRUE(located.has_value());
      ASSERT_EQ(located->index, pointers[file]);
      ASSERT_EQ(std::optional<std::size_t>(located->entry), pointers[file]->find(id)) << regions;
    }
    for (int k = 0; k < 1000; ++k) EXPECT_EQ(index->owner(random_id(rng)), std::nullopt) << regions;
  }

  auto empty = IdIndex::build({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->owner(random_id(rng)), std::nullopt);
}

// Many in-memory copies of one fixture file, each with identifiers of its own (the fixture's
// identifiers with the copy's number written into them, wherever the file holds them); every
// tenth copy keeps the identifiers of the copy before it.
class ManyFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setup_.run(write_fixtures); }
  void SetUp() override { setup_.check(); }
  static inline suite::Setup setup_;
  static void write_fixtures() {
    test::TempDir dir;
    const auto path = dir / "multi_batch.pod5";
    const std::string cmd = std::string(NERIT_PYTHON) + " " + NERIT_SOURCE_DIR +
                            "/tests/pod5_writer.py fixture multi_batch " + path.string();
    suite::require(std::system(cmd.c_str()) == 0, "the writer failed: " + cmd);
    image_ = new std::vector<std::uint8_t>(test::read_bytes(path));
    ids_ = new std::vector<ReadId>();
    for (const auto& r : test::read_expected(path)) ids_->push_back(r.read_id);
  }
  static void TearDownTestSuite() {
    delete image_;
    delete ids_;
  }

  static ReadId renumbered(const ReadId& id, std::uint32_t copy) {
    ReadId out = id;
    std::memcpy(out.data() + 4, &copy, 4);
    return out;
  }

  struct Copies {
    std::shared_ptr<Dataset> dataset;
    std::map<ReadId, std::size_t> owners;
  };
  static Copies copies(std::uint32_t n) {
    Copies out;
    std::vector<DatasetFile> files;
    for (std::uint32_t f = 0; f < n; ++f) {
      const std::uint32_t number = f % 10 == 9 ? f - 1 : f;
      std::vector<std::uint8_t> bytes = *image_;
      for (const ReadId& id : *ids_) {
        const ReadId to = renumbered(id, number);
        for (auto it = bytes.begin();
             (it = std::search(it, bytes.end(), id.begin(), id.end())) != bytes.end(); it += 16) {
          std::copy(to.begin(), to.end(), it);
        }
        out.owners[to] = f;
      }
      auto reader = Reader::open_bytes(bytes);
      EXPECT_TRUE(reader.has_value());
      files.push_back({"copy" + std::to_string(f) + ".pod5", *reader});
    }
    out.dataset = std::make_shared<Dataset>(std::move(files));
    return out;
  }

  static std::vector<std::uint8_t>* image_;
  static std::vector<ReadId>* ids_;
};
std::vector<std::uint8_t>* ManyFiles::image_ = nullptr;
std::vector<ReadId>* ManyFiles::ids_ = nullptr;

TEST_F(ManyFiles, EveryIdentifierMapsToTheLastFileHoldingIt) {
  const Copies c = copies(200);
  auto index = c.dataset->id_index();
  ASSERT_TRUE(index.has_value()) << index.error().message();
  EXPECT_EQ((*index)->size(), c.owners.size());
  for (const auto& [id, file] : c.owners) ASSERT_EQ((*index)->owner(id), file) << uuid_text(id);
}

// Memory allocated while the identifier index is built, per read: a few bytes whatever the number
// of files. A table copied or rebuilt file by file allocates reads x files; a node-based map
// grown file by file allocates well over a hundred bytes per read (nodes, and bucket arrays
// reallocated again and again as it grows).
TEST_F(ManyFiles, BuildAllocatesAFewBytesPerReadWhateverTheNumberOfFiles) {
  const auto bytes_per_read = [](std::uint32_t n_files) {
    const Copies c = copies(n_files);
    for (const auto& f : c.dataset->files()) EXPECT_TRUE(f.reader->read_index().has_value());
    const std::uint64_t before = g_allocated.load();
    EXPECT_TRUE(c.dataset->id_index().has_value());
    const std::uint64_t reads = std::uint64_t{n_files} * ids_->size();
    return static_cast<double>(g_allocated.load() - before) / static_cast<double>(reads);
  };
  const double few = bytes_per_read(1000), many = bytes_per_read(4000);
  EXPECT_GT(few, 6.0);  // the table itself is counted
  EXPECT_LT(many, few * 1.25) << "few files: " << few << " B/read, many: " << many << " B/read";
  EXPECT_LT(many, 32.0);
}

}  // namespace
}  // namespace orvalune::pod5
