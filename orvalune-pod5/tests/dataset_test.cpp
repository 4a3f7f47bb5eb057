/*
 * Tests how POD5 sources become datasets. collect_pod5 walks a directory, or takes a single
 * non-directory path as it is. Dataset::open_with and cached_dataset turn the walked paths into a
 * path-sorted list of files whose Readers are shared, and id_index maps each read identifier to a
 * position in that list. The fixture writes two scenarios and a scratch directory once per suite
 * and removes them at teardown. Each test works in its own subdirectory because the reader and
 * dataset caches are process-wide and would otherwise hand one test's objects to another. Later
 * tests truncate, rewrite, backdate and delete files to check that a changed file leaves both
 * caches and is opened again.
 */
#include "orvalune/pod5/reader/dataset.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>

#include "orvalune/pod5/reader/cache.hpp"
#include "orvalune/pod5/uuid.hpp"
#include "p5s_fixture.hpp"
#include "suite_setup.hpp"

namespace orvalune::pod5 {
namespace {

using testing::Scenario;
namespace fs = std::filesystem;

// Suite-wide state is held in static raw pointers: write_fixtures creates them through setup_, and
// TearDownTestSuite deletes them. They stay null until written, so teardown can tell what was
// never made.
class Datasets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setup_.run(write_fixtures); }
  void SetUp() override { setup_.check(); }
  static inline suite::Setup setup_;
  static void write_fixtures() {
    tree_ = new Scenario(testing::write_scenario("tree"));
    small_ = new Scenario(testing::write_scenario("small"));
    scratch_ = new fs::path(testing::fresh_temp_dir("dataset_scratch"));
  }
  // Each pointer is tested before its directory is removed because write_fixtures may have stopped
  // partway. The deletes need no test, since deleting a null pointer does nothing.
  static void TearDownTestSuite() {
    for (const Scenario* sc : {tree_, small_})
      if (sc) fs::remove_all(sc->dir);
    if (scratch_) fs::remove_all(*scratch_);
    delete tree_;
    delete small_;
    delete scratch_;
  }
  // A new directory under the scratch area (every test uses its own paths: caches are shared).
  static fs::path dir(const std::string& name) {
    // create_directories does not fail on an existing directory, so two calls with one name return
    // the same path and reuse its contents.
    fs::path d = *scratch_ / name;
    fs::create_directories(d);
    return d;
  }
  // The target's parent is created first. copy_file is called without overwrite options, so it
  // throws if the target already exists; the one overwrite later in this file passes
  // overwrite_existing.
  static void copy_small(const std::string& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(small_->path(from), to);
  }
  static Scenario* tree_;
  static Scenario* small_;
  static fs::path* scratch_;
};
// Null until write_fixtures runs, which is what the teardown checks rely on.
Scenario* Datasets::tree_ = nullptr;
Scenario* Datasets::small_ = nullptr;
fs::path* Datasets::scratch_ = nullptr;

// The walk's order is free, so only its set is compared, after sorting both lists. files() must
// already come in sorted path order without sorting.
TEST_F(Datasets, NestedDirectoryYieldsEveryPod5FileSortedByPath) {
  std::vector<fs::path> expected;
  for (const auto& f : tree_->files) expected.push_back(tree_->path(f.file));
  std::sort(expected.begin(), expected.end());

  std::vector<fs::path> walked;
  ASSERT_TRUE(collect_pod5(tree_->dir, walked).has_value());
  std::sort(walked.begin(), walked.end());
  EXPECT_EQ(walked, expected) << "upper-case extensions and further suffixes are ignored";

  auto ds = Dataset::open_with(tree_->dir);
  ASSERT_TRUE(ds.has_value()) << ds.error().message();
  std::vector<fs::path> files;
  for (const auto& f : (*ds)->files()) files.push_back(f.path);
  EXPECT_EQ(files, expected);

  // The identifier index maps every read to its file's position.
  auto index = (*ds)->id_index();
  ASSERT_TRUE(index.has_value()) << index.error().message();
  EXPECT_EQ((*index)->size(), tree_->reads.size());
  for (const auto& r : tree_->reads) {
    // owner yields a position in files(). parse_uuid's result is dereferenced unchecked, so every
    // scenario id must parse.
    auto owner = (*index)->owner(*parse_uuid(r.id));
    ASSERT_TRUE(owner.has_value()) << r.id;
    EXPECT_EQ(files[*owner], tree_->path(r.file)) << r.id;
  }
}

