// The device's answers as the work cycle reads them, over bytes alone.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "DeviceAnswers.h"

namespace {

// Feeds hand-built byte arrays to the decoders for the device info, the sum read answer and the
// size of a read before a bit write. An answer is taken only when its size is exactly right;
// otherwise the outputs must keep the marker values they were given beforehand. The device info
// built here has the version in byte 0, the revision in byte 1, the build from byte 2 and the name
// from byte 4.
std::vector<uint8_t> InfoAnswer() {
  std::vector<uint8_t> a(kDeviceInfoSize, 0);
  a[0] = 3;
  a[1] = 1;
  a[2] = 77;
  std::memcpy(&a[4], "Plc30 App", 9);
  return a;
}

TEST(DeviceInfoTest, TakesVersionAndTerminatedName) {
  std::vector<uint8_t> answer = InfoAnswer();
  std::memcpy(&answer[4], "ABCDEFGHIJKLMNOP", 16);  // a name of all 16 bytes
  AdsVersion version{};
  // Room for 16 characters, the terminator and one guard byte, which must still be 'x' afterwards.
  char name[18];
  std::memset(name, 'x', sizeof name);
  ASSERT_TRUE(DecodeDeviceInfo(answer.data(), kDeviceInfoSize, &version, name));
  EXPECT_EQ(version.version, 3);
  EXPECT_EQ(version.revision, 1);
  EXPECT_EQ(version.build, 77);
  EXPECT_STREQ(name, "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(name[17], 'x');
}

TEST(DeviceInfoTest, AnAnswerOfAnyOtherSizeIsRefusedAndWritesNothing) {
  for (uint32_t size : {0u, 4u, 19u, 21u, 24u}) {
    std::vector<uint8_t> answer = InfoAnswer();
    answer.resize(size, 0);
    // Markers that differ from the answer's 3, 1 and 77, so any write shows.
    AdsVersion version{9, 9, 9};
    char name[17] = "before";
    EXPECT_FALSE(DecodeDeviceInfo(answer.data(), size, &version, name)) << size;
    EXPECT_EQ(version.version, 9);
    EXPECT_EQ(version.build, 9);
    EXPECT_STREQ(name, "before");
  }
}

struct SumReadCase {
  const char *name;
  std::vector<uint32_t> sizes;
  int extraBytes;  // beyond the exact answer size (negative: short)
};

class SumReadAnswerTest : public ::testing::TestWithParam<SumReadCase> {};

TEST_P(SumReadAnswerTest, ExactAnswerIsSplitOtherwiseNothingIsTaken) {
  const SumReadCase &c = GetParam();
  const uint32_t count = static_cast<uint32_t>(c.sizes.size());
  std::vector<CADSSymbol> items(count);
  std::vector<uint8_t> answer;
  for (uint32_t k = 0; k < count; ++k) {
    items[k].ByteSize = c.sizes[k];
    // No result in the answer is -1, so this value shows whether the item was touched.
    items[k].Result = -1;
    const uint32_t result = k == 1 ? 1793 : 0;
    // Low byte first: 1793 is 0x0701 and goes out as 01 07 00 00.
    for (int i = 0; i < 4; ++i) answer.push_back(static_cast<uint8_t>(result >> (8 * i)));
  }
  // All results come first, then all data. Sizes 2, 4 and 8 make 12 + 14 = 26 bytes, so the case
  // with -14 leaves just the results.
  for (uint32_t k = 0; k < count; ++k)
    answer.insert(answer.end(), c.sizes[k], static_cast<uint8_t>(0x10 + k));
  ASSERT_EQ(SumReadAnswerSize(items.data(), count), answer.size());
  answer.resize(answer.size() + c.extraBytes, 0xEE);
  std::vector<std::vector<uint8_t>> data;
  const bool taken = ReadSumReadAnswer(answer.data(), static_cast<uint32_t>(answer.size()), items.data(),
                                       count, [&](uint32_t k, const uint8_t *at) {
                                         // The callback has to run in item order: the index equals
                                         // the number of blocks received so far.
                                         EXPECT_EQ(k, data.size());
                                         data.emplace_back(at, at + items[k].ByteSize);
                                       });
  if (c.extraBytes != 0) {
    EXPECT_FALSE(taken);
    EXPECT_TRUE(data.empty());
    for (const CADSSymbol &item : items) EXPECT_EQ(item.Result, -1);
    return;
  }
  ASSERT_TRUE(taken);
  ASSERT_EQ(data.size(), count);
  // Item 1 reports an error, yet its bytes are still in the answer and are handed over; skipping
  // them would shift the data of item 2.
  for (uint32_t k = 0; k < count; ++k) {
    EXPECT_EQ(items[k].Result, k == 1 ? 1793 : 0);
    EXPECT_EQ(data[k], std::vector<uint8_t>(c.sizes[k], static_cast<uint8_t>(0x10 + k)));
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, SumReadAnswerTest,
                         ::testing::Values(SumReadCase{"Exact", {2, 4, 8}, 0},
                                           SumReadCase{"WithAnEmptyItem", {2, 0, 1024}, 0},
                                           SumReadCase{"OneByteShort", {2, 4, 8}, -1},
                                           SumReadCase{"ResultsOnly", {2, 4, 8}, -14},
                                           SumReadCase{"OneByteLong", {2, 4, 8}, 1}),
                         [](const ::testing::TestParamInfo<SumReadCase> &info) { return info.param.name; });

// Only the offset within the first byte matters: size is (offset % 8 + bits) / 8, rounded up.
// Offset 43 with 12 bits gives 3 + 12 = 15 bits, so 2 bytes; offset 7 with 2047 bits gives 2054
// bits, so 257 bytes.
TEST(ReadBeforeWriteSizeTest, CoversEveryByteOfTheBits) {
  struct {
    uint32_t bitOffset;
    int32_t bitSize;
    uint32_t size;
  } cases[] = {{0, 1, 1},          {7, 1, 1},      {6, 2, 1},     {6, 3, 2},
               {8 * 5 + 3, 12, 2}, {7, 2047, 257}, {0, 2048, 256}};
  for (const auto &c : cases) {
    CADSSymbol item;
    item.BitOffset = c.bitOffset;
    item.BitSize = c.bitSize;
    EXPECT_EQ(ReadBeforeWriteSize(item), c.size) << c.bitOffset << "+" << c.bitSize;
  }
}

}  // namespace
