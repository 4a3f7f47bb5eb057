// Error rendering, the assign-or-return helpers, the shared UTF-8 check and the parsing of
// environment switches.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "orvalune/pod5/env.hpp"
#include "orvalune/pod5/error.hpp"
#include "pod5file_support.hpp"
#include "../src/utf8.hpp"

namespace orvalune::pod5 {
namespace {

// The formatted texts a and b below show that the 16 bytes print in order as lower-case hex
// grouped 8-4-4-4-12, zero bytes included.
constexpr ReadId kIdA{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                      0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
constexpr ReadId kIdB{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff};

TEST(ErrorTest, EveryKindRendersItsTemplate) {
  struct Case {
    Error error;
    ErrorKind kind;
    std::string message;
  };
  const std::string a = "01234567-89ab-cdef-fedc-ba9876543210";
  const std::string b = "00000000-0000-0000-0000-0000000000ff";
  // Each factory is paired with its kind and its full rendered text. inflate_limit renders under
  // the Decompression kind, takes its limit in MiB, and names the variable that sets it.
  const Case cases[] = {
      {Error::io("disk on fire"), ErrorKind::Io, "I/O error: disk on fire"},
      {Error::invalid_signature(), ErrorKind::InvalidSignature, "Invalid POD5 signature"},
      {Error::signature_mismatch(), ErrorKind::SignatureMismatch,
       "File signature mismatch - file may be truncated or corrupted"},
      {Error::invalid_footer("x"), ErrorKind::InvalidFooter, "Invalid footer: x"},
      {Error::flatbuffer("x"), ErrorKind::FlatBuffer, "FlatBuffer error: x"},
      {Error::arrow("Invalid: x"), ErrorKind::Arrow, "Arrow error: Invalid: x"},
      {Error::decompression("x"), ErrorKind::Decompression, "Decompression error: x"},
      {Error::inflate_limit("/data/x.pod5", kIdA, 512), ErrorKind::Decompression,
       "Decompression error: read " + a +
           " of /data/x.pod5 would inflate past the per-call limit of 512 MiB (ORVALUNE_MAX_INFLATE_MB)"},
      {Error::compression("x"), ErrorKind::Compression, "Compression error: x"},
      {Error::invalid_uuid("x"), ErrorKind::InvalidUuid, "Invalid UUID: x"},
      {Error::unsupported_schema_version("9"), ErrorKind::UnsupportedSchemaVersion,
       "Unsupported schema version: 9"},
      {Error::missing_required_field("channel"), ErrorKind::MissingRequiredField,
       "Missing required field: channel"},
      {Error::invalid_field_data("well", "Expected UInt8Array"), ErrorKind::InvalidFieldData,
       "Invalid field data: well: Expected UInt8Array"},
      {Error::read_id_not_found(kIdA), ErrorKind::ReadIdNotFound, "Read ID not found: " + a},
      {Error::batch_index_out_of_bounds(7, 3), ErrorKind::BatchIndexOutOfBounds,
       "Batch index 7 out of bounds (max: 3)"},
      {Error::read_index_read_mismatch(kIdA, 2, 5, kIdB), ErrorKind::ReadIndexReadMismatch,
       "read index for " + a + " points at batch 2 row 5, which holds " + b +
           "; the .p5s does not describe this file's reads \xE2\x80\x94 rebuild it with `kelvo "
           "index`"},
      {Error::signal_row_mismatch(12, "/data/x.pod5", kIdB, kIdA), ErrorKind::SignalRowMismatch,
       "signal row 12 of /data/x.pod5 belongs to read " + b + ", not " + a +
           "; the signal row locator does not describe this file"},
      {Error::read_index_row_out_of_range(kIdA, 9, 1, 4), ErrorKind::ReadIndexRowOutOfRange,
       "read index for " + a + " points at row 9 of batch 1, which has 4 rows; the .p5s does not "
       "describe this file's reads \xE2\x80\x94 rebuild it with `kelvo index`"},
      {Error::writer_finalized(), ErrorKind::WriterFinalized, "Writer has already been finalized"},
      {Error::invalid_section_marker(18446744073709551615ull), ErrorKind::InvalidSectionMarker,
       "Invalid section marker at offset 18446744073709551615"},
      {Error::zstd("x"), ErrorKind::Zstd, "ZSTD error: x"},
      {Error::dictionary_value_not_found("r9", "pore_type"), ErrorKind::DictionaryValueNotFound,
       "Dictionary value not found: r9 not in predefined pore_type dictionary"},
      {Error::invalid_arrow_ipc("x"), ErrorKind::InvalidArrowIpc, "Invalid Arrow IPC: x"},
      {Error::invalid_state("x"), ErrorKind::InvalidState, "Invalid state: x"},
      {Error::parse("x"), ErrorKind::Parse, "Parse error: x"},
  };
  // The kind goes into the failure output so that a mismatch shows which case failed.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.message;
    EXPECT_EQ(c.error.message(), c.message);
  }
  // An operating-system error carries the system's own description.
  EXPECT_EQ(Error::io_errno(ENOENT).message(), "I/O error: No such file or directory");
}

// in_file puts the given path in front. Where the error's own text already names a file, as
// signal_row_mismatch and inflate_limit do, that inner path is dropped so the file appears once.
TEST(ErrorTest, InFileNamesTheFileOnce) {
  const std::string a = format_read_id(kIdA), b = format_read_id(kIdB);
  const struct {
    Error error;
    std::string message;
  } cases[] = {
      {Error::invalid_signature().in_file("d/x.pod5"), "d/x.pod5: Invalid POD5 signature"},
      // Its own text names the file (as the reader opened it, here canonical): only the path in
      // front remains.
      {Error::signal_row_mismatch(12, "/data/d/x.pod5", kIdB, kIdA).in_file("d/x.pod5"),
       "d/x.pod5: signal row 12 belongs to read " + b + ", not " + a +
           "; the signal row locator does not describe this file"},
      {Error::inflate_limit("/data/d/x.pod5", kIdA, 1).in_file("d/x.pod5"),
       "d/x.pod5: Decompression error: read " + a +
           " would inflate past the per-call limit of 1 MiB (ORVALUNE_MAX_INFLATE_MB)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
  // The wrap changes only the text; the kind stays.
  EXPECT_EQ(Error::signal_row_mismatch(12, "/d/x.pod5", kIdB, kIdA).in_file("p").kind(),
            ErrorKind::SignalRowMismatch);
}

Result<int> half(int x) {
  // Any odd input fails, so the chain below stops at the first odd intermediate.
  if (x % 2 != 0) return std::unexpected(Error::invalid_state("odd"));
  return x / 2;
}

// Halves twice, stopping at the first failure.
Result<int> quarter(int x) {
  // For quarter(8): 8 gives 4, 4 is checked even, then 4 gives 2. For quarter(6): 6 gives 3, and
  // the TRY on half(3) returns the error.
  ORVALUNE_POD5_ASSIGN_OR_RETURN(int h, half(x));
  // TRY only passes a failure up and drops the value, so the same halving is done again on the
  // next line.
  ORVALUNE_POD5_TRY(half(h));
  ORVALUNE_POD5_ASSIGN_OR_RETURN(h, half(h));
  return h;
}

TEST(ErrorTest, AssignOrReturnStopsAtTheFirstFailure) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error().message(), "Invalid state: odd");  // second step fails
  EXPECT_EQ(quarter(5).error().message(), "Invalid state: odd");  // first step fails
}

// The one UTF-8 check that footer strings, directory names and switches all go through: each
// fault it reports, where, and the code points it decodes before stopping.
TEST(Utf8Test, FirstFaultAndCodePoints) {
  struct Case {
    std::string_view text;
    const char* fault;  // nullptr: valid
    std::u32string code_points;
  };
  using namespace std::literals;
  // decoded keeps the code points read before the first fault, so the valid prefix still comes
  // out. The index is the byte offset where the faulty sequence starts, not where it is detected:
  // "x\xE2\x82" reports index 1.
  const Case cases[] = {
      {""sv, nullptr, U""},
      {"a\0b"sv, nullptr, U"a\0b"s},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"sv, nullptr, U"\u00E9\u20AC\U0001F600"},
      {"\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"sv, nullptr, U"\uD7FF\uE000\U0010FFFF"},  // edges
      {"ab\x80"sv, "invalid lead byte 0x80 at index 2", U"ab"},
      {"\xF8\x88\x80\x80\x80"sv, "invalid lead byte 0xf8 at index 0", U""},
      {"x\xE2\x82"sv, "incomplete sequence at index 1", U"x"},
      {"\xC3"sv, "incomplete sequence at index 0", U""},
      {"\xC3("sv, "invalid continuation byte 0x28 at index 1", U""},
      {"\xC0\xAF"sv, "overlong encoding at index 0", U""},
      {"\xE0\x9F\xBF"sv, "overlong encoding at index 0", U""},
      {"\xF0\x8F\xBF\xBF"sv, "overlong encoding at index 0", U""},
      {"\xED\xA0\x80"sv, "invalid code point U+D800 at index 0", U""},
      {"\xED\xBF\xBF"sv, "invalid code point U+DFFF at index 0", U""},
      {"\xC3\xA9\xF4\x90\x80\x80"sv, "invalid code point U+110000 at index 2", U"\u00E9"},
  };
  for (const auto& c : cases) {
    std::u32string decoded;
    const auto fault = utf8_fault(c.text, &decoded);
    // value_or("<valid>") lets one comparison cover both the valid and the faulty cases.
    EXPECT_EQ(fault.value_or("<valid>"), c.fault ? c.fault : "<valid>") << testing::PrintToString(c.text);
    // is_valid_utf8 must agree with utf8_fault on every case.
    EXPECT_EQ(is_valid_utf8(c.text), c.fault == nullptr);
    EXPECT_TRUE(decoded == c.code_points) << testing::PrintToString(c.text);
  }
}

using test::ScopedEnv;

// The loop bodies below set this variable through a ScopedEnv for each case.
constexpr const char* kVar = "ORVALUNE_POD5_TEST_SWITCH";

TEST(EnvTest, FlagWords) {
  struct Case {
    const char* value;  // nullptr: unset
    bool expected;
  };
  // Only 1, on, yes and true count, in any case, with surrounding whitespace trimmed. Other
  // numbers, partial words, inner spaces and text that is not UTF-8 are false.
  const Case cases[] = {
      {nullptr, false}, {"", false},        {"1", true},       {"on", true},
      {"ON", true},     {"  YeS \t", true}, {"TRUE", true},    {"true\n", true},
      {"y", false},     {"2", false},       {"0", false},      {"off", false},
      {"no", false},    {"false", false},   {"tru e", false},  {"\xC2\xA0yes\xE2\x80\x83", true},
      {"\xFFyes", false}, {"yes\xC3", false},  // not UTF-8
  };
  for (const auto& c : cases) {
    ScopedEnv env(kVar, c.value);
    EXPECT_EQ(flag(kVar), c.expected) << (c.value ? c.value : "<unset>");
  }
}

TEST(EnvTest, CountAllowZero) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> expected;
  };
  // Only ASCII decimal digits with at most one leading "+" and surrounding spaces are accepted;
  // leading zeros are allowed. "-0" is refused though its value is zero. 18446744073709551615 is
  // the largest accepted value; one more returns nullopt rather than wrapping.
  const Case cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"0", 0},
      {"+0", 0},
      {"-0", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++1", std::nullopt},
      {" 42 ", 42},
      {"007", 7},
      {"1e3", std::nullopt},
      {"12 3", std::nullopt},
      {"\xD9\xA3", std::nullopt},  // an Arabic-Indic digit is not an ASCII digit
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"\xFF" "1", std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv env(kVar, c.value);
    EXPECT_EQ(count_allow_zero(kVar), c.expected) << (c.value ? c.value : "<unset>");
  }
}