TEST_F(Datasets, LinksAndLoopsOpenEachFileOnce) {
  const fs::path d = dir("links");
  copy_small("small.pod5", d / "x.pod5");
  // A relative link target resolves against the link's own directory, so alias.pod5 points at
  // x.pod5 beside it.
  fs::create_symlink("x.pod5", d / "alias.pod5");
  fs::create_directories(d / "sub");
  // Two links back to ancestors: without loop detection the walk would branch without end.
  fs::create_symlink("..", d / "sub" / "up");
  fs::create_symlink(".", d / "sub" / "here");
  // An absolute link back to d itself, the third way back into an ancestor.
  fs::create_symlink(d, d / "sub" / "root");

  std::vector<fs::path> walked;
  ASSERT_TRUE(collect_pod5(d, walked).has_value());
  std::sort(walked.begin(), walked.end());
  // Only the two top-level names come back. Nothing reached through sub/up, sub/here or sub/root
  // appears, so each real directory is walked once.
  EXPECT_EQ(walked, (std::vector<fs::path>{d / "alias.pod5", d / "x.pod5"}));

  auto ds = Dataset::open_with(d);
  ASSERT_TRUE(ds.has_value()) << ds.error().message();
  // Both names resolve to one canonical file, so the dataset keeps a single entry. That entry
  // takes the first name in sorted order ("alias" before "x"), while its Reader carries the
  // canonical target's path.
  ASSERT_EQ((*ds)->files().size(), 1u);
  EXPECT_EQ((*ds)->files()[0].path, d / "alias.pod5") << "first path of the sorted list wins";
  EXPECT_EQ((*ds)->files()[0].reader->path(), fs::canonical(d / "x.pod5"));
}

TEST_F(Datasets, CachedDatasetIsSharedAcrossCallsAndLinkedNames) {
  const fs::path d = dir("shared");
  copy_small("small.pod5", d / "a.pod5");
  fs::create_directory_symlink(d, *scratch_ / "shared_link");

  auto first = cached_dataset(d);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // A file added now is not noticed: the cached dataset is returned without a walk.
  copy_small("small.pod5", d / "b.pod5");
  auto again = cached_dataset(d);
  // The link resolves to the same canonical directory, so it hits the dataset entry created by the
  // first call.
  auto linked = cached_dataset(*scratch_ / "shared_link");
  ASSERT_TRUE(again.has_value() && linked.has_value());
  EXPECT_EQ(first->get(), again->get());
  EXPECT_EQ(first->get(), linked->get());
  EXPECT_EQ((*again)->files().size(), 1u);

  // Readers are shared between datasets through the reader cache.
  auto single = cached_dataset(d / "a.pod5");
  ASSERT_TRUE(single.has_value());
  // The file path is a different source and gets its own dataset entry.
  EXPECT_NE(single->get(), first->get());
  EXPECT_EQ((*single)->files()[0].reader.get(), (*first)->files()[0].reader.get());
}

