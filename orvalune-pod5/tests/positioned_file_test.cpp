// Positioned reads of signal bytes: what a call does when the file under it changes, and how
// requested ranges are merged into requests.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "../src/direct_reads.hpp"
#include "../src/positioned_file.hpp"
#include "orvalune/pod5/reader/file_reader.hpp"

namespace orvalune::pod5 {
namespace {

struct TempFile {
  std::filesystem::path path;
  explicit TempFile(std::size_t size) {
    path = std::filesystem::temp_directory_path() / ("positioned_" + std::to_string(::getpid()) + ".bin");
    std::vector<char> bytes(size);
    std::iota(bytes.begin(), bytes.end(), 0);
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  ~TempFile() { std::filesystem::remove(path); }
  FileIdentity identity() const {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return identity_of(st);
  }
};

TEST(PositionedFile, ReadsExactBytesAndRefusesAFileCutShortOrReplaced) {
  TempFile file(10'000);
  auto opened = PositionedFile::open(file.path, file.identity());
  ASSERT_TRUE(opened) << opened.error().message();
  std::vector<std::uint8_t> out(100);
  ASSERT_TRUE(opened->read_exact(5'000, out));
  EXPECT_EQ(out[0], static_cast<std::uint8_t>(5'000 % 256));
  EXPECT_EQ(out[99], static_cast<std::uint8_t>(5'099 % 256));

  // Cut short while open: the read that runs past the new end fails instead of faulting.
  const FileIdentity before = file.identity();
  std::filesystem::resize_file(file.path, 5'050);
  auto cut = opened->read_exact(5'000, out);
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().message().find("cut short"), std::string::npos) << cut.error().message();

  // A later call that opens the path again sees another file and says so.
  auto again = PositionedFile::open(file.path, before);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("file changed on disk since it was opened"), std::string::npos);
  std::filesystem::remove(file.path);
  EXPECT_FALSE(PositionedFile::open(file.path, before));
}

// Direct reads align each range to the device's blocks and hand back exactly its bytes; what they
// cannot read (a file cut short, another file under the name) is left to the page-cache path.
TEST(DirectReads, DeliversExactRangesAndLeavesWhatItCannotReadToTheCaller) {
  constexpr std::size_t kSize = 300'000;
  TempFile file(kSize);
  auto expect_bytes = [](const std::uint8_t* got, const ByteRange& r) {
    for (std::uint64_t k = 0; k < r.length; ++k) {
      ASSERT_EQ(got[k], static_cast<std::uint8_t>((r.offset + k) % 256)) << "range at " << r.offset << ", byte " << k;
    }
  };
  // Unaligned starts and ends, one byte, a range in one block, one across many, the file's last byte.
  const std::vector<ByteRange> ranges = {{0, 1}, {777, 100}, {4'095, 2}, {10'001, 70'000}, {150'000, 4'096}, {kSize - 1, 1}};
  auto direct = DirectReads::open(file.path, file.identity(), ranges, 2);
  if (!direct && std::getenv("NERIT_EMULATOR")) GTEST_SKIP() << "asynchronous direct reads are not emulated here";
  ASSERT_TRUE(direct) << "ext4 and xfs read directly";
  for (std::size_t r = 0; r < ranges.size(); ++r) direct->set_users(r, 1);
  // Waiting for a range past the window puts it in flight; releasing frees it.
  for (std::size_t r : {5u, 0u, 1u, 2u, 3u, 4u}) {
    const std::uint8_t* got = direct->wait(r);
    ASSERT_NE(got, nullptr) << r;
    expect_bytes(got, ranges[r]);
    direct->release(r);
  }
  direct.reset();

  // Cut short under the call: the ranges past the new end fail, the others are read.
  auto cut = DirectReads::open(file.path, file.identity(), ranges, ranges.size());
  ASSERT_TRUE(cut);
  std::filesystem::resize_file(file.path, 100'000);
  cut->submit_up_to(ranges.size());
  for (std::size_t r = 0; r < ranges.size(); ++r) {
    const std::uint8_t* got = cut->wait(r);
    if (ranges[r].end() <= 100'000) {
      ASSERT_NE(got, nullptr) << r;
      expect_bytes(got, ranges[r]);
    } else {
      EXPECT_EQ(got, nullptr) << r;
    }
  }
  cut.reset();
  // The name now stands for a file of another size: not read directly at all.
  const FileIdentity before = file.identity();
  std::filesystem::resize_file(file.path, 200'000);
  EXPECT_EQ(DirectReads::open(file.path, before, ranges, 2), nullptr);
}

// Direct reads go on by themselves only for a run that outgrows the memory the process may cache
// it in, its cgroup's limit included.
TEST(DirectReads, TurnOnForRunsFarBiggerThanTheMemoryThatCouldCacheThem) {
  const std::pair<const char*, std::optional<std::uint64_t>> limits[] = {
      {"max\n", std::nullopt}, {"1073741824\n", std::uint64_t{1} << 30}, {"9223372036854771712", 9223372036854771712ull},
      {"", std::nullopt},       {"12k\n", std::nullopt},                   {"-1\n", std::nullopt}};
  for (const auto& [text, want] : limits) EXPECT_EQ(parse_cgroup_memory_limit(text), want) << text;

  const std::uint64_t physical = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGESIZE);
  EXPECT_GT(page_cache_ceiling(), 0u);
  EXPECT_LE(page_cache_ceiling(), physical);
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  EXPECT_FALSE(run_outgrows_memory(200 * kGiB, 64 * kGiB));  // a third of it stays cached
  EXPECT_TRUE(run_outgrows_memory(800 * kGiB, 64 * kGiB));
  EXPECT_FALSE(run_outgrows_memory(800 * kGiB, 0));  // nothing known about memory
}

TEST(PositionedFile, CoalescesNeighboursButNotRangesFarApart) {
  struct Case {
    std::vector<ByteRange> in;
    std::uint64_t gap;
    std::uint64_t most;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> want;  // offset, length
  };
  const Case cases[] = {
      {{}, 16, 1000, {}},
      {{{100, 0}}, 16, 1000, {}},                                   // nothing to read
      {{{300, 50}, {100, 50}}, 16, 1000, {{100, 50}, {300, 50}}},   // sorted, far apart
      {{{100, 50}, {160, 10}}, 16, 1000, {{100, 70}}},              // 10 bytes apart: one request
      {{{100, 50}, {170, 10}}, 16, 1000, {{100, 50}, {170, 10}}},   // 20 bytes apart: two
      {{{100, 50}, {120, 10}, {140, 100}}, 0, 1000, {{100, 140}}},  // overlapping and nested
      {{{0, 10}, {10, 10}, {20, 10}, {30, 10}}, 0, 20, {{0, 20}, {20, 20}}},  // touching, capped
      {{{0, 50}, {50, 10}}, 0, 20, {{0, 50}, {50, 10}}},            // a range above the cap stays whole
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
    for (const ByteRange& r : coalesce_ranges(c.in, c.gap, c.most)) got.emplace_back(r.offset, r.length);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace orvalune::pod5
