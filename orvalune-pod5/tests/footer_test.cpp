// The container checks and the hand-read footer FlatBuffer, on footers laid out by hand here so
// that every field, vtable and offset can be bent.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "orvalune/pod5/footer.hpp"
#include "orvalune/pod5/reader/file_reader.hpp"
#include "pod5file_support.hpp"

namespace orvalune::pod5 {
namespace {

using test::Bytes8;
using test::put;
template <class T>
void append(Bytes8& b, T v) {
  put(b, b.size(), v);
}
// Zero padding to a multiple of 4, so each following table, string or vector header starts aligned
// as FlatBuffers lays them out.
void align4(Bytes8& b) {
  while (b.size() % 4) b.push_back(0);
}

struct EmbeddedSpec {
  // An unset optional leaves its vtable entry 0, so the field is absent and its data is written as
  // zero. A smaller vtable_fields drops trailing entries, making those fields absent by vtable
  // length instead.
  std::optional<std::int64_t> offset, length;
  std::optional<std::int16_t> format, content_type;
  int vtable_fields = 4;  // entries present in the vtable
};

struct FooterSpec {
  // In root vtable order: file_identifier, software and pod5_version are entries 0 to 2, contents
  // is entry 3.
  std::optional<std::string> file_identifier, software, pod5_version;
  std::optional<std::vector<EmbeddedSpec>> contents;
  int vtable_fields = 4;
};

// Positions of interest in a built footer, for the tests that damage it.
struct Layout {
  std::size_t root = 0, root_vtable = 0;
  std::size_t slots[4] = {};       // the root's field slots
  std::size_t strings[3] = {};     // string headers
  std::size_t vector = 0;          // vector header
  std::vector<std::size_t> tables;  // embedded-file tables
};

// Root uoffset, root vtable, root table with four 4-byte slots, then strings, the vector and one
// (vtable, table) pair per embedded file. Slot values are relative uoffsets, as FlatBuffers
// writes them.
Bytes8 build_footer(const FooterSpec& spec, Layout* layout = nullptr) {
  Layout l;
  // The first 4 bytes hold the root uoffset, filled in once the root table's position is known.
  Bytes8 b(4, 0);
  l.root_vtable = b.size();
  // Vtable size in bytes is 4 header bytes plus 2 per entry. The table size 20 is the 4-byte
  // soffset plus four 4-byte slots.
  append<std::uint16_t>(b, static_cast<std::uint16_t>(4 + 2 * spec.vtable_fields));
  append<std::uint16_t>(b, 20);
  const bool present[4] = {spec.file_identifier.has_value(), spec.software.has_value(),
                           spec.pod5_version.has_value(), spec.contents.has_value()};
  // Entry i points at slot i, which sits at byte 4 + 4i of the table, just after the soffset.
  for (int i = 0; i < spec.vtable_fields; ++i)
    append<std::uint16_t>(b, present[i] ? static_cast<std::uint16_t>(4 + 4 * i) : 0);
  align4(b);
  l.root = b.size();
  put<std::uint32_t>(b, 0, static_cast<std::uint32_t>(l.root));
  // The vtable precedes the table, so table minus vtable is positive; the reader subtracts it from
  // the table's position to find the vtable.
  append<std::int32_t>(b, static_cast<std::int32_t>(l.root - l.root_vtable));
  for (int i = 0; i < 4; ++i) {
    l.slots[i] = b.size();
    append<std::uint32_t>(b, 0);
  }
  const std::optional<std::string>* strings[3] = {&spec.file_identifier, &spec.software,
                                                   &spec.pod5_version};
  for (int i = 0; i < 3; ++i) {
    if (!*strings[i]) continue;
    l.strings[i] = b.size();
    // The slot holds the distance from the slot to the string header. The header is followed by
    // the bytes and a terminating NUL.
    put<std::uint32_t>(b, l.slots[i], static_cast<std::uint32_t>(b.size() - l.slots[i]));
    append<std::uint32_t>(b, static_cast<std::uint32_t>((*strings[i])->size()));
    b.insert(b.end(), (*strings[i])->begin(), (*strings[i])->end());
    b.push_back(0);
    align4(b);
  }
  if (spec.contents) {
    l.vector = b.size();
    put<std::uint32_t>(b, l.slots[3], static_cast<std::uint32_t>(b.size() - l.slots[3]));
    append<std::uint32_t>(b, static_cast<std::uint32_t>(spec.contents->size()));
    std::vector<std::size_t> elements;
    for (std::size_t i = 0; i < spec.contents->size(); ++i) {
      // One placeholder per element, each filled once its table's position is known.
      elements.push_back(b.size());
      append<std::uint32_t>(b, 0);
    }
    for (std::size_t i = 0; i < spec.contents->size(); ++i) {
      const EmbeddedSpec& e = (*spec.contents)[i];
      const std::size_t vt = b.size();
      append<std::uint16_t>(b, static_cast<std::uint16_t>(4 + 2 * e.vtable_fields));
      // Table size 24: soffset at 0, offset at 4, length at 12, format at 20, content type at 22,
      // as the at[] entries give.
      append<std::uint16_t>(b, 24);
      const bool has[4] = {e.offset.has_value(), e.length.has_value(), e.format.has_value(),
                           e.content_type.has_value()};
      const std::uint16_t at[4] = {4, 12, 20, 22};
      for (int f = 0; f < e.vtable_fields; ++f) append<std::uint16_t>(b, has[f] ? at[f] : 0);
      align4(b);
      const std::size_t t = b.size();
      l.tables.push_back(t);
      put<std::uint32_t>(b, elements[i], static_cast<std::uint32_t>(t - elements[i]));
      // Fields with no vtable entry are still written, as zeros, so the table keeps its size.
      append<std::int32_t>(b, static_cast<std::int32_t>(t - vt));
      append<std::int64_t>(b, e.offset.value_or(0));
      append<std::int64_t>(b, e.length.value_or(0));
      append<std::int16_t>(b, e.format.value_or(0));
      append<std::int16_t>(b, e.content_type.value_or(0));
    }
  }
  if (layout) *layout = l;
  return b;
}

// signature, FOOTER magic, footer, its length, a 16-byte section marker, signature.
Bytes8 container(const Bytes8& footer) {
  Bytes8 f(kPod5Signature.begin(), kPod5Signature.end());
  f.insert(f.end(), kFooterMagic.begin(), kFooterMagic.end());
  f.insert(f.end(), footer.begin(), footer.end());
  // The footer length follows the footer as a signed 64-bit value.
  append<std::int64_t>(f, static_cast<std::int64_t>(footer.size()));
  // With the signature and the magic both 8 bytes long, the length sits 32 bytes before the end (8
  // + 16 + 8). The tests that edit it write there.
  f.insert(f.end(), 16, 0xAB);
  f.insert(f.end(), kPod5Signature.begin(), kPod5Signature.end());
  return f;
}

// One embedded file per content type, all in format 0. The want list below gives the mapping: 1 is
// the signal table, 0 the reads table, 4 run info, 2 the read id index and 3 the other index.
const FooterSpec kFull{"5c3b9f2e-0d7a-4f7e-9a51-2b8d4c6e1f00", "writer 1.2", "0.3.2",
                       std::vector<EmbeddedSpec>{{100, 50, 0, 1}, {150, 60, 0, 0}, {210, 70, 0, 4},
                                                 {280, 10, 0, 2}, {290, 5, 0, 3}}};

TEST(FooterTest, ParsesEveryFieldAndAppliesDefaults) {
  auto full = parse_footer(build_footer(kFull));
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(full->file_identifier, "5c3b9f2e-0d7a-4f7e-9a51-2b8d4c6e1f00");
  EXPECT_EQ(full->software, "writer 1.2");
  EXPECT_EQ(full->pod5_version, "0.3.2");
  const std::vector<EmbeddedFile> want{{100, 50, ContentType::SignalTable},
                                       {150, 60, ContentType::ReadsTable},
                                       {210, 70, ContentType::RunInfoTable},
                                       {280, 10, ContentType::ReadIdIndex},
                                       {290, 5, ContentType::OtherIndex}};
  EXPECT_EQ(full->contents, want);
  EXPECT_EQ(find_embedded(*full, ContentType::RunInfoTable), &full->contents[2]);

  // A root vtable without fields: every default.
  FooterSpec bare = kFull;
  // With zero vtable entries every field reads as absent, though its data is still written.
  bare.vtable_fields = 0;
  auto defaults = parse_footer(build_footer(bare));
  ASSERT_TRUE(defaults.has_value()) << defaults.error().message();
  // Absent strings become empty, except pod5_version, which becomes "1.0.0"; absent contents
  // become an empty list.
  EXPECT_EQ(*defaults, (Footer{"", "", "1.0.0", {}}));

  // An embedded file whose vtable holds only its offset: length 0, reads table.
  auto partial = parse_footer(build_footer({"id", "sw", std::nullopt,
                                            std::vector<EmbeddedSpec>{{77, 9, 0, 4, 1}}}));
  ASSERT_TRUE(partial.has_value()) << partial.error().message();
  // Only pod5_version was left out of this spec, so only it takes the default.
  EXPECT_EQ(partial->pod5_version, "1.0.0");
  EXPECT_EQ(partial->contents, (std::vector<EmbeddedFile>{{77, 0, ContentType::ReadsTable}}));
  EXPECT_EQ(find_embedded(*partial, ContentType::SignalTable), nullptr);
}

TEST(FooterTest, DamagedFootersFailWithTheirText) {
  struct Case {
    std::string name;
    FooterSpec spec;
    std::function<void(Bytes8&, const Layout&)> damage;
    std::string text;  // after "Invalid footer: "
  };
  // Each case bends one spot taken from the Layout, and the text names the first check that trips.
  // In "scalar past end" the table is cut to 14 bytes: the offset (bytes 4 to 12) fits, but the
  // length (12 to 20) does not, so field 1 is reported. With both format and content type invalid,
  // format is reported first.
  const std::vector<Case> cases = {
      {"root past end", kFull, [](Bytes8& b, const Layout&) { put<std::uint32_t>(b, 0, static_cast<std::uint32_t>(b.size())); },
       "Invalid root offset"},
      {"root table cut", kFull, [](Bytes8& b, const Layout&) { put<std::uint32_t>(b, 0, static_cast<std::uint32_t>(b.size() - 2)); },
       "Table out of bounds"},
      {"vtable before buffer", kFull,
       [](Bytes8& b, const Layout& l) { put<std::int32_t>(b, l.root, static_cast<std::int32_t>(l.root + 1)); },
       "Invalid vtable offset"},
      {"vtable past end", kFull,
       [](Bytes8& b, const Layout& l) { put<std::int32_t>(b, l.root, -static_cast<std::int32_t>(b.size())); },
       "Invalid vtable"},
      {"vtable entry past end", kFull,
       [](Bytes8& b, const Layout& l) { put<std::uint16_t>(b, l.root_vtable + 4, static_cast<std::uint16_t>(b.size() - l.root - 2)); },
       "String offset out of bounds"},
      {"string pointer past end", kFull,
       [](Bytes8& b, const Layout& l) { put<std::uint32_t>(b, l.slots[1], static_cast<std::uint32_t>(b.size())); },
       "String data out of bounds"},
      {"string length past end", kFull,
       [](Bytes8& b, const Layout& l) { put<std::uint32_t>(b, l.strings[2], static_cast<std::uint32_t>(b.size())); },
       "String content out of bounds"},
      {"huge string length", kFull,
       [](Bytes8& b, const Layout& l) { put<std::uint32_t>(b, l.strings[0], 0xFFFFFFFFu); },
       "String content out of bounds"},
      {"vector pointer past end", kFull,
       [](Bytes8& b, const Layout& l) { put<std::uint32_t>(b, l.slots[3], 0xFFFFFFF0u); },
       "Vector data out of bounds"},
      {"vector slot past end", kFull,
       [](Bytes8& b, const Layout& l) { put<std::uint16_t>(b, l.root_vtable + 10, static_cast<std::uint16_t>(b.size() - l.root - 1)); },
       "Vector offset out of bounds"},
      {"count beyond the elements", {"", "", "", std::vector<EmbeddedSpec>{}},
       [](Bytes8& b, const Layout& l) { put<std::uint32_t>(b, l.vector, 0x7FFFFFFFu); },
       "Entry offset out of bounds"},
      {"element pointer past end", kFull,
       [](Bytes8& b, const Layout& l) { put<std::uint32_t>(b, l.vector + 4 + 4 * 3, static_cast<std::uint32_t>(b.size())); },
       "EmbeddedFile table out of bounds"},
      {"element vtable before buffer", kFull,
       [](Bytes8& b, const Layout& l) { put<std::int32_t>(b, l.tables[1], static_cast<std::int32_t>(l.tables[1] + 4)); },
       "Invalid EmbeddedFile vtable offset"},
      {"element vtable past end", kFull,
       [](Bytes8& b, const Layout& l) { put<std::int32_t>(b, l.tables[4], -1000); },
       "EmbeddedFile vtable out of bounds"},
      {"scalar past end", {"", "", "", std::vector<EmbeddedSpec>{{1, 2, 0, 0}}},
       [](Bytes8& b, const Layout& l) { b.resize(l.tables[0] + 14); },
       "Field 1 out of bounds"},
      {"bad utf-8", {"ok", "caf\xC3", "", std::vector<EmbeddedSpec>{}}, nullptr,
       "Invalid UTF-8 in string: incomplete sequence at index 3"},
      {"overlong utf-8", {"\xC0\xAF", "", "", std::vector<EmbeddedSpec>{}}, nullptr,
       "Invalid UTF-8 in string: overlong encoding at index 0"},
      {"format 1", {"", "", "", std::vector<EmbeddedSpec>{{0, 0, 0, 1}, {0, 0, 1, 0}}}, nullptr,
       "Unknown format: 1"},
      {"content type 5", {"", "", "", std::vector<EmbeddedSpec>{{0, 0, 0, 5}}}, nullptr,
       "Unknown content type: 5"},
      {"content type -1", {"", "", "", std::vector<EmbeddedSpec>{{0, 0, 0, -1}}}, nullptr,
       "Unknown content type: -1"},
      {"format before content type", {"", "", "", std::vector<EmbeddedSpec>{{0, 0, 2, 9}}}, nullptr,
       "Unknown format: 2"},
  };
  for (const auto& c : cases) {
    Layout layout;
    Bytes8 footer = build_footer(c.spec, &layout);
    if (c.damage) c.damage(footer, layout);
    auto got = parse_footer(footer);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidFooter) << c.name;
    EXPECT_EQ(got.error().message(), "Invalid footer: " + c.text) << c.name;
  }
}

TEST(FooterTest, ContainerChecks) {
  const Bytes8 good = container(build_footer(kFull));
  // Each edit works on a fresh copy of good, so the cases stay independent.
  auto with = [&](auto edit) {
    Bytes8 f = good;
    edit(f);
    return f;
  };
  const Bytes8 sig(kPod5Signature.begin(), kPod5Signature.end());
  Bytes8 small43 = sig;
  small43.resize(43, 0);
  // The smallest file that passes: an all-zero 4-byte footer is a root table at 0 whose vtable
  // (also at 0) has no fields. 44 bytes cannot pass: its FOOTER magic would have to sit where the
  // signature is.
  const Bytes8 minimal = container(Bytes8(4, 0));
  Bytes8 file44 = minimal;
  // Removing the 8 magic bytes from the 52-byte minimal file leaves 44.
  file44.erase(file44.begin() + 8, file44.begin() + 16);
  struct Case {
    std::string name;
    Bytes8 file;
    std::string message;
  };
  // The true footer length is size minus 48, the container's fixed overhead, so writing size minus
  // 39 claims 9 bytes more than the file holds.
  const Case cases[] = {
      {"7 bytes", Bytes8(sig.begin(), sig.begin() + 7), "Invalid POD5 signature"},
      {"wrong first byte", with([](Bytes8& f) { f[0] ^= 1; }), "Invalid POD5 signature"},
      {"43 bytes", small43, "Invalid footer: File too small"},
      {"44 bytes", file44, "Invalid footer: Missing FOOTER magic"},
      {"wrong last byte", with([](Bytes8& f) { f.back() ^= 1; }),
       "File signature mismatch - file may be truncated or corrupted"},
      {"truncated", Bytes8(good.begin(), good.end() - 1),
       "File signature mismatch - file may be truncated or corrupted"},
      {"no magic", with([](Bytes8& f) { f[9] = 'X'; }), "Invalid footer: Missing FOOTER magic"},
      {"empty footer", container({}), "Invalid footer: Footer too small"},
      {"negative length", with([](Bytes8& f) { put<std::int64_t>(f, f.size() - 32, -1); }),
       "Invalid footer: Footer length -1 out of range for a file of " + std::to_string(good.size()) + " bytes"},
      {"length too large",
       with([](Bytes8& f) { put<std::int64_t>(f, f.size() - 32, static_cast<std::int64_t>(f.size() - 39)); }),
       "Invalid footer: Footer length " + std::to_string(good.size() - 39) +
           " out of range for a file of " + std::to_string(good.size()) + " bytes"},
  };
  for (const auto& c : cases) {
    auto got = read_container_footer(c.file);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.message) << c.name;
  }