TEST(EnvTest, PodSwitches) {
  {
    ScopedEnv env("POD5_DISABLE_MMAP_OPEN", "");  // the empty value counts as set
    EXPECT_TRUE(mmap_open_warmup_disabled());
  }
  {
    ScopedEnv env("POD5_DISABLE_MMAP_OPEN", nullptr);
    EXPECT_FALSE(mmap_open_warmup_disabled());
  }
  {
    ScopedEnv env("ORVALUNE_AUTOINDEX_MAX", "0");
    EXPECT_EQ(autoindex_max(), 0u);
  }
  {
    ScopedEnv env("ORVALUNE_AUTOINDEX_MAX", "lots");
    // A value that is not a count falls back to the default, not to 0.
    EXPECT_EQ(autoindex_max(), kDefaultAutoindexMax);
  }
  // Looked up on every call: 0 (read through the map) is a setting, nonsense is ignored.
  for (const auto& [value, want] : {std::pair<const char*, std::uint64_t>{"0", 0}, {"16", 16},
                                    {"-4", kDefaultIoDepth}, {nullptr, kDefaultIoDepth}}) {
    ScopedEnv env("ORVALUNE_IO_DEPTH", value);
    EXPECT_EQ(io_depth(), want) << (value ? value : "unset");
  }
  // Direct reads: forced on or off by the usual words, decided by the run's size otherwise.
  for (const auto& [value, want] : {std::pair<const char*, IoDirect>{"1", IoDirect::On}, {" TRUE ", IoDirect::On},
                                    {"0", IoDirect::Off}, {"off", IoDirect::Off}, {"No", IoDirect::Off},
                                    {nullptr, IoDirect::Auto}, {"auto", IoDirect::Auto}, {"2", IoDirect::Auto},
                                    {"", IoDirect::Auto}}) {
    ScopedEnv env("ORVALUNE_IO_DIRECT", value);
    EXPECT_EQ(io_direct(), want) << (value ? value : "unset");
  }
  // The inflate ceiling in MiB, 64 GiB when absent or not a count.
  EXPECT_EQ(kDefaultMaxInflateMiB, 65536u);
  for (const auto& [value, want] : {std::pair<const char*, std::uint64_t>{"0", 0}, {" 512 ", 512},
                                    {"1.5", kDefaultMaxInflateMiB}, {nullptr, kDefaultMaxInflateMiB}}) {
    ScopedEnv env("ORVALUNE_MAX_INFLATE_MB", value);
    EXPECT_EQ(max_inflate_mib(), want) << (value ? value : "unset");
  }
}

// The first call fixes the answer for the process, so turning the switch off afterwards changes
// nothing. This holds only if nothing earlier in the process read the switch while it was unset.
TEST(EnvTest, FooterSerialSwitchIsReadOncePerProcess) {
  ScopedEnv on("ORVALUNE_POD5_FOOTER_SERIAL", " Yes ");
  EXPECT_TRUE(footer_walk_forced_serial());
  ScopedEnv off("ORVALUNE_POD5_FOOTER_SERIAL", "0");
  EXPECT_TRUE(footer_walk_forced_serial());
}

}  // namespace
}  // namespace orvalune::pod5
