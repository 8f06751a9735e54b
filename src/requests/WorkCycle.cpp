// The work cycle: one unit's queued reads and writes become ADS exchanges. The
// batch is built under PortLock; the exchange runs without it, so the host can
// queue and cancel while the device is being asked.
#include "WorkCycle.h"

#include <cstring>

#include "AdsCommands.h"
#include "AmsTcp.h"
#include "BitWrite.h"
#include "CADSSymbol.h"
#include "Dcb.h"
#include "DeviceAnswers.h"
#include "Notifications.h"
#include "PortContext.h"
#include "Queues.h"
#include "Replies.h"
#include "Trace.h"

namespace {

constexpr uint32_t kSumReadLimit = kSumReadBufferSize;  // read and write length stay below 10224
constexpr uint32_t kSumEntrySize = 12;
// A sum write carries its data in the request, so besides the 10223-byte
// limit its write length must leave room for the AMS/TCP and AMS headers and
// the 16-byte Read/Write header in the 10240-byte frame.
constexpr uint32_t kFrameHeaderBytes = kFrameHeaderSize + 16;
constexpr uint32_t kSumWriteLimit = kTxFrameSize - kFrameHeaderBytes + 1;  // write length stays below
static_assert(kSumWriteLimit <= kSumReadLimit, "a sum write fits the sum-read request buffer");

void MarkDeviceFailed(UnitContext *unit) {
  AtomicStore(unit->DeviceFailed, 1);
  AtomicStore(unit->DeviceOnline, 0);
}

// Cycle start: on a first pass the device information decides; a later pass
// always counts the device as online.
bool DeviceIsOnline(PortContext *port, UnitContext *unit, int firstPass) {
  const bool failedOrOffline = AtomicLoad(unit->DeviceFailed) == 1 || AtomicLoad(unit->DeviceOnline) == 0;
  if (firstPass == 1 && !GetAdsDeviceInfo(port, unit)) {
    if (AtomicLoad(unit->DeviceFailed) == 0 || AtomicLoad(unit->DeviceOnline) == 1) {
      Trace(port, kTraceConnection | kTraceFail, nullptr, 0,
            "Could not read Device Info -> Device %s is offline", unit->UnitName);
    }
    MarkDeviceFailed(unit);
    return false;
  }
  // Only a first pass reads the device information; a later pass takes a
  // failed device as online again without reading anything, and says so.
  if (failedOrOffline && firstPass == 1) {
    Trace(port, kTraceConnection, nullptr, 0, "Read Device info ok -> Device %s is online", unit->UnitName);
  } else if (failedOrOffline) {
    Trace(port, kTraceConnection, nullptr, 0,
          "Device %s: trying again after a failed device information read", unit->UnitName);
  }
  AtomicStore(unit->DeviceFailed, 0);
  AtomicStore(unit->DeviceOnline, 1);
  return true;
}

// A refused DCB is taken off the DataQueue and noted; it is answered when the
// walk is done (it stays queued for a later cycle when no room is left for the note).
void RefuseDcb(PortContext *port, UnitContext *unit, DCB *dcb, const char *reason) {
  DetachForAnswer(port, unit->DataQueue, dcb, kErrRequestFailed, reason);
}

// Cuts a text write after its first zero byte: the text and its terminator are
// written, nothing behind them.
void CutTextWrite(CADSSymbol *item, const uint8_t *data) {
  const void *zero = std::memchr(data, 0, item->ByteSize);
  if (zero == nullptr) return;
  item->ByteSize = static_cast<uint32_t>(static_cast<const uint8_t *>(zero) - data) + 1;
  item->BitSize = static_cast<int32_t>(8 * item->ByteSize);
}

// A write of whole bytes may share a cycle with other writes; a bit write
// (read-before-write) always has a cycle of its own.
bool IsBitWrite(const CADSSymbol &item) {
  return item.BitSize % 8 != 0;
}

// Copies a write's data behind the data of the writes already in the batch
// and cuts a text after its terminator.
void StageWriteData(PortContext *port, UnitContext *unit, DCB *dcb, CADSSymbol *item) {
  if (item->ByteSize == 0) return;
  std::vector<uint8_t> &data = *port->BatchWriteData;
  const size_t at = data.size();
  data.resize(at + item->ByteSize);
  CopyWriteData(port, unit, dcb, item, data.data() + at);
  if (IsTextType(item->Type)) CutTextWrite(item, data.data() + at);
  data.resize(at + item->ByteSize);
}

// The walk of BuildBatch: accepted DCBs go into the batch and stay queued,
// refused ones are noted for their answer.
int32_t WalkDataQueue(PortContext *port, UnitContext *unit) {
  int32_t command = 0;
  DCB *dcb = QueueFirst(unit->DataQueue);
  while (dcb != nullptr) {
    DCB *next = QueueNext(dcb);
    // A record whose Cmd is no longer a read or write is being cancelled by the
    // host (command 7 names the record itself); the cancel takes it. The host
    // writes Cmd without PortLock, so it is read once here and the item is built
    // for that command: a cancel landing meanwhile changes nothing in the batch.
    const int8_t cmd = DcbCommand(dcb);
    if ((cmd != kCmdRead && cmd != kCmdWrite) || (command != 0 && cmd != command)) {
      dcb = next;
      continue;
    }
    dcb->DriverError = 0;
    if (static_cast<uint32_t>(dcb->UnitType) > 11) {
      RefuseDcb(port, unit, dcb, "DataTypeDoesNotExist");
      dcb = next;
      continue;
    }
    CADSSymbol item;
    if (BuildItem(dcb, cmd, &item) != BuildItemResult::Ok) {
      RefuseDcb(port, unit, dcb, "TooBigDataBlock");
      dcb = next;
      continue;
    }
    // A read that a sample answers (one queued since this pass's serving, by a
    // completion function) is left to the next pass's serving.
    if (cmd == kCmdRead && FreshNotificationSample(port, unit, item, nullptr)) {
      dcb = next;
      continue;
    }
    // A bit write behind writes of this batch waits, first in the queue, for
    // the next cycle: writes never overtake it.
    if (cmd == kCmdWrite && command != 0 && IsBitWrite(item)) break;
    command = cmd;
    if (command == kCmdWrite) StageWriteData(port, unit, dcb, &item);
    port->BatchItems->push_back(item);
    port->BatchDCBs->push_back(dcb);
    const int32_t taken = static_cast<int32_t>(port->BatchDCBs->size());
    if (command == kCmdWrite && (IsBitWrite(item) || taken >= port->MaxWritesPerRequest)) break;
    if (command == kCmdRead && taken >= port->MaxReadsPerRequest) break;
    dcb = next;
  }
  return command;
}

bool SingleRead(PortContext *port, UnitContext *unit, uint8_t *readBuffer) {
  CADSSymbol &item = port->BatchItems->front();
  Trace(port, kTraceRead, nullptr, 0, "DCB single read req, Grp:%d, Offs:%d (bits), Type:%d, Size:%d (bits)",
        static_cast<int>(item.IndexGroup), static_cast<int>(item.BitOffset), item.Type, item.BitSize);
  const int32_t code =
      AdsSyncReadRequest(port, unit, item.IndexGroup, item.ByteOffset, item.ByteSize, readBuffer);
  CompleteItem(port, unit, 0, readBuffer, kCmdRead, code == 0 ? 0 : kAdsErrDevice);
  return code == 0;
}

// One write of whole bytes as a plain ADS Write, traced; its result.
int32_t PlainWrite(PortContext *port, UnitContext *unit, const CADSSymbol &item, const uint8_t *data) {
  Trace(port, kTraceWrite, nullptr, 0,
        "DCB single write req, Grp:%d, Offs:%d (bits), Type:%d, Size:%d (bits)",
        static_cast<int>(item.IndexGroup), static_cast<int>(item.BitOffset), item.Type, item.BitSize);
  const int32_t code = AdsSyncWriteRequest(port, unit, item.IndexGroup, item.ByteOffset, item.ByteSize, data);
  if (code != 0) {
    Trace(port, kTraceWrite | kTraceFail, nullptr, 0,
          "DCB single write req: AdsSyncWriteRequest failed, error code %d", code);
  }
  return code;
}

bool SingleWrite(PortContext *port, UnitContext *unit, const uint8_t *writeBuffer, uint8_t *readBuffer) {
  CADSSymbol &item = port->BatchItems->front();
  bool written;
  if (item.BitSize % 8 == 0) {
    written = PlainWrite(port, unit, item, writeBuffer) == 0;
  } else {
    written = ReadBeforeWrite(port, unit, &item, writeBuffer, readBuffer);
  }
  CompleteItem(port, unit, 0, nullptr, kCmdWrite, written ? 0 : kAdsErrDevice);
  return written;
}

// A sum exchange that failed as a whole: its items fail, the unit is marked failed.
void FailExchange(PortContext *port, UnitContext *unit, size_t start, uint32_t count, int command) {
  MarkDeviceFailed(unit);
  for (uint32_t k = 0; k < count; ++k)
    CompleteItem(port, unit, static_cast<int>(start + k), nullptr, command, kAdsErrDevice);
}

// Two or more reads: as few sum reads as the 10223-byte limits allow. A failed
// exchange fails its own items; the items behind it stay queued.
bool SumReads(PortContext *port, UnitContext *unit) {
  std::vector<CADSSymbol> &items = *port->BatchItems;
  const size_t n = items.size();
  size_t j = 0;
  while (j < n) {
    const size_t start = j;
    uint32_t count = 0, readLength = 0, writeLength = 0;
    while (j < n) {
      const CADSSymbol &item = items[j];
      if (item.ByteSize + readLength + kSumResultSize >= kSumReadLimit ||
          writeLength + kSumEntrySize >= kSumReadLimit) {
        break;
      }
      Trace(port, kTraceRead, nullptr, 0, "DCB multiple read req %d, Grp:%d, Offs:%d, Type:%d, Size:%d",
            static_cast<int>(j), static_cast<int>(item.IndexGroup), static_cast<int>(item.ByteOffset),
            item.Type, static_cast<int>(item.ByteSize));
      uint8_t *entry = port->SumReadRequest + writeLength;
      PutLe32(entry, item.IndexGroup);
      PutLe32(entry + 4, item.ByteOffset);
      PutLe32(entry + 8, item.ByteSize);
      ++count;
      readLength += item.ByteSize + kSumResultSize;
      writeLength += kSumEntrySize;
      ++j;
    }
    const int32_t code = AdsSyncReadWriteRequest(port, unit, kSumReadIndexGroup, count, readLength,
                                                 port->SumReadResponse, writeLength, port->SumReadRequest);
    if (code != 0) {
      FailExchange(port, unit, start, count, kCmdRead);
      return false;
    }
    platform::LockGuard guard(Lock(port));
    const bool read = ReadSumReadAnswer(
        port->SumReadResponse, readLength, &items[start], count, [&](uint32_t k, const uint8_t *data) {
          CompleteItem(port, unit, static_cast<int>(start + k), data, kCmdRead, items[start + k].Result);
        });
    if (!read) {
      FailExchange(port, unit, start, count, kCmdRead);
      return false;
    }
  }
  return true;
}

// ADS results of a device or gateway that takes no sum write at all: the sum
// write was refused as a whole and nothing of it was written.
bool RefusesSumWrites(int32_t code) {
  return code == kAdsErrServiceNotSupported || code == kAdsErrInvalidIndexGroup;
}

// Results that end the connection or the exchange rather than answer a write.
bool IsTransportFailure(int32_t code) {
  return code == kAdsErrDevice || code == kAdsErrTimeout || code == kAdsErrAborted;
}

// The writes items[start..end) one by one as plain ADS Writes, each with its
// own result; their data starts at `data`. A write whose exchange failed
// (connection lost, time-out) ends the run: the writes behind it stay queued.
bool PlainWrites(PortContext *port, UnitContext *unit, size_t start, size_t end, const uint8_t *data) {
  std::vector<CADSSymbol> &items = *port->BatchItems;
  for (size_t k = start; k < end; ++k) {
    const CADSSymbol &item = items[k];
    const int32_t code = PlainWrite(port, unit, item, data);
    CompleteItem(port, unit, static_cast<int>(k), nullptr, kCmdWrite, code);
    if (IsTransportFailure(code)) return false;
    data += item.ByteSize;
  }
  return true;
}

// Two or more writes: as few sum writes as the limits allow, each carrying
// its entries and then their data. Every write gets its own result; a failed
// exchange fails its own writes, and the writes behind it stay queued. A
// device that refuses the sum write as a whole gets the same writes as plain
// writes, and all its writes go out so until the next connect.
bool SumWrites(PortContext *port, UnitContext *unit) {
  std::vector<CADSSymbol> &items = *port->BatchItems;
  const uint8_t *data = port->BatchWriteData->data();
  const size_t n = items.size();
  if (unit->NoSumWrite != 0) return PlainWrites(port, unit, 0, n, data);
  size_t j = 0;
  while (j < n) {
    const size_t start = j;
    uint32_t count = 0, dataLength = 0;
    while (j < n) {
      const CADSSymbol &item = items[j];
      const uint32_t writeLength = kSumEntrySize * (count + 1) + dataLength + item.ByteSize;
      if (writeLength >= kSumWriteLimit || kSumResultSize * (count + 1) >= kSumReadLimit) break;
      Trace(port, kTraceWrite, nullptr, 0, "DCB multiple write req %d, Grp:%d, Offs:%d, Type:%d, Size:%d",
            static_cast<int>(j), static_cast<int>(item.IndexGroup), static_cast<int>(item.ByteOffset),
            item.Type, static_cast<int>(item.ByteSize));
      ++count;
      dataLength += item.ByteSize;
      ++j;
    }
    uint8_t *entry = port->SumReadRequest;
    uint8_t *payload = port->SumReadRequest + kSumEntrySize * count;
    for (size_t k = start; k < j; ++k) {
      const CADSSymbol &item = items[k];
      PutLe32(entry, item.IndexGroup);
      PutLe32(entry + 4, item.ByteOffset);
      PutLe32(entry + 8, item.ByteSize);
      entry += kSumEntrySize;
      if (item.ByteSize != 0) std::memcpy(payload, data, item.ByteSize);
      payload += item.ByteSize;
      data += item.ByteSize;
    }
    const int32_t code = AdsSyncSumWriteRequest(port, unit, count, port->SumReadResponse,
                                                kSumEntrySize * count + dataLength, port->SumReadRequest);
    if (RefusesSumWrites(code)) {
      unit->NoSumWrite = 1;
      Trace(
          port, kTraceWrite | kTraceFail, nullptr, 0,
          "DCB multiple write req: device %s takes no sum write (error code %d); its writes go out as plain "
          "writes until the next connect",
          unit->UnitName, code);
      return PlainWrites(port, unit, start, n, data - dataLength);
    }
    if (code != 0) {
      Trace(port, kTraceWrite | kTraceFail, nullptr, 0,
            "DCB multiple write req: AdsSyncSumWriteRequest failed, error code %d", code);
      FailExchange(port, unit, start, count, kCmdWrite);
      return false;
    }
    platform::LockGuard guard(Lock(port));
    for (uint32_t k = 0; k < count; ++k) {
      CADSSymbol &item = items[start + k];
      item.Result = static_cast<int32_t>(GetLe32(port->SumReadResponse + kSumResultSize * k));
      CompleteItem(port, unit, static_cast<int>(start + k), nullptr, kCmdWrite, item.Result);
    }
  }
  return true;
}

}  // namespace

