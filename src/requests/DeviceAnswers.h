// The device's answers as the work cycle reads them, over bytes alone: the
// Read Device Info answer, the head and data of a sum-read answer, and the size
// of a read-before-write. The exchange delivers an answer of exactly the size
// asked for; these functions still check the size they are given, so an answer
// that is short or long is refused and nothing of it is taken.
#pragma once

#include <cstdint>

#include "CADSSymbol.h"
#include "LittleEndian.h"
#include "UnitContext.h"

// Read Device Info: version, revision, build (2 bytes) and a 16-byte name.
constexpr uint32_t kDeviceInfoSize = 20;
constexpr uint32_t kDeviceNameBytes = 16;
constexpr uint32_t kSumResultSize = 4;

// Takes version and name from an answer of kDeviceInfoSize bytes; name gets
// kDeviceNameBytes bytes and a terminator behind them. False, with nothing
// written, for an answer of any other size.
bool DecodeDeviceInfo(const uint8_t *answer, uint32_t answerBytes, AdsVersion *version, char *name);

// The answer of a sum read of these items: a 4-byte result per item, then the
// items' data one after the other.
uint64_t SumReadAnswerSize(const CADSSymbol *items, uint32_t count);

// Sets every item's Result from the answer's head, then calls each(k, data) for
// item k in order, data being its ByteSize bytes inside the answer. False, with
// no item touched and no call, when the answer is not exactly
// SumReadAnswerSize bytes.
template <typename Each>
bool ReadSumReadAnswer(const uint8_t *answer, uint32_t answerBytes, CADSSymbol *items, uint32_t count,
                       Each each) {
  if (answerBytes != SumReadAnswerSize(items, count)) return false;
  for (uint32_t k = 0; k < count; ++k) {
    items[k].Result = static_cast<int32_t>(GetLe32(answer + kSumResultSize * k));
  }
  uint32_t offset = kSumResultSize * count;
  for (uint32_t k = 0; k < count; ++k) {
    each(k, answer + offset);
    offset += items[k].ByteSize;
  }
  return true;
}

// The bytes a bit write reads and writes back: from ByteOffset, every byte that
// holds a bit from the start bit to the last host bit.
uint32_t ReadBeforeWriteSize(const CADSSymbol &item);
