/*
 * Tests the sidecar (.p5s) layer from its text parsers up to whole files: unsigned decimals,
 * run-length batch row lists, the provenance description, the version and identity checks on Arrow
 * key-value metadata, and opening and reading sidecar files from a written scenario. The text and
 * check tests call the functions directly on metadata built in the test. The file tests open each
 * sidecar against base.pod5's identifier and size, then read its entries with the schema that
 * opening returned. Errors are compared by kind and by full message, or only by a fixed start and
 * end where Arrow supplies part of the text.
 */
#include "orvalune/pod5/sidecar.hpp"

#include <arrow/util/key_value_metadata.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "orvalune/pod5/uuid.hpp"
#include "p5s_fixture.hpp"
#include "suite_setup.hpp"

namespace orvalune::pod5 {
namespace {

using testing::Scenario;
using U64s = std::vector<std::uint64_t>;

// The accepted form is decimal digits with at most one leading '+' and nothing around them; 2^64 -
// 1 is the largest value, and one more is refused rather than wrapped.
TEST(SidecarText, UnsignedDecimals) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"+0", 0},
      {"42", 42},
      {"+42", 42},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-0", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
  };
  // The input text is streamed after the check so that a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned_decimal(c.text), c.want) << c.text;
}

// Items are "NxV" joined by single commas, each expanding to N copies of V; a zero count, an empty
// item, a missing side, an uppercase X, a '-' or any space refuses the whole text.
TEST(SidecarText, RunLengthBatchRows) {
  struct Case {
    const char* text;
    std::optional<U64s> want;
  };
  const Case cases[] = {
      {"3x1000,1x250", U64s{1000, 1000, 1000, 250}},
      {"+2x5", U64s{5, 5}},
      {"1x0", U64s{0}},
      {"1x18446744073709551615", U64s{18446744073709551615ULL}},
      {"0x5", std::nullopt},
      {"2x", std::nullopt},
      {"x5", std::nullopt},
      {"2x5,", std::nullopt},
      {",2x5", std::nullopt},
      {"", std::nullopt},
      {"2", std::nullopt},
      {"2x5x1", std::nullopt},
      {"2X5", std::nullopt},
      {"-1x5", std::nullopt},
      {" 2x5", std::nullopt},
      {"2x5,,1x1", std::nullopt},
      // Batch totals at and beyond 2^32 - 1 are refused before anything is allocated for them.
      {"4294967296x1", std::nullopt},
      {"4294967295x1,1x1", std::nullopt},
      {"18446744073709551615x1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_batch_rows(c.text), c.want) << c.text;
  // The second argument caps the total count: 2x1,1x1 expands to 3 values, exactly the cap of 3,
  // and is accepted, while 2x1,2x1 would give 4 and is refused.
  EXPECT_EQ(decode_batch_rows("2x1,1x1", 3), (U64s{1, 1, 1}));
  EXPECT_EQ(decode_batch_rows("2x1,2x1", 3), std::nullopt);
}

// Each present field adds its phrase in the order source, count, writer, joined by ", "; with no
// field present describe gives nullopt, and a count of 0 still counts as present.
TEST(SidecarText, DescribeJoinsThePresentPhrases) {
  struct Case {
    SidecarProvenance p;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{4000, "run1.pod5", "kelvo 1.2"}, "from \"run1.pod5\", 4000 reads, written by kelvo 1.2"},
      {{std::nullopt, "run1.pod5", std::nullopt}, "from \"run1.pod5\""},
      {{7, std::nullopt, "w"}, "7 reads, written by w"},
      {{0, std::nullopt, std::nullopt}, "0 reads"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.p.describe(), c.want);
}

// Builds metadata from the pairs in the given order, so a test controls the exact keys, including
// a key in the wrong case.
std::shared_ptr<arrow::KeyValueMetadata> metadata(
    std::vector<std::pair<std::string, std::string>> kv) {
  auto md = std::make_shared<arrow::KeyValueMetadata>();
  for (auto& [k, v] : kv) md->Append(k, v);
  return md;
}

// Versions are compared as text, so only "1" and "2" pass and "02" fails. The key lookup is
// case-sensitive, and null or empty metadata reads as having no version. Any orvalune:members key,
// even an empty one or one beside a valid version, marks a collection sidecar and is reported
// instead of the version result.
TEST(SidecarChecks, VersionAndCollection) {
  const std::filesystem::path p = "/data/run1.pod5.p5s";
  const std::string no_version =
      "Parse error: /data/run1.pod5.p5s has no orvalune:p5s_version metadata; not an orvalune sidecar";
  const std::string collection =
      "Parse error: /data/run1.pod5.p5s is a collection sidecar covering a directory of POD5 "
      "files, not a per-file sidecar; read it with `kelvo annotate --list <dir>`";
  struct Case {
    std::shared_ptr<arrow::KeyValueMetadata> md;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {metadata({{"orvalune:p5s_version", "1"}}), ""},
      {metadata({{"orvalune:p5s_version", "2"}}), ""},
      {metadata({{"orvalune:p5s_version", "3"}}),
       "Parse error: .p5s version 3 unsupported (this kelvo reads 1 and 2)"},
      {metadata({{"orvalune:p5s_version", "02"}}),
       "Parse error: .p5s version 02 unsupported (this kelvo reads 1 and 2)"},
      {metadata({{"orvalune:P5S_VERSION", "2"}}), no_version},
      {metadata({}), no_version},
      {nullptr, no_version},
      {metadata({{"orvalune:p5s_version", "2"}, {"orvalune:members", "a,b"}}), collection},
      {metadata({{"orvalune:members", ""}}), collection},
  };
  for (const auto& c : cases) {
    auto st = check_version(c.md.get(), p);
    if (c.want.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is never
      // called on a successful result.
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.want;
      EXPECT_EQ(st.error().kind(), ErrorKind::Parse);
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

// The identifier may be hyphenated, braced, upper case or bare hex, and all of these match the
// same ReadId; pod5_size follows the same '+' rule as parse_unsigned_decimal. A missing or bad id
// is reported before a bad size. A mismatch appends the provenance phrases when there are any,
// which here is only the writer, because read_count "12a" does not parse.
TEST(SidecarChecks, IdentityAcceptsAnyUuidFormAndRejectsOtherFiles) {
  const std::filesystem::path p = "s.p5s";
  const ReadId id = *parse_uuid("123e4567-e89b-12d3-a456-426614174000");
  const std::string mismatch_tail = "; rebuild with `kelvo index` / `kelvo annotate`";
  struct Case {
    std::vector<std::pair<std::string, std::string>> kv;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {{{"orvalune:file_identifier", "123e4567-e89b-12d3-a456-426614174000"},
        {"orvalune:pod5_size", "1000"}},
       ""},
      {{{"orvalune:file_identifier", "{123E4567-E89B-12D3-A456-426614174000}"},
        {"orvalune:pod5_size", "+1000"}},
       ""},
      {{{"orvalune:file_identifier", "123E4567E89B12D3A456426614174000"},
        {"orvalune:pod5_size", "1000"}},
       ""},
      {{{"orvalune:pod5_size", "1000"}}, "Parse error: s.p5s has no valid file id"},
      {{{"orvalune:file_identifier", "not-a-uuid"}, {"orvalune:pod5_size", "1000"}},
       "Parse error: s.p5s has no valid file id"},
      {{{"orvalune:file_identifier", "123e4567-e89b-12d3-a456-426614174000"}},
       "Parse error: s.p5s has no valid pod5 size"},
      {{{"orvalune:file_identifier", "123e4567-e89b-12d3-a456-426614174000"},
        {"orvalune:pod5_size", "-1000"}},
       "Parse error: s.p5s has no valid pod5 size"},
      {{{"orvalune:file_identifier", "123e4567-e89b-12d3-a456-426614174000"},
        {"orvalune:pod5_size", "1001"}},
       "Parse error: s.p5s does not match this POD5 file (stale or copied from another)" +
           mismatch_tail},
      {{{"orvalune:file_identifier", "123e4567-e89b-12d3-a456-426614174001"},
        {"orvalune:pod5_size", "1000"},
        {"orvalune:read_count", "12a"},
        {"orvalune:writer", "kelvo 2"}},
       "Parse error: s.p5s does not match this POD5 file (stale or copied from another) "
       "(written by kelvo 2)" + mismatch_tail},
  };
  for (const auto& c : cases) {
    auto md = metadata(c.kv);
    // Every case is checked against the same id and an expected size of 1000, so "1001" and the id
    // ending in 001 are the mismatches.
    auto r = check_identity(md.get(), p, id, 1000);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.want;
      EXPECT_EQ(r.error().kind(), ErrorKind::Parse);
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
  // On acceptance the provenance comes back parsed: "+12" becomes 12, the source name is returned
  // as written, and the absent writer is nullopt.
  auto md = metadata({{"orvalune:file_identifier", "123e4567-e89b-12d3-a456-426614174000"},
                      {"orvalune:pod5_size", "1000"},
                      {"orvalune:read_count", "+12"},
                      {"orvalune:source_name", "run1.pod5"}});
  auto r = check_identity(md.get(), p, id, 1000);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->read_count, 12u);
  EXPECT_EQ(r->source_name, "run1.pod5");
  EXPECT_EQ(r->writer, std::nullopt);
}

// Files written by pyarrow through the test writer.
class SidecarFiles : public ::testing::Test {
 protected:
  // write_fixtures runs through setup_ once for the whole suite, and each test calls
  // setup_.check() before it touches sc_.
  static void SetUpTestSuite() { setup_.run(write_fixtures); }
  void SetUp() override { setup_.check(); }
  static inline suite::Setup setup_;
  static void write_fixtures() { sc_ = new Scenario(testing::write_scenario("sidecars")); }
  // sc_ stays null when write_fixtures never assigned it, so the directory is removed only for a
  // scenario that exists.
  static void TearDownTestSuite() {
    if (sc_) std::filesystem::remove_all(sc_->dir);
    delete sc_;
  }
  static ReadId base_id() { return *parse_uuid(sc_->file("base.pod5").identifier); }
  static std::uint64_t base_size() { return sc_->file("base.pod5").size; }
  // Every file test opens against base.pod5's identifier and size, so a sidecar made for another
  // file, or for another size, fails the identity check.
  static Result<std::optional<OpenedSidecar>> open(const std::string& name) {
    return open_sidecar(sc_->path(name), base_id(), base_size());
  }
  // The reads of base.pod5 as the writer placed them, sorted by their canonical text, which
  // orders like the unsigned bytes.
  static std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>> expected_entries() {
    std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>> out;
    for (const auto& r : sc_->reads_of("base.pod5")) out.emplace_back(r.id, r.batch, r.row);
    std::sort(out.begin(), out.end());
    return out;
  }
  static Scenario* sc_;
};
Scenario* SidecarFiles::sc_ = nullptr;

// The three valid layouts must yield identical entries. open returns a Result holding an optional,
// so both must hold a value before the schema is used.
TEST_F(SidecarFiles, ValidSidecarsYieldTheWrittenPositionsSorted) {
  for (const char* name : {"good.p5s", "good_v1_braced.p5s", "good_simple_extra.p5s"}) {
    auto opened = open(name);
    ASSERT_TRUE(opened.has_value()) << name << ": " << opened.error().message();
    ASSERT_TRUE(opened->has_value()) << name;
    auto entries = read_sidecar_entries(sc_->path(name), *(*opened)->schema);
    ASSERT_TRUE(entries.has_value()) << name << ": " << entries.error().message();
    std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>> got;
    for (const auto& e : *entries) got.emplace_back(uuid_text(e.read_id), e.batch_idx, e.row_idx);
    EXPECT_EQ(got, expected_entries()) << name;
  }
  auto good = open("good.p5s");
  const auto& prov = (*good)->provenance;
  EXPECT_EQ(prov.describe(), "from \"base.pod5\", 23 reads, written by p5s_writer test");
}

// Identity, collection and missing-version errors name the full path, but unsupported-version
// errors name only the version text. version_blank.p5s stores " 2" with a leading space, which
// fails the text comparison. Only stale_id.p5s carries provenance in its message.
TEST_F(SidecarFiles, OpeningRefusesWhatDoesNotDescribeThisFile) {
  const std::string dir = sc_->dir.string() + "/";
  const std::string rebuild = "; rebuild with `kelvo index` / `kelvo annotate`";
  struct Case {
    const char* name;
    std::string want;
  };
  const Case cases[] = {
      {"stale_id.p5s", "Parse error: " + dir +
                           "stale_id.p5s does not match this POD5 file (stale or copied from "
                           "another) (from \"base.pod5\", 23 reads, written by p5s_writer test)" +
                           rebuild},
      {"stale_size.p5s", "Parse error: " + dir +
                             "stale_size.p5s does not match this POD5 file (stale or copied from "
                             "another)" + rebuild},
      {"version3.p5s", "Parse error: .p5s version 3 unsupported (this kelvo reads 1 and 2)"},
      {"version_blank.p5s", "Parse error: .p5s version  2 unsupported (this kelvo reads 1 and 2)"},
      {"collection.p5s", "Parse error: " + dir +
                             "collection.p5s is a collection sidecar covering a directory of POD5 "
                             "files, not a per-file sidecar; read it with `kelvo annotate --list "
                             "<dir>`"},
      {"no_version.p5s",
       "Parse error: " + dir + "no_version.p5s has no orvalune:p5s_version metadata; not an orvalune sidecar"},
      {"no_metadata.p5s",
       "Parse error: " + dir + "no_metadata.p5s has no orvalune:p5s_version metadata; not an orvalune sidecar"},
      {"bad_file_id.p5s", "Parse error: " + dir + "bad_file_id.p5s has no valid file id"},
      {"bad_size.p5s", "Parse error: " + dir + "bad_size.p5s has no valid pod5 size"},
  };
  // Every refusal here comes from the metadata checks, so open itself fails rather than the later
  // entry read.
  for (const auto& c : cases) {
    auto r = open(c.name);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::Parse);
    EXPECT_EQ(r.error().message(), c.want);
  }
  // For files that cannot be read as a sidecar at all, including a POD5 file itself, the middle of
  // the message is text from the underlying reader. Only the fixed start and end are compared.
  for (const char* name : {"corrupt.p5s", "truncated.p5s", "base.pod5"}) {
    auto r = open(name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().kind(), ErrorKind::Parse);
    const std::string prefix = "Parse error: " + dir + name +
                               " is not a readable .p5s sidecar (legacy .p5i or corrupt?): ";
    EXPECT_EQ(r.error().message().rfind(prefix, 0), 0u) << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with(
        "; delete it and rebuild with `kelvo index` / `kelvo annotate`"));
  }
  // A missing sidecar is not an error: open succeeds and holds an empty optional.
  auto absent = open("does_not_exist.p5s");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
}

// Column types are not checked at open, so every file here opens and the failure only appears when
// entries are read. A missing row_idx column surfaces as an Arrow error rather than a Parse error,
// and its message must still name the column.
TEST_F(SidecarFiles, EntriesRefuseMistypedAndMissingColumns) {
  struct Case {
    const char* name;
    ErrorKind kind;
    std::string want;  // message, or a prefix of it for Arrow's own texts
  };
  const Case cases[] = {
      {"read_id_width8.p5s", ErrorKind::Parse,
       "Parse error: .p5s read_id column is not FixedSizeBinary(16)"},
      {"batch_idx_i32.p5s", ErrorKind::Parse, "Parse error: .p5s column 'batch_idx' is not u32"},
      {"row_idx_u64.p5s", ErrorKind::Parse, "Parse error: .p5s column 'row_idx' is not u32"},
      {"no_row_idx.p5s", ErrorKind::Arrow, "Arrow error: "},
  };
  for (const auto& c : cases) {
    auto opened = open(c.name);
    ASSERT_TRUE(opened.has_value() && opened->has_value()) << c.name;
    auto r = read_sidecar_entries(sc_->path(c.name), *(*opened)->schema);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    if (c.kind == ErrorKind::Arrow) {
      // rfind(prefix, 0) returns 0 exactly when the message starts with the prefix, so this
      // compares only the fixed start of Arrow's own text.
      EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << r.error().message();
      EXPECT_NE(r.error().message().find("row_idx"), std::string::npos) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace orvalune::pod5
