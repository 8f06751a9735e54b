/*
 * Checks the conversion between a tag's value as text and its bytes, in both directions, and the
 * reading of a file of values to write. Shape builds the tag for each case, and the tables feed it
 * to DecodeValue or EncodeValue through one parameterised test per direction. A round trip then
 * ties the two together, and the last test runs named values through ParseWriteFile, which needs a
 * tag list to resolve names and to encode by the tag's shape. The cases share no state, so their
 * order does not matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Values.h"
#include "WriteList.h"

using hostcli::TagDef;

namespace {

// Gives each tag the same name and allows both reading and writing. Tests that look tags up by
// name or check the flags have to change these fields afterwards.
TagDef Shape(int32_t type, int32_t address, int16_t width, int16_t count, int8_t raw) {
  TagDef t;
  t.Name = "T";
  t.UnitType = type;
  t.Address = address;
  t.BitWidth = width;
  t.Count = count;
  t.RawType = raw;
  t.Read = t.Write = true;
  return t;
}

// One tag, the bytes read for it, and the text to show, with the elements of an array separated by
// single blanks.
struct DecodeCase {
  TagDef Tag;
  std::vector<uint8_t> Bytes;  // as the read brought them back
  std::string Expected;
};

// The fixture is empty because the test needs only its parameter. Both tables below attach to it,
// under the different prefixes Cases and Floats that gtest needs to tell them apart.
class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, ShowsTheValue) {
  const DecodeCase &c = GetParam();
  // The size passed is that of the bytes at hand, not what the tag's width and count call for.
  // That is how the cases with too few bytes lead to a "?".
  EXPECT_EQ(hostcli::DecodeValue(c.Tag, c.Bytes.data(), c.Bytes.size()), c.Expected);
}

// The bytes 18 FC are 0xFC18 = 64536, or 64536 - 65536 = -1000 when signed. Bit address 13 starts
// at 13 mod 8 = 5, mask 0x20, so in E0 bits 5 to 7 give "1 1 1" and the fourth lies in the next
// byte, which was not read. The 4-bit tag at address 1 starts at bit 4: the upper half of A5 is
// 10, and its second element is again in the next byte. In texts, a quote is escaped with a
// backslash, and bytes such as 01 and FF appear as \x01 and \xFF.
INSTANTIATE_TEST_SUITE_P(
    Cases, Decode,
    ::testing::Values(
        // Integers by width, unsigned and signed (raw type 2).
        DecodeCase{Shape(8, 0, 8, 1, 3), {0xFF}, "255"}, DecodeCase{Shape(8, 0, 8, 1, 2), {0xFF}, "-1"},
        DecodeCase{Shape(8, 0, 16, 1, 3), {0x34, 0x12}, "4660"},
        DecodeCase{Shape(8, 1, 16, 1, 2), {0x18, 0xFC}, "-1000"},
        DecodeCase{Shape(8, 0, 16, 1, 0), {0x18, 0xFC}, "64536"},
        DecodeCase{Shape(8, 0, 32, 1, 3), {0xEF, 0xBE, 0xAD, 0xDE}, "3735928559"},
        DecodeCase{Shape(8, 0, 32, 1, 2), {0x00, 0x00, 0x00, 0x80}, "-2147483648"},
        DecodeCase{Shape(8, 0, 16, 3, 2), {0x01, 0x00, 0xFF, 0xFF, 0x00, 0x80}, "1 -1 -32768"},
        // Bits: the first sits at bit (address x width) mod 8 of the first byte.
        DecodeCase{Shape(8, 64, 1, 1, 3), {0x01}, "1"}, DecodeCase{Shape(0, 13, 1, 1, 3), {0x20}, "1"},
        DecodeCase{Shape(0, 13, 1, 1, 3), {0xDF}, "0"},
        DecodeCase{Shape(0, 0, 1, 8, 3), {0x55}, "1 0 1 0 1 0 1 0"},
        // Bits behind the bytes that were read are unknown.
        DecodeCase{Shape(0, 13, 1, 4, 3), {0xE0}, "1 1 1 ?"},
        // A width that is not a whole number of bytes: 4-bit elements.
        DecodeCase{Shape(8, 1, 4, 2, 3), {0xA5}, "10 ?"}, DecodeCase{Shape(8, 0, 4, 2, 2), {0x8F}, "-1 -8"},
        // Texts: by raw type 7, the text types and the device texts, up to the first zero.
        DecodeCase{Shape(9, 16, 8, 8, 7), {'H', 'i', 0, 'x', 'x', 0, 0, 0}, "Hi"},
        DecodeCase{Shape(9, 16, 8, 4, 3), {'a', 'b', 'c', 'd'}, "abcd"},
        DecodeCase{Shape(8, 0, 8, 4, 7), {'O', 'K', 0, 0}, "OK"},
        DecodeCase{Shape(hostcli::kDeviceVersionType, 0, 8, 1, 7), {'v', '3', 0}, "v3"},
        DecodeCase{Shape(9, 0, 8, 4, 7), {'a', '"', 0x01, 0xFF}, "a\\\"\\x01\\xFF"}));

// REAL (raw type 4, 32 bits) and LREAL (5, 64 bits): IEEE floats, little-endian,
// shown with the digits that read back to the same value.
INSTANTIATE_TEST_SUITE_P(
    Floats, Decode,
    ::testing::Values(DecodeCase{Shape(8, 0, 32, 1, 4), {0x00, 0x00, 0xC0, 0x3F}, "1.5"},
                      DecodeCase{Shape(8, 0, 32, 1, 4), {0xCD, 0xCC, 0x8C, 0x3F}, "1.10000002"},
                      DecodeCase{Shape(8, 0, 32, 2, 4), {0, 0, 0x80, 0xBF, 0, 0, 0x80, 0x7F}, "-1 inf"},
                      DecodeCase{Shape(8, 0, 32, 1, 4), {0, 0, 0xC0, 0x7F}, "nan"},
                      DecodeCase{Shape(8, 0, 64, 1, 5),
                                 {0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xF1, 0x3F},
                                 "1.1000000000000001"},
                      DecodeCase{Shape(8, 0, 64, 1, 5), {0, 0, 0, 0, 0, 0, 0xF0, 0xC0}, "-65536"},
                      // A float raw type with another width stays an integer.
                      DecodeCase{Shape(8, 0, 16, 1, 4), {0x34, 0x12}, "4660"}));

// An empty Bytes can stand for a refusal because no accepted value here encodes to nothing: even
// the empty text gives one zero byte.
struct EncodeCase {
  TagDef Tag;
  std::string Value;
  std::vector<uint8_t> Bytes;  // empty: the value is refused
};

class Encode : public ::testing::TestWithParam<EncodeCase> {};

// A refused value needs both a false return and a message, since the message is what tells the
// user why.
TEST_P(Encode, GivesTheDataArea) {
  const EncodeCase &c = GetParam();
  std::vector<uint8_t> bytes;
  std::string error;
  const bool ok = hostcli::EncodeValue(c.Tag, c.Value, &bytes, &error);
  if (c.Bytes.empty()) {
    EXPECT_FALSE(ok) << "accepted '" << c.Value << "'";
    EXPECT_FALSE(error.empty());
  } else {
    // Stops here on a refusal, so that the failure shows the encoder's message and not a mismatch
    // of bytes.
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(bytes, c.Bytes);
  }
}

// 305419896 is 0x12345678, stored lowest byte first. Elements may be separated by commas or
// blanks, and their number must match the count, so "1" for two elements is refused. Eight bits
// fill one byte from bit 0 upwards: "1 0 1 0 0 0 0 1" is 1 + 4 + 128 = 0x85. A bit at address 13
// gives 0x01 here, while decoding expects it at bit 5, so the two layouts are not interchangeable.
INSTANTIATE_TEST_SUITE_P(
    Cases, Encode,
    ::testing::Values(
        EncodeCase{Shape(8, 8, 32, 1, 3), "305419896", {0x78, 0x56, 0x34, 0x12}},
        EncodeCase{Shape(8, 8, 32, 1, 3), "0xDEADBEEF", {0xEF, 0xBE, 0xAD, 0xDE}},
        EncodeCase{Shape(8, 0, 16, 1, 2), "-2", {0xFE, 0xFF}},
        EncodeCase{Shape(8, 0, 16, 1, 2), "-32769", {}}, EncodeCase{Shape(8, 0, 16, 1, 3), "-1", {}},
        EncodeCase{Shape(8, 0, 16, 1, 3), "65536", {}}, EncodeCase{Shape(8, 0, 8, 1, 3), "12abc", {}},
        EncodeCase{Shape(8, 0, 8, 2, 3), "1, 2", {0x01, 0x02}}, EncodeCase{Shape(8, 0, 8, 2, 3), "1", {}},
        // A bit goes into bit 0 of the first byte, whatever its address.
        EncodeCase{Shape(8, 13, 1, 1, 3), "1", {0x01}}, EncodeCase{Shape(8, 13, 1, 1, 3), "0", {0x00}},
        EncodeCase{Shape(8, 13, 1, 1, 3), "2", {}},
        EncodeCase{Shape(8, 0, 1, 8, 3), "1 0 1 0 0 0 0 1", {0x85}},
        // Texts: the text and its terminating zero, which is what the driver
        // writes (the device's bytes behind it stay); no zero when the text
        // fills the tag; never longer than the tag.
        EncodeCase{Shape(9, 48, 8, 4, 7), "ab", {'a', 'b', 0}}, EncodeCase{Shape(9, 48, 8, 4, 7), "", {0}},
        EncodeCase{Shape(9, 48, 8, 4, 7), "abcd", {'a', 'b', 'c', 'd'}},
        EncodeCase{Shape(9, 48, 8, 4, 7), "abcde", {}}));

// REAL ends near 3.4e38, so "1e39" is refused there but taken as LREAL. Trailing characters make a
// number invalid, as they do for integers.
INSTANTIATE_TEST_SUITE_P(
    Floats, Encode,
    ::testing::Values(EncodeCase{Shape(8, 0, 32, 1, 4), "1.5", {0x00, 0x00, 0xC0, 0x3F}},
                      EncodeCase{Shape(8, 0, 32, 1, 4), "-2e0", {0x00, 0x00, 0x00, 0xC0}},
                      EncodeCase{Shape(8, 0, 32, 2, 4), "1, -1", {0, 0, 0x80, 0x3F, 0, 0, 0x80, 0xBF}},
                      EncodeCase{Shape(8, 0, 32, 1, 4), "1e39", {}},  // beyond REAL's range
                      EncodeCase{Shape(8, 0, 32, 1, 4), "1.5x", {}},
                      EncodeCase{
                          Shape(8, 0, 64, 1, 5), "1e39", {0x1D, 0x4A, 0x9C, 0xF4, 0x87, 0x82, 0x07, 0x48}},
                      EncodeCase{Shape(8, 0, 64, 1, 5), "-0.25", {0, 0, 0, 0, 0, 0, 0xD0, 0xBF}}));

// Every width and sign at its limits: the lowest and highest value are taken,
// one beyond either is refused.
INSTANTIATE_TEST_SUITE_P(
    Limits, Encode,
    ::testing::Values(
        EncodeCase{Shape(8, 0, 8, 1, 2), "-128", {0x80}}, EncodeCase{Shape(8, 0, 8, 1, 2), "127", {0x7F}},
        EncodeCase{Shape(8, 0, 8, 1, 2), "-129", {}}, EncodeCase{Shape(8, 0, 8, 1, 2), "128", {}},
        EncodeCase{Shape(8, 0, 8, 1, 3), "0", {0x00}}, EncodeCase{Shape(8, 0, 8, 1, 3), "255", {0xFF}},
        EncodeCase{Shape(8, 0, 8, 1, 3), "256", {}}, EncodeCase{Shape(8, 0, 8, 1, 3), "-1", {}},
        EncodeCase{Shape(8, 0, 16, 1, 2), "-32768", {0x00, 0x80}},
        EncodeCase{Shape(8, 0, 32, 1, 2), "-2147483648", {0x00, 0x00, 0x00, 0x80}},
        EncodeCase{Shape(8, 0, 32, 1, 2), "-2147483649", {}},
        EncodeCase{Shape(8, 0, 32, 1, 3), "4294967295", {0xFF, 0xFF, 0xFF, 0xFF}},
        EncodeCase{Shape(8, 0, 32, 1, 3), "4294967296", {}},
        EncodeCase{Shape(8, 0, 64, 1, 2), "-9223372036854775808", {0, 0, 0, 0, 0, 0, 0, 0x80}},
        EncodeCase{
            Shape(8, 0, 64, 1, 2), "9223372036854775807", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
        EncodeCase{Shape(8, 0, 64, 1, 2), "-9223372036854775809", {}},
        EncodeCase{Shape(8, 0, 64, 1, 2), "9223372036854775808", {}},
        EncodeCase{
            Shape(8, 0, 64, 1, 3), "18446744073709551615", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        EncodeCase{
            Shape(8, 0, 64, 1, 3), "0xFFFFFFFFFFFFFFFF", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        EncodeCase{Shape(8, 0, 64, 1, 3), "0", {0, 0, 0, 0, 0, 0, 0, 0}},
        EncodeCase{Shape(8, 0, 64, 1, 3), "18446744073709551616", {}},
        EncodeCase{Shape(8, 0, 64, 1, 3), "-1", {}}));

// The range a refusal names holds exactly the values that are taken.
TEST(Values, RefusalNamesTheRangeThatIsTaken) {
  // The limits follow from width and sign. The 12-bit tag shows that they are calculated and not
  // tied to whole bytes: -2^11 to 2^11 - 1 is -2048 to 2047. The 64-bit rows are the ones where
  // calculating 2^64 in a 64-bit integer would overflow.
  const struct {
    TagDef Tag;
    const char *Range;
  } cases[] = {{Shape(8, 0, 64, 1, 2), "(-9223372036854775808 to 9223372036854775807)"},
               {Shape(8, 0, 64, 1, 3), "(0 to 18446744073709551615)"},
               {Shape(8, 0, 12, 1, 2), "(-2048 to 2047)"}};
  for (const auto &c : cases) {
    std::vector<uint8_t> bytes;
    std::string error;
    // "x" is no number at all, so the message has to name the range even when no value could be
    // compared with it.
    EXPECT_FALSE(hostcli::EncodeValue(c.Tag, "x", &bytes, &error));
    EXPECT_NE(error.find(c.Range), std::string::npos) << error;
  }
}

TEST(Values, EncodedValuesDecodeToThemselves) {
  // Each text is written exactly as DecodeValue prints it, or the comparison would fail on form
  // alone: single blanks, and 0.1 as REAL in its nine digits, 0.100000001. All addresses are 0,
  // which matters for the bits: encoding starts at bit 0, and decoding does so only where address
  // times width is a multiple of 8.
  const std::vector<std::pair<TagDef, std::string>> cases = {
      {Shape(8, 0, 16, 2, 2), "-7 300"},
      {Shape(8, 0, 32, 1, 3), "4294967295"},
      {Shape(8, 0, 64, 1, 2), "-9223372036854775808"},
      {Shape(8, 0, 64, 1, 3), "18446744073709551615"},
      {Shape(8, 0, 1, 3, 3), "1 0 1"},
      {Shape(8, 0, 32, 2, 4), "0.100000001 -3.5"},
      {Shape(8, 0, 64, 1, 5), "2.2250738585072014e-308"}};
  for (const auto &c : cases) {
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(hostcli::EncodeValue(c.first, c.second, &bytes, &error)) << error;
    EXPECT_EQ(hostcli::DecodeValue(c.first, bytes.data(), bytes.size()), c.second);
  }
}

// Mixes one good line with one of each kind of mistake, to show that a bad line neither stops the
// reading nor hides later errors.
TEST(WriteList, ChecksNamesFlagsAndValues) {
  hostcli::TagList tags;
  tags.Tags = {Shape(8, 8, 32, 1, 3), Shape(8, 0, 16, 1, 3)};
  // Shape names every tag "T", so both need names of their own before they can be looked up.
  tags.Tags[0].Name = "SetPoint";
  tags.Tags[1].Name = "Counter";
  tags.Tags[1].Write = false;
  std::vector<hostcli::WriteRequest> writes;
  std::vector<hostcli::Diagnostic> errors;
  // The result is false as soon as any line fails, although the good line is still delivered. A
  // caller has to check the result before using the writes.
  EXPECT_FALSE(hostcli::ParseWriteFile(tags,
                                       "# values to write\n"
                                       "setpoint = 7\n"
                                       "Counter=1\n"
                                       "Missing=1\n"
                                       "SetPoint\n"
                                       "SetPoint=\"-3\"\n",
                                       "w.txt", &writes, &errors));
  ASSERT_EQ(writes.size(), 1u);
  // Tag is the index into tags.Tags. The file says "setpoint", so names match without regard to
  // case.
  EXPECT_EQ(writes[0].Tag, 0);
  // The value is already encoded to the tag's shape: 7 for a 32-bit tag is four bytes, lowest
  // first.
  EXPECT_EQ(writes[0].Bytes, (std::vector<uint8_t>{7, 0, 0, 0}));
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[0].Text(), "w.txt:3: tag 'Counter' is not marked write in the tag list");
  EXPECT_EQ(errors[1].Text(), "w.txt:4: no tag named 'Missing' in the tag list");
  EXPECT_EQ(errors[2].Text(), "w.txt:5: 'SetPoint' is not NAME=VALUE");
  EXPECT_EQ(errors[3].Line, 6);
}

}  // namespace