  auto parsed = read_container_footer(good);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(parsed->contents.size(), 5u);
  auto empty = read_container_footer(minimal);
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  // 52 = 8 signature + 8 magic + 4 footer + 8 length + 16 + 8 signature.
  EXPECT_EQ(minimal.size(), 52u);
  EXPECT_EQ(*empty, (Footer{"", "", "1.0.0", {}}));
}

TEST(FooterTest, EmbeddedRanges) {
  const Bytes8 file(100, 0);
  struct Case {
    std::int64_t offset, length;
    bool inside;
  };
  // A range is inside only if offset and length are both non-negative and their sum is at most 100
  // without overflowing. {100, 0} is an empty range at the very end and still inside; the
  // INT64_MAX pairs check the overflow.
  const Case cases[] = {{0, 100, true},   {99, 1, true},  {100, 0, true},
                        {100, 1, false},  {-1, 5, false}, {5, -1, false},
                        {INT64_MAX, INT64_MAX, false},    {1, INT64_MAX, false}};
  for (const auto& c : cases) {
    auto range = embedded_range(file, {c.offset, c.length, ContentType::ReadsTable});
    EXPECT_EQ(range.has_value(), c.inside) << c.offset << "+" << c.length;
    if (range) {
      // An accepted range spans exactly length bytes.
      EXPECT_EQ(range->size(), static_cast<std::size_t>(c.length));
    }
  }
}

