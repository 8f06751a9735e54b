// DCB fields as a host fills them, in memory: the item a read or write
// becomes, the copy of a write's data into the request, text cutting, the
// merge of a bit write into the device's bytes, and the copy of a device's
// answer back into the host's data area. Every buffer has exactly the size its
// owner gives it, so any access beyond is caught by AddressSanitizer.
//
// Input:
//   byte 0       bit 0: a write (command 5), else a read (command 4)
//   bytes 1-4    UnitType (little-endian)
//   bytes 5-8    UnitAddress
//   bytes 9-10   UnitCount
//   bytes 11-12  BitWidth
//   byte 13      RawType
//   bytes 14-15  DataLength
//   the rest     the host's data area bytes, then the device's answer bytes
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "BitWrite.h"
#include "CADSSymbol.h"
#include "Dcb.h"
#include "DeviceAnswers.h"
#include "FuzzSupport.h"
#include "HostAbi.h"
#include "Replies.h"
#include "WorkCycle.h"

using fuzzsupport::Check;

namespace {

constexpr size_t kHeadSize = 16;

template <typename T>
T Get(const uint8_t *p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The bytes of `from` at `at`, as many as there are, padded with 0x5A.
std::vector<uint8_t> Take(const uint8_t *from, size_t size, size_t &at, size_t count) {
  std::vector<uint8_t> out(count, 0x5A);
  const size_t have = at < size ? std::min(count, size - at) : 0;
  if (have != 0) std::memcpy(out.data(), from + at, have);
  at += have;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  if (size < kHeadSize) return -1;
  const bool write = (input[0] & 1) != 0;
  DCB dcb{};
  dcb.Cmd = write ? kCmdWrite : kCmdRead;
  dcb.UnitType = Get<int32_t>(input + 1);
  dcb.UnitAddress = Get<int32_t>(input + 5);
  dcb.UnitCount = Get<int16_t>(input + 9);
  dcb.BitWidth = Get<int16_t>(input + 11);
  dcb.RawType = static_cast<int8_t>(input[13]);
  dcb.DataLength = Get<int16_t>(input + 14);
  // The host's data area: at least the 256 bytes every DCB carries, more when
  // it declares more.
  const size_t areaSize = std::max<int32_t>(kDcbDataBytes, dcb.DataLength);
  size_t at = kHeadSize;
  std::vector<uint8_t> area = Take(input, size, at, areaSize);
  dcb.DataArea = area.data();

  CADSSymbol item;
  if (BuildItem(&dcb, dcb.Cmd, &item) != BuildItemResult::Ok) {
    Check(item.ByteSize == 0 && item.BitSize == 0, "a refused item keeps its sizes");
    return 0;
  }
  const uint32_t bound = write ? kMaxWriteItemBytes : ReadItemBound(&dcb);
  Check(item.ByteSize <= bound, "item larger than its bound");
  Check(item.ByteSize <= areaSize, "item larger than the data area");
  Check(static_cast<uint64_t>(item.ByteSize) * 8 >= static_cast<uint32_t>(item.BitSize),
        "item bytes do not hold its bits");
  Check(item.ByteOffset == item.BitOffset / 8, "byte offset is not the bit offset's byte");

  if (write) {
    std::vector<uint8_t> staged(item.ByteSize);
    if (item.ByteSize != 0) CopyWriteData(nullptr, nullptr, &dcb, &item, staged.data());
    Check(std::equal(staged.begin(), staged.end(), area.begin()), "write data differ from the host's");
    if (item.BitSize % 8 != 0) {
      // A bit write: the device's bytes from the start bit to the last host
      // bit are read, the host's bits merged in, and written back.
      const uint32_t start = item.BitOffset % 8;
      const uint32_t bits = static_cast<uint32_t>(item.BitSize);
      const uint32_t deviceSize = ReadBeforeWriteSize(item);
      std::vector<uint8_t> device = Take(input, size, at, deviceSize);
      const std::vector<uint8_t> before = device;
      MergeBits(device.data(), deviceSize, start, staged.data(), item.BitSize);
      for (uint32_t bit = 0; bit < 8 * deviceSize; ++bit) {
        const bool now = (device[bit / 8] >> (bit % 8)) & 1;
        if (bit >= start && bit < start + bits) {
          const uint32_t host = bit - start;
          Check(now == (((staged[host / 8] >> (host % 8)) & 1) != 0), "a host bit did not land");
        } else {
          Check(now == (((before[bit / 8] >> (bit % 8)) & 1) != 0), "a bit outside the write changed");
        }
      }
    }
  } else {
    // The work cycle always hands over a buffer, also for an empty item.
    std::vector<uint8_t> answer = Take(input, size, at, item.ByteSize);
    answer.reserve(1);
    CopyReadData(nullptr, nullptr, &dcb, &item, answer.data());
    Check(std::equal(answer.begin(), answer.end(), area.begin()), "read data differ from the device's");
  }
  return 0;
}
