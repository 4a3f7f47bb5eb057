// Positioned reads of signal bytes: what a call does when the file under it changes, and how
// requested ranges are merged into requests.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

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