TEST_F(Datasets, SourcesWithoutUsableFilesFail) {
  const fs::path empty = dir("empty");
  // The quote and the backslash in this name come back escaped inside the bracketed source list,
  // as the expected text shows.
  const fs::path odd = dir("we\"ird\\name");
  const fs::path missing = *scratch_ / "missing.pod5";
  const fs::path mixed = dir("mixed");
  copy_small("small.pod5", mixed / "a.pod5");
  copy_small("small.pod5", mixed / "b.pod5");
  fs::resize_file(mixed / "b.pod5", 1000);  // cut short, as by an interrupted copy
  const fs::path text = dir("text") / "notes.dat";
  std::ofstream(text) << "plain text";

  struct Case {
    fs::path source;
    ErrorKind kind;
    std::string message;  // exact, or empty to check only the kind
  };
  // The walked b.pod5 is named in front of its error. The text file was given directly as the
  // source, so its error carries no path.
  const Case cases[] = {
      {empty, ErrorKind::InvalidState,
       "Invalid state: no POD5 files found matching '.pod5' in: [\"" + empty.string() + "\"]"},
      {odd, ErrorKind::InvalidState,
       "Invalid state: no POD5 files found matching '.pod5' in: [\"" + scratch_->string() +
           "/we\\\"ird\\\\name\"]"},
      {missing, ErrorKind::Io, ""},
      // A file found by the walk is named, so that the user knows which one to remove.
      {mixed, ErrorKind::SignatureMismatch,
       (mixed / "b.pod5").string() + ": File signature mismatch - file may be truncated or corrupted"},
      {text, ErrorKind::InvalidSignature, "Invalid POD5 signature"},
  };
  for (const auto& c : cases) {
    for (int attempt = 0; attempt < 2; ++attempt) {  // nothing is cached on failure
      auto ds = cached_dataset(c.source);
      ASSERT_FALSE(ds.has_value()) << c.source;
      EXPECT_EQ(ds.error().kind(), c.kind) << c.source << ": " << ds.error().message();
      if (!c.message.empty()) {
        EXPECT_EQ(ds.error().message(), c.message);
      }
    }
  }
  // Any name is accepted for a file source.
  copy_small("small.pod5", dir("other_ext") / "reads.bin");
  // Inside a walked directory this name would be skipped, since it lacks the .pod5 ending.
  auto named = cached_dataset(*scratch_ / "other_ext" / "reads.bin");
  ASSERT_TRUE(named.has_value()) << named.error().message();
}

TEST_F(Datasets, EagerIndexingFollowsTheAutoindexLimit) {
  const fs::path d = dir("autoindex");
  copy_small("small.pod5", d / "lazy.pod5");
  copy_small("small.pod5", d / "eager.pod5");
  copy_small("empty.pod5", d / "empty.pod5");

  ::setenv("ORVALUNE_AUTOINDEX_MAX", "0", 1);
  auto lazy = cached_reader(d / "lazy.pod5");
  auto empty = cached_reader(d / "empty.pod5");
  ::unsetenv("ORVALUNE_AUTOINDEX_MAX");
  ASSERT_TRUE(lazy.has_value() && empty.has_value());
  // small.pod5's 12 reads exceed the limit of 0, so its index was not built at open.
  EXPECT_EQ((*lazy)->read_index_if_built(), nullptr);
  EXPECT_NE((*empty)->read_index_if_built(), nullptr) << "0 reads is within any limit";
  // read_index() builds the index on demand and keeps it, as the next check shows.
  ASSERT_TRUE((*lazy)->read_index().has_value());
  EXPECT_NE((*lazy)->read_index_if_built(), nullptr);

  // Opened under the default limit, which covers 12 reads, so the index is built at open.
  auto eager = cached_reader(d / "eager.pod5");
  ASSERT_TRUE(eager.has_value());
  EXPECT_NE((*eager)->read_index_if_built(), nullptr);
  EXPECT_EQ((*eager)->read_index_if_built()->size(), 12u);
}

TEST_F(Datasets, IdentifierIndexPrefersTheLastFileAndRemembersFailure) {
  const fs::path d = dir("duplicates");
  copy_small("small.pod5", d / "1.pod5");
  copy_small("small.pod5", d / "2.pod5");  // same reads, another file
  auto ds = cached_dataset(d);
  ASSERT_TRUE(ds.has_value());
  auto index = (*ds)->id_index();
  ASSERT_TRUE(index.has_value());
  // Both files hold the same 12 identifiers, so the index has one entry per identifier rather than
  // 24.
  EXPECT_EQ((*index)->size(), 12u);
  // Every identifier maps to position 1, the later file in sorted order ("1.pod5" before
  // "2.pod5").
  for (const auto& e : (*(*ds)->files()[0].reader->read_index())->entries()) {
    EXPECT_EQ((*index)->owner(e.read_id), 1u) << uuid_text(e.read_id);
  }

  const fs::path broken = dir("broken");
  copy_small("small.pod5", broken / "a.pod5");
  copy_small("no_reads_table.pod5", broken / "b.pod5");
  auto bds = cached_dataset(broken);
  // The dataset opens because b.pod5 passes the open. Its missing reads table surfaces only when
  // the index is built, and the file's error is wrapped as InvalidState with the walked path in
  // front.
  ASSERT_TRUE(bds.has_value()) << bds.error().message();
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto failed = (*bds)->id_index();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), ErrorKind::InvalidState);
    EXPECT_EQ(failed.error().message(),
              "Invalid state: " + (broken / "b.pod5").string() + ": Missing required field: reads table");
  }
}

