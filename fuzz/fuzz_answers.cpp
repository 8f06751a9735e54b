// The device's answers as the work cycle reads them, in memory: the Read
// Device Info answer (version and name), the head and data of a sum-read
// answer, and the device's bytes a bit write reads before it merges the host's
// bits. Every answer lies in a buffer of exactly its size, so any read beyond
// it is caught by AddressSanitizer.
//
// Input: byte 0 selects the answer (bits 0-1) and, for a sum read, whether the
// answer is cut or padded to the exact size (bit 2).
//   device info       the rest is the answer
//   sum read          byte 1: item count - 1 (mod 64); then 2 bytes per item,
//                     its ByteSize (mod 1025); the rest is the answer
//   read-before-write bytes 1-4: BitOffset, bytes 5-6: BitSize (1 to 2048);
//                     then the host's 256 data bytes and the device's bytes
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "BitWrite.h"
#include "CADSSymbol.h"
#include "DeviceAnswers.h"
#include "FuzzSupport.h"

using fuzzsupport::Check;

// The harness's own code (input decoding, the model, the checks) carries no
// coverage: the fuzzer's feedback and its per-run bookkeeping then count the
// driver's edges alone. The driver's template ReadSumReadAnswer is called from
// a function that keeps its coverage, so that it is instrumented.
#define FUZZ_HARNESS __attribute__((no_sanitize("coverage")))

