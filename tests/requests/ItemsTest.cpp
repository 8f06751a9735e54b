// Request items, bit merging and the read copy-back, without a network.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "BitWrite.h"
#include "CADSSymbol.h"
#include "Replies.h"

namespace {

// Follows a tag from the host's request to the bytes copied back: BuildItem turns a DCB into an
// item with index group, offsets and sizes, MergeBits puts host bits between device bits, and
// CopyReadData fills the host's data area from an item. MakeDcb fills in the fields that the tests
// vary and leaves the rest zero. The merge is checked against a table of worked cases and then
// against a plain bit-by-bit version over many starts and sizes.
DCB MakeDcb(int8_t cmd, int32_t unitType, int32_t address, int16_t bitWidth, int16_t count,
            int16_t dataLength = 260) {
  DCB dcb{};
  dcb.Cmd = cmd;
  dcb.UnitType = unitType;
  dcb.UnitAddress = address;
  dcb.BitWidth = bitWidth;
  dcb.UnitCount = count;
  dcb.DataLength = dataLength;
  return dcb;
}

// The last four fields are the expected item; they are not looked at when ok is false.
struct ItemCase {
  const char *name;
  int8_t cmd;
  int32_t unitType, address;
  int16_t bitWidth, count, dataLength;
  bool ok;
  uint32_t indexGroup, byteOffset, byteSize, bitOffset;
};

class BuildItemTest : public ::testing::TestWithParam<ItemCase> {};

TEST_P(BuildItemTest, DescribesTheTagInAdsTerms) {
  const ItemCase &c = GetParam();
  DCB dcb = MakeDcb(c.cmd, c.unitType, c.address, c.bitWidth, c.count, c.dataLength);
  CADSSymbol item;
  const BuildItemResult result = BuildItem(&dcb, &item);
  // Sizes are limited in bytes after rounding up: 8193 bits need 1025 bytes and are refused
  // although the area is declared as 1100.
  ASSERT_EQ(result == BuildItemResult::Ok, c.ok);
  if (!c.ok) return;
  EXPECT_EQ(item.IndexGroup, c.indexGroup);
  // An address counts elements of the bit width: address 10 at 16 bits is bit 160, so byte 20.
  // Text types count bytes whatever the width: OutputText5 at address 2 with 16 bits starts at
  // byte 2, not at byte 4.
  EXPECT_EQ(item.ByteOffset, c.byteOffset);
  EXPECT_EQ(item.ByteSize, c.byteSize);
  // Counted from the start of the area, not within the byte: InputBit13 has byte offset 1 and bit
  // offset 13.
  EXPECT_EQ(item.BitOffset, c.bitOffset);
  EXPECT_EQ(item.BitSize, c.count * c.bitWidth);
  EXPECT_EQ(item.Type, c.unitType);
  EXPECT_EQ(item.Command, c.cmd);
  EXPECT_EQ(item.Result, 0);
}

// Reads may be as large as the data area the host declares (up to 1024 bytes,
// never below the 256 data bytes); writes never exceed the 256 data bytes.
INSTANTIATE_TEST_SUITE_P(
    Items, BuildItemTest,
    ::testing::Values(ItemCase{"Memory16", 4, 8, 10, 16, 4, 260, true, 0x4020, 20, 8, 160},
                      ItemCase{"InputBit13", 4, 0, 13, 1, 1, 260, true, 0xF020, 1, 1, 13},
                      ItemCase{"Text9", 4, 9, 7, 8, 20, 260, true, 0x4020, 7, 20, 56},
                      ItemCase{"Outputs", 4, 4, 3, 8, 2, 260, true, 0xF030, 3, 2, 24},
                      ItemCase{"OutputText5", 5, 5, 2, 16, 3, 260, true, 0xF030, 2, 6, 16},
                      ItemCase{"Read8192BitsDeclared", 4, 8, 0, 16, 512, 1024, true, 0x4020, 0, 1024, 0},
                      ItemCase{"Read8193Bits", 4, 8, 0, 1, 8193, 1100, false, 0, 0, 0, 0},
                      ItemCase{"Read8193BitsAreaLarger", 4, 8, 0, 8193, 1, 2000, false, 0, 0, 0, 0},
                      ItemCase{"Read256WithSmallArea", 4, 8, 0, 8, 256, 10, true, 0x4020, 0, 256, 0},
                      ItemCase{"Read257WithArea256", 4, 8, 0, 8, 257, 256, false, 0, 0, 0, 0},
                      ItemCase{"Read260WithArea260", 4, 8, 0, 8, 260, 260, true, 0x4020, 0, 260, 0},
                      ItemCase{"Read300WithArea300", 4, 8, 0, 8, 300, 300, true, 0x4020, 0, 300, 0},
                      ItemCase{"Read301WithArea300", 4, 8, 0, 8, 301, 300, false, 0, 0, 0, 0},
                      ItemCase{"ReadNegativeLength", 4, 8, 0, 8, 256, -5, true, 0x4020, 0, 256, 0},
                      ItemCase{"Write256", 5, 8, 0, 8, 256, 1024, true, 0x4020, 0, 256, 0},
                      ItemCase{"Write257", 5, 8, 0, 8, 257, 1024, false, 0, 0, 0, 0},
                      ItemCase{"NegativeCount", 4, 8, 0, 8, -1, 260, false, 0, 0, 0, 0},
                      ItemCase{"ThreeBitsRoundUp", 5, 8, 13, 1, 3, 260, true, 0x4020, 1, 1, 13}),
    [](const ::testing::TestParamInfo<ItemCase> &info) { return std::string(info.param.name); });

// Each area has four types in a row, and the second of each four is the text type.
TEST(IndexGroupOfType, TwelveTypesInThreeAreas) {
  for (int32_t t = 0; t < 12; ++t) {
    const uint32_t expected = t < 4 ? 0xF020 : t < 8 ? 0xF030 : 0x4020;
    EXPECT_EQ(IndexGroupOfType(t), expected) << t;
    EXPECT_EQ(IsTextType(t), t == 1 || t == 5 || t == 9) << t;
  }
}

// Bits are numbered from the lowest bit of the first byte, on the device side from startBit and on
// the host side from 0.
struct MergeCase {
  const char *name;
  std::vector<uint8_t> device;
  uint32_t startBit;
  std::vector<uint8_t> host;
  int32_t bitSize;
  std::vector<uint8_t> expected;
};

class MergeBitsTest : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeBitsTest, PlacesHostBitsAndKeepsTheOthers) {
  const MergeCase &c = GetParam();
  std::vector<uint8_t> bytes = c.device;
  // NineBitsShifted puts nine ones at bits 4 to 12: the upper half of byte 0 and the lower five
  // bits of byte 1, so F0 1F. NeverPastTheBytes has room for two of its four bits and drops the
  // others.
  MergeBits(bytes.data(), static_cast<uint32_t>(bytes.size()), c.startBit, c.host.data(), c.bitSize);
  EXPECT_EQ(bytes, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Bits, MergeBitsTest,
    ::testing::Values(MergeCase{"ClearBit5", {0xFF}, 5, {0x00}, 1, {0xDF}},
                      MergeCase{"SetBit5FromOdd", {0x00}, 5, {0x03}, 1, {0x20}},
                      MergeCase{"SetBit0", {0x80}, 0, {0x01}, 1, {0x81}},
                      MergeCase{"ClearBit7", {0xFF}, 7, {0xFE}, 1, {0x7F}},
                      // Host bits 1,0,1 at device bits 6, 7 and 8 (bit 0 of the second byte).
                      MergeCase{"ThreeBitsAcrossBytes", {0x00, 0xFE}, 6, {0x05}, 3, {0x40, 0xFF}},
                      MergeCase{"ThreeBitsAcrossBytesClear", {0xFF, 0xFF}, 6, {0x02}, 3, {0xBF, 0xFE}},
                      MergeCase{"ThreeBitsInside", {0xFF}, 2, {0x00}, 3, {0xE3}},
                      MergeCase{"WholeBytesAtBit0", {0x11, 0x22}, 0, {0xAB, 0xCD}, 16, {0xAB, 0xCD}},
                      MergeCase{"NineBitsShifted", {0x00, 0x00}, 4, {0xFF, 0x01}, 9, {0xF0, 0x1F}},
                      MergeCase{"NeverPastTheBytes", {0x00}, 6, {0xFF}, 4, {0xC0}}),
    [](const ::testing::TestParamInfo<MergeCase> &info) { return std::string(info.param.name); });

// The merge one bit at a time, as the definition of what MergeBits does.
void MergeBitByBit(uint8_t *device, uint32_t byteSize, uint32_t startBit, const uint8_t *host,
                   int32_t bitSize) {
  // A size of zero or below leaves the device bytes alone.
  for (int32_t i = 0; i < bitSize; ++i) {
    const uint32_t at = startBit + static_cast<uint32_t>(i);
    // Bits that would fall behind the device bytes are dropped, not wrapped round.
    if (at >= 8 * byteSize) break;
    const uint8_t mask = static_cast<uint8_t>(1u << (at % 8));
    if ((host[i / 8] >> (i % 8)) & 1) {
      device[at / 8] = static_cast<uint8_t>(device[at / 8] | mask);
    } else {
      // A host bit of 0 has to clear the device bit, since that bit may have been set before.
      device[at / 8] = static_cast<uint8_t>(device[at / 8] & ~mask);
    }
  }
}

// Every start bit of the first bytes and every size up to a few bytes (and the
// largest), with device bytes that are too few, exact, or more than the bits
// need; the host gives exactly the bytes of its bits, so a read beyond them is
// caught by AddressSanitizer.
TEST(MergeBitsReferenceTest, EqualsTheBitByBitMergeForEveryStartAndSize) {
  // A fixed seed gives the same bytes in each run, so a failure can be repeated.
  uint32_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    // Taken from the middle bits, because the low bits of such a generator repeat after a few
    // steps.
    return static_cast<uint8_t>(seed >> 16);
  };
  std::vector<int32_t> sizes = {-1, 0, 2040, 2047, 2048};
  for (int32_t n = 1; n <= 40; ++n) sizes.push_back(n);
  for (uint32_t startBit = 0; startBit < 24; ++startBit) {
    for (const int32_t bitSize : sizes) {
      // Bytes touched from byte 0 on, rounded up: start 6 with 3 bits gives (6 + 3 + 7) / 8 = 2.
      const uint32_t need = (startBit + static_cast<uint32_t>(bitSize < 0 ? 0 : bitSize) + 7) / 8;
      // One byte too few checks the cut at the end, two more check that the bytes behind the bits
      // stay; the test for 0 keeps the unsigned value from wrapping.
      for (const uint32_t byteSize : {need > 0 ? need - 1 : 0u, need, need + 2}) {
        // One byte even when there are no bits to merge, so that the host pointer is valid.
        std::vector<uint8_t> host(bitSize > 0 ? (static_cast<uint32_t>(bitSize) + 7) / 8 : 1);
        for (uint8_t &b : host) b = next();
        // The additional byte lies behind the size passed on, and comparing the whole vectors
        // shows any write to it.
        std::vector<uint8_t> device(byteSize + 1);
        for (uint8_t &b : device) b = next();
        std::vector<uint8_t> expected = device;
        MergeBitByBit(expected.data(), byteSize, startBit, host.data(), bitSize);
        MergeBits(device.data(), byteSize, startBit, host.data(), bitSize);
        ASSERT_EQ(device, expected) << "start " << startBit << " bits " << bitSize << " bytes " << byteSize;
      }
    }
  }
}

