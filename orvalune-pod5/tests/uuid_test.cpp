/*
 * Tests the read-identifier text and byte conversions: `parse_uuid` must accept each text form of
 * one identifier and name the fault in malformed ones, and `uuid_text` must match a byte-by-byte
 * hex oracle and parse back. `uuid_from_bytes` must take only exactly 16 bytes.
 */
#include "orvalune/pod5/uuid.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace orvalune::pod5 {
namespace {

// The bytes of the identifier written in every form below, in text order, so each form must parse
// to exactly this array.
constexpr ReadId kId = {0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3,
                        0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00};

TEST(Uuid, AcceptsEveryTextFormInEitherCase) {
  // Hyphenated, 32-digit simple, braced and `urn:uuid:` forms, with mixed case in both the hex
  // digits and the prefix.
  const char* forms[] = {
      "123e4567-e89b-12d3-a456-426614174000",
      "123E4567-E89B-12D3-A456-426614174000",
      "123e4567E89B12d3a456426614174000",
      "{123e4567-e89b-12d3-a456-426614174000}",
      "{123E4567-E89B-12D3-A456-426614174000}",
      "urn:uuid:123e4567-e89b-12d3-a456-426614174000",
      "URN:UUID:123E4567-e89b-12d3-a456-426614174000",
  };
  for (const char* text : forms) {
    auto id = parse_uuid(text);
    ASSERT_TRUE(id.has_value()) << text << ": " << id.error();
    EXPECT_EQ(*id, kId) << text;
  }
}

TEST(Uuid, RefusesMalformedTextWithADescriptiveReason) {
  struct Case {
    const char* text;
    const char* reason_part;
  };
  // Lengths count the whole input, braces and prefix included, and positions index the whole text:
  // the 'z' after the 9-character `urn:uuid:` prefix is hex position 35, so 9 + 35 = 44.
  const Case cases[] = {
      {"", "found 0 characters"},
      {"123e4567-e89b-12d3-a456-42661417400", "found 35 characters"},
      {"123e4567-e89b-12d3-a456-4266141740000", "found 37 characters"},
      {"123e4567e89b12d3a45642661417400", "found 31 characters"},
      {"123e4567-e89b-12d3-a456-42661417400g", "found 'g' at 35"},
      {"123e4567+e89b-12d3-a456-426614174000", "expected '-' at 8"},
      {"123e4567-e89b-12d3-a4564-26614174000", "expected '-' at 23"},
      {"123e4567-e89b-12d3-a456-426614174000-", "found 37 characters"},
      {"{123e4567e89b12d3a456426614174000}", "found 34 characters"},
      {"{123e4567-e89b-12d3-a456-426614174000", "found 37 characters"},
      {"urn:uuid:123e4567e89b12d3a456426614174000", "found 41 characters"},
      {"urn:uuid:123e4567-e89b-12d3-a456-42661417400z", "found 'z' at 44"},
      {"123e4567-e89b-12d3-a456- 26614174000", "found ' ' at 24"},
      {"123e4567-e89b-12d3-a456-4266141740\xff" "0", "found byte 0xff at 34"},
      {"0x3e4567e89b12d3a456426614174000", "found 'x' at 1"},
  };
  for (const auto& c : cases) {
    auto id = parse_uuid(c.text);
    ASSERT_FALSE(id.has_value()) << c.text;
    EXPECT_NE(id.error().find(c.reason_part), std::string::npos)
        << c.text << " -> " << id.error();
  }
}

// Independent oracle for the formatter: fmt's hex formatting byte by byte, hyphens inserted at
// the canonical group boundaries; then every accepted form of that text parses back.
TEST(Uuid, RandomIdentifiersRoundTripThroughEveryForm) {
  // A fixed seed keeps the 500 identifiers the same on every run, so a failing trial can be
  // repeated.
  std::mt19937_64 rng(7);
  for (int n = 0; n < 500; ++n) {
    ReadId id;
    for (auto& b : id) b = static_cast<std::uint8_t>(rng());
    std::string expected;
    for (int i = 0; i < 16; ++i) {
      // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 digit groups.
      if (i == 4 || i == 6 || i == 8 || i == 10) expected += '-';
      char buf[3];
      std::snprintf(buf, sizeof buf, "%02x", id[i]);
      expected += buf;
    }
    const std::string text = uuid_text(id);
    ASSERT_EQ(text, expected);

    std::string upper = text;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string simple;
    for (char c : text)
      if (c != '-') simple += c;
    // Upper case is tried bare and after the prefix; braces are tried only around lower case.
    for (const std::string& form : {text, upper, simple, "{" + text + "}", "urn:uuid:" + upper}) {
      auto back = parse_uuid(form);
      ASSERT_TRUE(back.has_value()) << form;
      EXPECT_EQ(*back, id) << form;
    }
  }
}

TEST(Uuid, FromBytesNeedsExactlySixteen) {
  // The array holds 17 bytes so that the 17-byte span stays inside it; byte 15 set to 9 shows the
  // last byte is copied.
  std::uint8_t bytes[17] = {};
  bytes[15] = 9;
  auto ok = uuid_from_bytes(std::span(bytes, 16));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)[15], 9);
  for (std::size_t n : {0u, 8u, 15u, 17u}) {
    auto bad = uuid_from_bytes(std::span(bytes, n));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "invalid length: expected 16 bytes, found " + std::to_string(n));
  }
}

}  // namespace
}  // namespace orvalune::pod5