TEST_F(Datasets, AFileChangedOnDiskIsDroppedFromBothCachesAndOpenedAfresh) {
  const fs::path d = dir("changing");
  copy_small("small.pod5", d / "a.pod5");
  copy_small("small.pod5", d / "b.pod5");
  // Canonical because the cached lambda below looks Readers up by canonical native path.
  const fs::path a = fs::canonical(d / "a.pod5"), b = fs::canonical(d / "b.pod5");
  auto tree = cached_dataset(d);
  auto single = cached_dataset(d / "a.pod5");
  ASSERT_TRUE(tree.has_value() && single.has_value());
  const std::shared_ptr<Reader> old_a = (*tree)->files()[0].reader, reader_b = (*tree)->files()[1].reader;
  // Positions in files(): both covers files 0 and 1, first covers file 0 only.
  const std::size_t both[] = {0, 1}, first[] = {0};
  ASSERT_TRUE((*tree)->check_unchanged_on_disk(both).has_value());

  // Reads the global reader cache under its mutex without opening anything, so looking cannot
  // itself refill the cache.
  auto cached = [](const fs::path& file) -> Reader* {
    std::lock_guard lock(GLOBAL_CACHE().mutex);
    auto it = GLOBAL_CACHE().readers.find(file.native());
    return it == GLOBAL_CACHE().readers.end() ? nullptr : it->second.get();
  };
  // Checks for the dataset key with flag true and extension ".pod5", the key these lookups take
  // cached_dataset to store for a plain source.
  auto dataset_cached = [](const fs::path& source) {
    auto lock = DatasetCache::lock();
    return GLOBAL_DATASET_CACHE().datasets.contains(DatasetKey{{cache_key(source)}, true, ".pod5"});
  };

  fs::resize_file(d / "a.pod5", 1000);  // truncated in place: same inode, shorter
  const std::string changed =
      "I/O error: file changed on disk since it was opened; the next call opens it afresh";
  for (int attempt = 0; attempt < 2; ++attempt) {  // reported by every holder of the old Reader
    auto st = (*tree)->check_unchanged_on_disk(both);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().kind(), ErrorKind::Io);
    // The directory dataset puts the walked path in front of the shared text.
    EXPECT_EQ(st.error().message(), (d / "a.pod5").string() + ": " + changed);
  }
  auto alone = (*single)->check_unchanged_on_disk(first);
  ASSERT_FALSE(alone.has_value());
  EXPECT_EQ(alone.error().message(), changed) << "a single-file source is named by the caller";
  // The Reader and both datasets built on it are gone; the other file's Reader stays.
  EXPECT_EQ(cached(a), nullptr);
  EXPECT_EQ(cached(b), reader_b.get());
  EXPECT_FALSE(dataset_cached(d));
  EXPECT_FALSE(dataset_cached(d / "a.pod5"));

  // Opened afresh: the cut file now fails its own open, named within the directory ...
  auto cut = cached_dataset(d);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message(), (d / "a.pod5").string() +
                                       ": File signature mismatch - file may be truncated or corrupted");
  // ... and once restored it is a new Reader beside the unchanged one.
  fs::copy_file(small_->path("small.pod5"), d / "a.pod5", fs::copy_options::overwrite_existing);
  auto fresh = cached_dataset(d);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  EXPECT_NE(fresh->get(), tree->get());
  // Compares shared_ptrs: a new Reader for a, and the same object for b.
  EXPECT_NE((*fresh)->files()[0].reader, old_a);
  EXPECT_EQ((*fresh)->files()[1].reader, reader_b);
  EXPECT_TRUE((*fresh)->check_unchanged_on_disk(both).has_value());

  // Other changes of identity: a new modification time alone, and removal. A Reader found
  // changed through the reader cache is replaced there without an error.
  const Reader* before = cached(b);
  // Backdating by 10 seconds changes only the modification time; the size and content stay the
  // same.
  fs::last_write_time(d / "b.pod5", fs::last_write_time(d / "b.pod5") - std::chrono::seconds(10));
  auto reopened = cached_reader(d / "b.pod5");
  ASSERT_TRUE(reopened.has_value());
  EXPECT_NE(reopened->get(), before);
  EXPECT_FALSE(dataset_cached(d)) << "the dataset held the replaced Reader";
  // fresh still holds a's Reader after the file is deleted, so checking it reports the operating
  // system's error inside the text.
  fs::remove(d / "a.pod5");
  auto gone = (*fresh)->check_unchanged_on_disk(first);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), (d / "a.pod5").string() +
                                        ": I/O error: file changed on disk since it was opened (No "
                                        "such file or directory); the next call opens it afresh");
}

