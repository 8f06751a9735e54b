/*
 * Decodes ADS requests and carries them out on three equally sized memory areas, producing the
 * bytes of each answer. DecodeRequest must run first: it fills the RecordedRequest from the
 * payload, and ExecuteRequest then checks the recorded lengths against that same payload before it
 * touches memory. A Read/Write to one of the two sum index groups is worked off entry by entry,
 * with a result for each entry inside one successful answer. DeviceMemory holds its mutex per
 * call, so a sum exchange is not one atomic step: another thread's write can fall between two
 * entries.
 */
#include "Device.h"

#include <algorithm>
#include <cstring>

#include "Wire.h"

namespace plcsim {

namespace {
constexpr uint16_t kCmdDeviceInfo = 1, kCmdRead = 2, kCmdWrite = 3, kCmdReadWrite = 9;
// The position of a group here is the index of its area in DeviceMemory::areas_, so both arrays
// must keep the same length.
constexpr uint32_t kGroups[3] = {0xF020, 0xF030, 0x4020};
// Three 32-bit words: index group, index offset and length.
constexpr size_t kSumEntrySize = 12;

int AreaIndex(uint32_t indexGroup) {
  for (int i = 0; i < 3; ++i)
    if (kGroups[i] == indexGroup) return i;
  return -1;
}

bool IsReadType(uint16_t commandId) {
  return commandId == kCmdRead || commandId == kCmdReadWrite;
}

// A failed read-type command answers result and length 0; any other command
// the result alone.
std::vector<uint8_t> ErrorAnswer(uint16_t commandId, int32_t result) {
  std::vector<uint8_t> out;
  PutI32(out, result);
  if (IsReadType(commandId)) PutU32(out, 0);
  return out;
}

std::vector<uint8_t> DataAnswer(const std::vector<uint8_t> &data) {
  std::vector<uint8_t> out;
  out.reserve(8 + data.size());
  PutI32(out, 0);
  PutU32(out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The answer is 24 bytes: result 4, version 1, revision 1, build 2, name 16. A shorter name is
// padded with zeros; one of 16 or more characters fills the field without a terminator.
std::vector<uint8_t> DeviceInfoAnswer(const SimulatorConfig &config) {
  std::vector<uint8_t> out;
  PutI32(out, 0);
  out.push_back(config.Version);
  out.push_back(config.Revision);
  PutU16(out, config.Build);
  uint8_t name[16] = {};
  std::memcpy(name, config.DeviceName.data(), std::min<size_t>(16, config.DeviceName.size()));
  out.insert(out.end(), name, name + 16);
  return out;
}

// The result a fault gives item i of a sum exchange (0: none): the queued
// fault's item first, then the items of the error ranges.
int32_t ItemFault(const Fault &fault, size_t i) {
  // A negative SumItemIndex means no queued item fault; the sign is tested before the cast, which
  // would turn -1 into a huge index.
  if (fault.SumItemIndex >= 0 && static_cast<size_t>(fault.SumItemIndex) == i) return fault.SumItemError;
  for (const auto &item : fault.SumItemErrors) {
    if (item.first == i) return item.second;
  }
  return 0;
}

// Sum read: the answer holds n result words, then the data of all items in entry order. With two
// entries of 4 and 2 bytes, WriteLength must be 24 and ReadLength 8 + 6 = 14; the items' data then
// start at bytes 8 and 12.
std::vector<uint8_t> SumReadAnswer(DeviceMemory &memory, const RecordedRequest &r, const Fault &fault) {
  const uint64_t n = r.IndexOffset;
  if (r.WriteLength != n * kSumEntrySize || r.SumEntries.size() != n)
    return ErrorAnswer(kCmdReadWrite, kAdsInvalidSize);
  // Summed in 64 bits so that large entry lengths cannot wrap round to a small total that matches
  // ReadLength.
  uint64_t expected = 4 * n;
  for (const SumReadEntry &e : r.SumEntries) expected += e.Length;
  if (r.ReadLength != expected) return ErrorAnswer(kCmdReadWrite, kAdsInvalidSize);

  std::vector<uint8_t> data(4 * n, 0);
  data.reserve(expected);
  for (size_t i = 0; i < n; ++i) {
    const SumReadEntry &e = r.SumEntries[i];
    const size_t at = data.size();
    data.resize(at + e.Length, 0);
    int32_t result = memory.Read(e.IndexGroup, e.IndexOffset, e.Length, data.data() + at);
    if (ItemFault(fault, i) != 0) result = ItemFault(fault, i);
    // A failed item keeps its full length as zeros, so the items after it stay where the requester
    // expects them. This also wipes data that was read before a fault replaced the result.
    if (result != 0) std::fill(data.begin() + static_cast<std::ptrdiff_t>(at), data.end(), 0);
    const uint32_t word = static_cast<uint32_t>(result);
    for (int b = 0; b < 4; ++b) data[4 * i + b] = static_cast<uint8_t>(word >> (8 * b));
  }
  return DataAnswer(data);
}
// Sum write: IndexOffset entries, then their data in entry order; the entries
// are carried out in order, each with its own result.
std::vector<uint8_t> SumWriteAnswer(DeviceMemory &memory, const RecordedRequest &r, const Fault &fault) {
  const uint64_t n = r.IndexOffset;
  uint64_t expected = n * kSumEntrySize;
  for (const SumReadEntry &e : r.SumEntries) expected += e.Length;
  // Entries of 4 and 2 bytes need WriteLength 24 + 6 = 30 and ReadLength 8. ExecuteRequest has
  // already matched WriteLength with the payload, so once this holds, WriteData covers the data of
  // all entries.
  if (r.SumEntries.size() != n || r.WriteLength != expected || r.ReadLength != 4 * n)
    return ErrorAnswer(kCmdReadWrite, kAdsInvalidSize);
  std::vector<uint8_t> results;
  results.reserve(4 * n);
  const uint8_t *data = r.WriteData.data() + n * kSumEntrySize;
  for (size_t i = 0; i < n; ++i) {
    const SumReadEntry &e = r.SumEntries[i];
    const int32_t failed = ItemFault(fault, i);
    // An item with a fault is not written at all, so memory keeps its old value there.
    PutI32(results, failed != 0 ? failed : memory.Write(e.IndexGroup, e.IndexOffset, data, e.Length));
    // Moves past a failed item's data too; otherwise the next entry would write the wrong bytes.
    data += e.Length;
  }
  return DataAnswer(results);
}
}  // namespace

DeviceMemory::DeviceMemory(uint32_t areaSize) {
  for (auto &a : areas_) a.assign(areaSize, 0);
}

// The group must be a known one: AreaIndex gives -1 for others, which would index outside areas_,
// so Check has to succeed first.
std::vector<uint8_t> &DeviceMemory::Area(uint32_t indexGroup) {
  return areas_[AreaIndex(indexGroup)];
}
const std::vector<uint8_t> &DeviceMemory::Area(uint32_t indexGroup) const {
  return areas_[AreaIndex(indexGroup)];
}

int32_t DeviceMemory::Check(uint32_t indexGroup, uint32_t offset, uint32_t length) const {
  // The sizes never change, so this needs no lock.
  if (AreaIndex(indexGroup) < 0) return kAdsInvalidIndexGroup;
  // Added in 64 bits: offset 0xFFFFFFFF with length 1 would wrap to 0 in 32 bits and pass. Length
  // 0 at the very end of the area is accepted.
  if (static_cast<uint64_t>(offset) + length > Area(indexGroup).size()) return kAdsInvalidIndexOffset;
  return 0;
}

int32_t DeviceMemory::Read(uint32_t indexGroup, uint32_t offset, uint32_t length, uint8_t *out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (int32_t err = Check(indexGroup, offset, length)) return err;
  // With length 0 the caller's pointer may be null, as from an empty vector's data(), and memcpy
  // must not be given null even for 0 bytes.
  if (length) std::memcpy(out, Area(indexGroup).data() + offset, length);
  return 0;
}

int32_t DeviceMemory::Write(uint32_t indexGroup, uint32_t offset, const uint8_t *data, uint32_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (int32_t err = Check(indexGroup, offset, length)) return err;
  if (length) std::memcpy(Area(indexGroup).data() + offset, data, length);
  return 0;
}

// One lock spans both copies, so no other write can come between them. Both ranges start at
// offset, so the longer one decides the check: at offset 10, writing 2 and reading 4 bytes needs
// an area of at least 14. A failed check leaves memory unwritten.
int32_t DeviceMemory::WriteThenRead(uint32_t indexGroup, uint32_t offset, const uint8_t *data,
                                    uint32_t writeLength, uint32_t readLength, uint8_t *out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (int32_t err = Check(indexGroup, offset, std::max(writeLength, readLength))) return err;
  std::vector<uint8_t> &area = Area(indexGroup);
  if (writeLength) std::memcpy(area.data() + offset, data, writeLength);
  if (readLength) std::memcpy(out, area.data() + offset, readLength);
  return 0;
}

// A payload too short for the command's fixed header leaves the fields of r as they were;
// ExecuteRequest answers such a request with an error.
void DecodeRequest(const std::vector<uint8_t> &payload, RecordedRequest &r) {
  const uint8_t *p = payload.data();
  const size_t size = payload.size();
  auto takeWriteData = [&](size_t headerSize) {
    // Wraps if headerSize exceeds the payload size, so both callers return early on a shorter
    // payload. A WriteLength beyond what arrived copies just the bytes present.
    const size_t available = size - headerSize;
    r.WriteData.assign(p + headerSize, p + headerSize + std::min<size_t>(available, r.WriteLength));
  };
  switch (r.CommandId) {
    case kCmdRead:
      if (size < 12) return;
      r.IndexGroup = GetU32(p), r.IndexOffset = GetU32(p + 4), r.ReadLength = GetU32(p + 8);
      return;
    case kCmdWrite:
      if (size < 12) return;
      r.IndexGroup = GetU32(p), r.IndexOffset = GetU32(p + 4), r.WriteLength = GetU32(p + 8);
      takeWriteData(12);
      return;
    case kCmdReadWrite:
      if (size < 16) return;
      r.IndexGroup = GetU32(p), r.IndexOffset = GetU32(p + 4);
      r.ReadLength = GetU32(p + 8), r.WriteLength = GetU32(p + 12);
      takeWriteData(16);
      if (r.IndexGroup == kSumReadIndexGroup) {
        for (size_t at = 0; at + kSumEntrySize <= r.WriteData.size(); at += kSumEntrySize) {
          const uint8_t *e = r.WriteData.data() + at;
          r.SumEntries.push_back({GetU32(e), GetU32(e + 4), GetU32(e + 8)});
        }
      } else if (r.IndexGroup == kSumWriteIndexGroup) {
        // The entries come first, as many as the index offset says; the data follows.
        for (size_t i = 0, at = 0; i < r.IndexOffset && at + kSumEntrySize <= r.WriteData.size();
             ++i, at += kSumEntrySize) {
          const uint8_t *e = r.WriteData.data() + at;
          r.SumEntries.push_back({GetU32(e), GetU32(e + 4), GetU32(e + 8)});
        }
      }
      return;
    default:
      return;
  }
}

std::vector<uint8_t> ExecuteRequest(DeviceMemory &memory, const SimulatorConfig &config,
                                    const RecordedRequest &r, const std::vector<uint8_t> &payload,
                                    const Fault &fault) {
  const uint16_t cmd = r.CommandId;
  const bool known = cmd == kCmdDeviceInfo || cmd == kCmdRead || cmd == kCmdWrite || cmd == kCmdReadWrite;
  // Comes before the fault test, so a queued AdsError does not show for an unknown command.
  if (!known) return ErrorAnswer(cmd, kAdsServiceNotSupported);
  if (fault.AdsError != 0) return ErrorAnswer(cmd, fault.AdsError);
  switch (cmd) {
    case kCmdDeviceInfo:
      return DeviceInfoAnswer(config);
    case kCmdRead: {
      if (payload.size() != 12) return ErrorAnswer(cmd, kAdsInvalidSize);
      // Checked before the buffer is allocated, since ReadLength comes from the request and could
      // ask for almost 4 GiB; afterwards it is at most the area size.
      if (int32_t err = memory.Check(r.IndexGroup, r.IndexOffset, r.ReadLength)) return ErrorAnswer(cmd, err);
      std::vector<uint8_t> data(r.ReadLength);
      if (int32_t err = memory.Read(r.IndexGroup, r.IndexOffset, r.ReadLength, data.data()))
        return ErrorAnswer(cmd, err);
      return DataAnswer(data);
    }
    case kCmdWrite: {
      if (payload.size() < 12 || payload.size() - 12 != r.WriteLength)
        return ErrorAnswer(cmd, kAdsInvalidSize);
      std::vector<uint8_t> out;
      PutI32(out, memory.Write(r.IndexGroup, r.IndexOffset, r.WriteData.data(), r.WriteLength));
      return out;
    }
    default: {  // Read/Write
      if (payload.size() < 16 || payload.size() - 16 != r.WriteLength)
        return ErrorAnswer(cmd, kAdsInvalidSize);
      // Sum exchanges branch off before the range check, because their IndexOffset is a number of
      // entries and not an address.
      if (r.IndexGroup == kSumReadIndexGroup) return SumReadAnswer(memory, r, fault);
      if (r.IndexGroup == kSumWriteIndexGroup) return SumWriteAnswer(memory, r, fault);
      if (int32_t err = memory.Check(r.IndexGroup, r.IndexOffset, std::max(r.ReadLength, r.WriteLength)))
        return ErrorAnswer(cmd, err);
      std::vector<uint8_t> data(r.ReadLength);
      if (int32_t err = memory.WriteThenRead(r.IndexGroup, r.IndexOffset, r.WriteData.data(), r.WriteLength,
                                             r.ReadLength, data.data()))
        return ErrorAnswer(cmd, err);
      return DataAnswer(data);
    }
  }
}

}  // namespace plcsim