namespace {

constexpr int32_t kUntouched = 0x5EED5EED;

FUZZ_HARNESS uint32_t Get(const uint8_t *p, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}

FUZZ_HARNESS void DeviceInfo(const uint8_t *input, size_t size) {
  const std::vector<uint8_t> answer(input, input + size);
  AdsVersion version{0xA5, 0xA5, 0xA5A5};
  char name[kDeviceNameBytes + 2];
  std::memset(name, 'x', sizeof name);
  const bool taken = DecodeDeviceInfo(answer.data(), static_cast<uint32_t>(answer.size()), &version, name);
  Check(taken == (size == kDeviceInfoSize), "a device info answer of the wrong size was taken");
  if (!taken) {
    Check(version.version == 0xA5 && version.revision == 0xA5 && version.build == 0xA5A5,
          "a refused device info answer changed the version");
    Check(std::all_of(name, name + sizeof name, [](char c) { return c == 'x'; }),
          "a refused device info answer changed the name");
    return;
  }
  Check(version.version == answer[0] && version.revision == answer[1] && version.build == Get(&answer[2], 2),
        "version differs from the answer");
  Check(std::memcmp(name, &answer[4], kDeviceNameBytes) == 0, "name differs from the answer");
  Check(name[kDeviceNameBytes] == 0, "name not terminated");
  Check(name[kDeviceNameBytes + 1] == 'x', "name written past its terminator");
}

// A sum-read answer and the batch it answers: the items with one item before
// and one behind that are not in it, and the size the answer must have.
struct SumReadCase {
  uint32_t count = 0;
  std::vector<CADSSymbol> items;
  uint64_t expected = 0;
  std::vector<uint8_t> answer;
  uint32_t next = 0;  // the item whose data comes next
  uint64_t offset = 0;
};

// False when the input is too short for its items.
FUZZ_HARNESS bool DecodeSumRead(const uint8_t *input, size_t size, bool fit, SumReadCase &c) {
  if (size < 1) return false;
  c.count = input[0] % 64 + 1;
  size_t at = 1;
  if (size < at + 2 * c.count) return false;
  c.items.resize(c.count + 2);
  for (CADSSymbol &item : c.items) item.Result = kUntouched;
  c.expected = kSumResultSize * c.count;
  for (uint32_t k = 0; k < c.count; ++k, at += 2) {
    c.items[k + 1].ByteSize = Get(input + at, 2) % (kMaxItemBytes + 1);
    c.expected += c.items[k + 1].ByteSize;
  }
  c.answer.assign(input + at, input + size);
  if (fit) c.answer.resize(c.expected, 0x3C);
  c.offset = kSumResultSize * c.count;
  return true;
}

FUZZ_HARNESS void CheckItemData(SumReadCase &c, uint32_t k, const uint8_t *data) {
  Check(k == c.next, "items not handed their data once each, in order");
  ++c.next;
  const CADSSymbol &item = c.items[k + 1];
  Check(data >= c.answer.data() && data + item.ByteSize <= c.answer.data() + c.answer.size(),
        "item data outside the answer");
  static uint8_t copy[kMaxItemBytes];
  if (item.ByteSize != 0) std::memcpy(copy, data, item.ByteSize);  // every byte is read
  Check(data == c.answer.data() + c.offset, "item data at the wrong place");
  c.offset += item.ByteSize;
  Check(item.Result == static_cast<int32_t>(Get(&c.answer[kSumResultSize * k], 4)),
        "result set only after the data was handed over");
}

FUZZ_HARNESS void CheckSumRead(const SumReadCase &c, bool taken) {
  Check(taken == (c.answer.size() == c.expected), "a sum-read answer of the wrong size was taken");
  Check(c.items.front().Result == kUntouched && c.items.back().Result == kUntouched,
        "a result landed outside the batch");
  if (!taken) {
    Check(c.next == 0, "a refused answer handed data over");
    for (uint32_t k = 0; k < c.count; ++k)
      Check(c.items[k + 1].Result == kUntouched, "a refused answer set a result");
    return;
  }
  Check(c.next == c.count, "not every item was handed its data");
  for (uint32_t k = 0; k < c.count; ++k) {
    Check(c.items[k + 1].Result == static_cast<int32_t>(Get(&c.answer[kSumResultSize * k], 4)),
          "result differs from the answer");
  }
}

// Keeps its coverage: the driver's ReadSumReadAnswer is instantiated here.
void SumRead(const uint8_t *input, size_t size, bool fit) {
  SumReadCase c;
  if (!DecodeSumRead(input, size, fit, c)) return;
  // Sizes the batch never has (beyond the sum read's buffer) are still read by
  // their own rule; the answer buffer is exact either way.
  const bool taken =
      ReadSumReadAnswer(c.answer.data(), static_cast<uint32_t>(c.answer.size()), &c.items[1], c.count,
                        [&c](uint32_t k, const uint8_t *data) { CheckItemData(c, k, data); });
  CheckSumRead(c, taken);
}

FUZZ_HARNESS void ReadBeforeWriteData(const uint8_t *input, size_t size) {
  constexpr size_t kHead = 6;
  if (size < kHead) return;
  CADSSymbol item;
  item.BitOffset = Get(input, 4);
  item.ByteOffset = item.BitOffset / 8;
  item.BitSize = static_cast<int32_t>(Get(input + 4, 2) % (8 * kMaxWriteItemBytes) + 1);
  item.ByteSize = (static_cast<uint32_t>(item.BitSize) + 7) / 8;
  const uint32_t start = item.BitOffset % 8;
  const uint32_t bits = static_cast<uint32_t>(item.BitSize);
  const uint32_t deviceSize = ReadBeforeWriteSize(item);
  Check(deviceSize <= kMaxItemBytes, "read-before-write larger than the work cycle's read buffer");
  Check(8 * deviceSize >= start + bits && 8 * (deviceSize - 1) < start + bits,
        "read-before-write does not cover exactly the bytes of the bits");
  size_t at = kHead;
  std::vector<uint8_t> host(kMaxWriteItemBytes, 0x5A), device(deviceSize, 0xC3);
  const size_t hostHave = std::min(host.size(), size - at);
  std::copy(input + at, input + at + hostHave, host.begin());
  at += hostHave;
  std::copy(input + at, input + at + std::min<size_t>(deviceSize, size - at), device.begin());
  const std::vector<uint8_t> before = device;
  MergeBits(device.data(), deviceSize, start, host.data(), item.BitSize);
  // Byte by byte: the host's bits shifted to the start bit where the write
  // reaches, the device's bits everywhere else.
  const uint32_t end = start + bits;
  for (uint32_t b = 0; b < deviceSize; ++b) {
    const uint32_t low = std::max(8 * b, start), high = std::min(8 * b + 8, end);
    const uint32_t mask = low < high ? ((1u << (high - low)) - 1) << (low - 8 * b) : 0;
    const uint32_t shifted =
        ((b < host.size() ? host[b] : 0u) << start | (b > 0 ? host[b - 1] >> (8 - start) : 0u)) & 0xFF;
    const uint32_t want = (shifted & mask) | (before[b] & ~mask & 0xFF);
    Check(device[b] == want, "the merged byte differs: a host bit did not land or a device bit changed");
  }
}

}  // namespace

extern "C" FUZZ_HARNESS int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  if (size < 1) return -1;
  switch (input[0] & 3) {
    case 0:
      DeviceInfo(input + 1, size - 1);
      break;
    case 1:
      SumRead(input + 1, size - 1, (input[0] & 4) != 0);
      break;
    case 2:
      ReadBeforeWriteData(input + 1, size - 1);
      break;
    default:
      return -1;
  }
  return 0;
}