// Cleared counts from the start of the area and is at most 256, even where the declared length is
// larger.
struct CopyCase {
  int16_t dataLength;
  uint32_t byteSize;
  size_t cleared;  // bytes expected zero behind the copied ones
};

class CopyReadDataTest : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CopyReadDataTest, ClearsTheDeclaredBytesAndCopiesTheItem) {
  const CopyCase &c = GetParam();
  // Larger than the largest item, 1024 bytes, so there are always marker bytes behind it to check.
  std::vector<uint8_t> area(1100, 0xEE);
  DCB dcb = MakeDcb(4, 8, 0, 8, static_cast<int16_t>(c.byteSize), c.dataLength);
  dcb.DataArea = area.data();
  // With a width of 8 the count equals the bytes, so the item gets exactly byteSize.
  CADSSymbol item;
  ASSERT_EQ(BuildItem(&dcb, &item), BuildItemResult::Ok);
  std::vector<uint8_t> data(c.byteSize);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + 1);
  EXPECT_TRUE(CopyReadData(nullptr, nullptr, &dcb, &item, data.data()));
  for (size_t i = 0; i < c.byteSize; ++i) ASSERT_EQ(area[i], data[i]) << i;
  for (size_t i = c.byteSize; i < c.cleared; ++i) ASSERT_EQ(area[i], 0) << i;
  // Clearing and copying reach different ends, and the larger one counts. Length 10 with 2 bytes
  // gives 2 copied and 8 zeros; length 600 with 600 bytes clears 256 but copies all 600; length 0
  // or -1 clears nothing and still copies.
  const size_t untouched = c.byteSize > c.cleared ? c.byteSize : c.cleared;
  for (size_t i = untouched; i < area.size(); ++i) ASSERT_EQ(area[i], 0xEE) << i;
}

INSTANTIATE_TEST_SUITE_P(Copy, CopyReadDataTest,
                         ::testing::Values(CopyCase{10, 2, 10}, CopyCase{300, 4, 256}, CopyCase{0, 3, 0},
                                           CopyCase{-1, 3, 0}, CopyCase{1024, 1024, 256},
                                           CopyCase{600, 600, 256}));

}  // namespace