TEST(CollectPod5, TakesNamesEndingInTheExactExtension) {
  const fs::path d = testing::fresh_temp_dir("names");
  struct Case {
    std::string name;
    bool taken;
  };
  // A name is taken only when it ends in ".pod5" byte for byte, with case respected, and is valid
  // UTF-8.
  const Case cases[] = {
      {"a.pod5", true},
      {".pod5", true},  // longer than 4 bytes and ends with ".pod5"
      {"run.1.pod5", true},
      {"A.POD5", false},
      {"a.Pod5", false},
      {"a.pod5.bak", false},
      {"a.pod", false},
      {"pod5", false},
      {"\xff\xfe.pod5", false},  // not UTF-8
      {"caf\xc3\xa9.pod5", true},
  };
  std::vector<fs::path> want;
  for (const auto& c : cases) {
    const std::string& name = c.name;
    // Each file holds one byte. The walk judges names only and never opens the files.
    std::ofstream(d / name) << "x";
    if (c.taken) want.push_back(d / name);
  }
  fs::create_directory(d / "dir.pod5");  // a directory is walked, not taken
  std::ofstream(d / "dir.pod5" / "inner.pod5") << "x";
  want.push_back(d / "dir.pod5" / "inner.pod5");
  fs::create_symlink(d / "gone", d / "dangling.pod5");  // unreadable metadata: a non-directory
  want.push_back(d / "dangling.pod5");

  std::vector<fs::path> walked;
  ASSERT_TRUE(collect_pod5(d, walked).has_value());
  std::sort(walked.begin(), walked.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(walked, want);

  // A non-directory source is taken whatever its name, existing or not.
  for (const fs::path& source : {d / "A.POD5", d / "missing"}) {
    std::vector<fs::path> one;
    ASSERT_TRUE(collect_pod5(source, one).has_value());
    EXPECT_EQ(one, std::vector<fs::path>{source});
  }
  fs::remove_all(d);
}

// A path that can be canonicalized is resolved through links and ".." segments. One that cannot be
// (missing, relative, or holding a NUL byte) is returned byte for byte.
TEST(CacheKey, CanonicalOrAsGiven) {
  const fs::path d = testing::fresh_temp_dir("cache_key");
  fs::create_directory(d / "real");
  fs::create_directory_symlink(d / "real", d / "link");
  EXPECT_EQ(cache_key(d / "link" / ".." / "link"), fs::canonical(d / "real"));
  EXPECT_EQ(cache_key("relative/does/not/exist"), fs::path("relative/does/not/exist"));
  // The embedded NUL makes the path unresolvable, so the key keeps every byte, NUL included.
  const std::string with_nul = (d / "real").string() + std::string("\0x", 2);
  EXPECT_EQ(cache_key(with_nul).native(), with_nul);
  fs::remove_all(d);
}

}  // namespace
}  // namespace orvalune::pod5