TEST(ReaderOpenTest, OpensMinimalFileAndReportsOsErrors) {
  test::TempDir dir;
  test::write_bytes(dir / "min.pod5", container(Bytes8(4, 0)));
  // The open is run once with POD5_DISABLE_MMAP_OPEN set to the empty value, which counts as set,
  // and once unset. "1" only marks the first pass.
  for (const char* warm : {"1", static_cast<const char*>(nullptr)}) {
    if (warm) {
      setenv("POD5_DISABLE_MMAP_OPEN", "", 1);
    } else {
      unsetenv("POD5_DISABLE_MMAP_OPEN");
    }
    auto reader = Reader::open(dir / "min.pod5");
    ASSERT_TRUE(reader.has_value()) << reader.error().message();
    EXPECT_EQ((*reader)->footer(), (Footer{"", "", "1.0.0", {}}));
    EXPECT_TRUE((*reader)->run_info().empty());
    EXPECT_EQ((*reader)->file_size(), 52u);
    EXPECT_EQ((*reader)->signal_ipc_footer(), nullptr);
    // The minimal file has no signal table, so signal access fails rather than returning nothing.
    auto signal = (*reader)->get_signal_bulk_prefix({});
    EXPECT_EQ(test::error_text(signal), "Missing required field: signal table");
  }
  // Removed again because the last pass does not cover an assertion that stopped the loop early.
  unsetenv("POD5_DISABLE_MMAP_OPEN");

  auto missing = Reader::open(dir / "absent.pod5");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "I/O error: No such file or directory");
  // Anything but a regular file is refused before a byte is read from it. A FIFO without a
  // writer must not make the open wait: the alarm turns such a regression into a failure.
  ASSERT_EQ(::mkfifo((dir / "fifo.pod5").c_str(), 0600), 0);
  ::alarm(60);
  auto fifo = Reader::open(dir / "fifo.pod5");
  ::alarm(0);
  EXPECT_EQ(test::error_text(fifo), "I/O error: not a regular file (a FIFO)");
  // A directory and a character device are refused with their kinds named in the text.
  EXPECT_EQ(test::error_text(Reader::open(dir.path())), "I/O error: not a regular file (a directory)");
  EXPECT_EQ(test::error_text(Reader::open("/dev/null")),
            "I/O error: not a regular file (a character device)");
  // An empty file fails the signature check before any footer check.
  test::write_bytes(dir / "empty.pod5", {});
  auto empty = Reader::open(dir / "empty.pod5");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "Invalid POD5 signature");

  // A run-info entry past the end of the file fails the open.
  auto beyond = container(build_footer({"", "", "", std::vector<EmbeddedSpec>{{40, 1000, 0, 4}}}));
  test::write_bytes(dir / "beyond.pod5", beyond);
  EXPECT_EQ(test::error_text(Reader::open(dir / "beyond.pod5")),
            "Invalid footer: Run info table extends beyond file");
}

}  // namespace
}  // namespace orvalune::pod5
