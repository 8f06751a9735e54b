/*
 * Decodes the device information answer and computes the byte counts of sum reads and bit writes,
 * from the arguments alone and without shared state.
 */
#include "DeviceAnswers.h"

#include <cstring>

bool DecodeDeviceInfo(const uint8_t *answer, uint32_t answerBytes, AdsVersion *version, char *name) {
  if (answerBytes != kDeviceInfoSize) return false;
  version->version = answer[0];
  version->revision = answer[1];
  version->build = GetLe16(answer + 2);
  std::memcpy(name, answer + 4, kDeviceNameBytes);
  name[kDeviceNameBytes] = 0;  // a 16-character name stays terminated
  return true;
}

uint64_t SumReadAnswerSize(const CADSSymbol *items, uint32_t count) {
  uint64_t size = uint64_t{kSumResultSize} * count;
  for (uint32_t k = 0; k < count; ++k) size += items[k].ByteSize;
  return size;
}

uint32_t ReadBeforeWriteSize(const CADSSymbol &item) {
  const uint32_t startBit = item.BitOffset % 8;
  // Adding 7 rounds up: start bit 6 with 4 bits gives 17 / 8 = 2 bytes.
  return (startBit + static_cast<uint32_t>(item.BitSize) + 7) / 8;
}