// Walks the DataQueue under PortLock and fills the batch: up to
// MaxReadsPerRequest reads, or up to MaxWritesPerRequest writes of whole bytes,
// or one bit write. The write data goes to BatchWriteData in batch order.
// Returns the batch command (0 when the batch is empty). The walk runs no host
// code, so the DCB it notes as the next one stays queued; the refusals are
// answered after it, when a completion function may cancel a DCB of the batch
// (its entry is then empty). *refused tells whether a refusal was handed back.
int32_t BuildBatch(PortContext *port, UnitContext *unit, bool *refused) {
  platform::LockGuard guard(Lock(port));
  BeginDetachedAnswers(port);
  const int32_t command = WalkDataQueue(port, unit);
  *refused = AnswerDetached(port, "DoSomeWork");
  return command;
}

bool CopyWriteData(PortContext *, UnitContext *, DCB *dcb, CADSSymbol *item, uint8_t *buffer) {
  // Items of writes are built within the 256 data bytes; the bound is kept here too.
  const uint32_t size = item->ByteSize < kMaxWriteItemBytes ? item->ByteSize : kMaxWriteItemBytes;
  std::memcpy(buffer, dcb->DataArea, size);
  return true;
}

bool DoSomeWork(PortContext *port, UnitContext *unit, int firstPass) {
  // A new connection may lead to another device or gateway: sum writes are tried again.
  if (firstPass == 1) unit->NoSumWrite = 0;
  if (!DeviceIsOnline(port, unit, firstPass)) return false;
  uint8_t readBuffer[kMaxItemBytes];
  bool servedFull = false;
  const bool served = ServeFromNotifications(port, unit, &servedFull);
  if (servedFull) return true;
  bool refused = false;
  const int32_t command = BuildBatch(port, unit, &refused);
  const size_t n = port->BatchItems->size();
  if (n == 0) return refused || served;
  bool succeeded;
  if (n == 1 && command == kCmdRead) {
    succeeded = SingleRead(port, unit, readBuffer);
  } else if (n == 1) {
    succeeded = SingleWrite(port, unit, port->BatchWriteData->data(), readBuffer);
  } else if (command == kCmdRead) {
    succeeded = SumReads(port, unit);
  } else {
    succeeded = SumWrites(port, unit);
  }
  platform::LockGuard guard(Lock(port));
  if (succeeded) {
    ++port->RequestCount;
  } else {
    MarkDeviceFailed(unit);
  }
  port->BatchDCBs->clear();
  port->BatchItems->clear();
  port->BatchWriteData->clear();
  return true;
}
