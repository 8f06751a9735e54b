// Request records as a host fills them, sent through Driver to a port that is
// set up in memory (no connection, no threads, no timer): the queue each
// request goes to or its refusal, the unit open with the host's address and
// name texts, the commands that write into the data area, the batch that the
// work cycle builds from a unit's DataQueue and the answers the request timer
// gives on the ControlQueues (unit opens, waits, the device's version and name
// texts). Records, data areas and texts come from blocks allocated once; only
// the bytes the host gives are addressable, so AddressSanitizer catches any
// access beyond them. A record, its data area and its texts are poisoned whole
// from the moment the driver hands the record back (inside the completion
// function, or when the model sees it cancelled or answered by the return)
// until the harness uses it again: any driver access to a record after its
// hand-back is an AddressSanitizer report. The host's clock is the harness's
// own: it starts at the same value for every input and advances 1 ms per
// reading.
//
// Beside the sanitizers, a model of the queues checks every step: each record
// is handed back exactly once (completion count, Busy 0, the driver error and
// host status) or is still held where the model puts it (Busy 1, in its queue
// at its place); batches hold what the walk takes (command, order, the Max*
// limits, a bit write alone, the write data in batch order, texts cut after
// their zero byte); a unit open takes the record of its ADS port or a free one;
// the answers land inside the data areas, terminated, and nothing else changes.
// The queue contents are compared with the model after every batch and at the
// end of the input, the records after every step. At the end of an input
// whatever is still held is cancelled (command 11), every record goes back to
// rest (nothing stays handed back) and the unit array is zeroed for the next
// input, so no state reaches it. The watch limit of the ControlQueues (three
// quarters of WatchTime, 22.5 s here) is not modelled: an input reads the
// clock a few hundred times at most.
//
// Input: 3 header bytes, then actions until the input ends.
//   byte 0   bits 0-1: unit slots - 1; bit 2: the connection is down;
//            bits 3-5 all set: host trace on (mode: bits 6-7 mod 3)
//   byte 1   MaxReadsPerRequest (signed); byte 2: MaxWritesPerRequest (signed)
//   actions  one byte (mod 10) and its operands, see Fuzz::Step; at most
//            kMaxActions of them, and no new one once kMaxRecords records exist.
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CADSSymbol.h"
#include "Dcb.h"
#include "DeviceAnswers.h"
#include "Driver.h"
#include "FuzzSupport.h"
#include "HostServices.h"
#include "NVRegionControl.h"
#include "PortContext.h"
#include "PortLife.h"
#include "Queues.h"
#include "Replies.h"
#include "RequestTimer.h"
#include "Statistics.h"
#include "WorkCycle.h"

using fuzzsupport::Check;

namespace {

constexpr int32_t kPortIndex = 7;
constexpr int kMaxSlots = 4;
constexpr size_t kMaxRecords = 12;
constexpr int kMaxActions = 12;
constexpr int8_t kTextRawType = 7;
constexpr int32_t kDeviceError = 1793;
// The largest data area and texts a record is given: a read's area is at most
// 1024 bytes, an address text 15 characters, a name 299, each with its zero.
constexpr size_t kAreaBlockSize = 1024;
constexpr size_t kAddressBlockSize = 16;
constexpr size_t kNameBlockSize = 300;

// Bytes of the input, 0 past its end.
struct Input {
  const uint8_t *data;
  size_t size;
  size_t at = 0;
  bool More() const { return at < size; }
  uint8_t U8() { return at < size ? data[at++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
  int16_t S16() { return static_cast<int16_t>(U16()); }
  int32_t S32() { return static_cast<int32_t>(U16() | (static_cast<uint32_t>(U16()) << 16)); }
  // n bytes, padded with `pad` past the end.
  void Fill(uint8_t *out, size_t n, uint8_t pad) {
    const size_t have = at < size ? std::min(n, size - at) : 0;
    if (have != 0) std::memcpy(out, data + at, have);
    if (have < n) std::memset(out + have, pad, n - have);
    at += have;
  }
};

enum class State { Held, Completed, Cancelled, Returned, Cleared };

// One host record, with what the model expects of it. Its DCB, data area and
// texts are blocks allocated once and used again by every input: the DCB a
// block of exactly its size, the area and the texts blocks of their largest
// size. Only the bytes this use gives them are addressable (an access one byte
// past the size the host gives is caught as in a block of exactly that size);
// the rest of each block stays poisoned. From the moment the record is handed
// back to the host (inside the completion function, or when the model sees it
// cancelled or answered by the return) until the harness uses or inspects it
// again, the DCB, the area and the texts are poisoned whole: the driver
// touching a record it has handed back is an AddressSanitizer report. The
// harness reads a handed-back record through `seen`, the DCB at its hand-back.
struct Record {
  DCB *const dcb = new DCB{};
  uint8_t *const areaBlock = new uint8_t[kAreaBlockSize];
  char *const addressBlock = new char[kAddressBlockSize];
  char *const nameBlock = new char[kNameBlockSize];
  uint8_t *area = nullptr;  // the data area given to the driver (none when areaSize is 0)
  size_t areaSize = 0;
  size_t addressSize = 0, nameSize = 0;  // the texts' bytes with their zero (0: no text)
  bool handedBack = false;               // poisoned, `seen` holds the DCB
  bool checked = false;                  // handed back and checked since its last change
  DCB seen{};
  std::vector<uint8_t> expect;  // the area as the model expects it at the end
  int completions = 0;          // counted by the completion function
  int busySeen = -1;
  int expectCompletions = 0;
  State state = State::Cleared;
  int32_t expectError = 0;
  bool appended = false;  // QueuedTime was written at byte 256

  // At rest (between inputs) the DCB is addressable and the other blocks are poisoned.
  Record() {
    ASAN_POISON_MEMORY_REGION(areaBlock, kAreaBlockSize);
    ASAN_POISON_MEMORY_REGION(addressBlock, kAddressBlockSize);
    ASAN_POISON_MEMORY_REGION(nameBlock, kNameBlockSize);
  }
  // A fresh record of the host: zero DCB, `size` bytes of 0x5A, no texts.
  void Begin(size_t size) {
    *dcb = DCB{};
    areaSize = size;
    area = size != 0 ? areaBlock : nullptr;
    ASAN_UNPOISON_MEMORY_REGION(areaBlock, size);
    std::memset(areaBlock, 0x5A, size);
  }
  // A text of the record in its block: exactly length + 1 bytes addressable.
  static char *SetText(char *block, size_t *used, const char *text, size_t length) {
    *used = length + 1;
    ASAN_UNPOISON_MEMORY_REGION(block, *used);
    std::memcpy(block, text, length);
    block[length] = 0;
    return block;
  }
  void PoisonGiven() {
    ASAN_POISON_MEMORY_REGION(areaBlock, areaSize);
    ASAN_POISON_MEMORY_REGION(addressBlock, addressSize);
    ASAN_POISON_MEMORY_REGION(nameBlock, nameSize);
  }
  // The driver handed the record back: it must never touch it again.
  void HandBack() {
    if (handedBack) return;
    std::memcpy(&seen, dcb, sizeof seen);
    handedBack = true;
    checked = false;
    ASAN_POISON_MEMORY_REGION(dcb, sizeof(DCB));
    PoisonGiven();
  }
  // The host uses or inspects the record again: what this use gave it is
  // addressable again.
  void Reuse() {
    if (!handedBack) return;
    handedBack = checked = false;
    ASAN_UNPOISON_MEMORY_REGION(dcb, sizeof(DCB));
    ASAN_UNPOISON_MEMORY_REGION(areaBlock, areaSize);
    ASAN_UNPOISON_MEMORY_REGION(addressBlock, addressSize);
    ASAN_UNPOISON_MEMORY_REGION(nameBlock, nameSize);
  }
  // The DCB as the harness reads it: at its hand-back, or as it is now.
  const DCB &Seen() const { return handedBack ? seen : *dcb; }
  // The input is over: the record goes back to rest, the model's buffer keeps its room.
  void Reset() {
    if (handedBack) {
      ASAN_UNPOISON_MEMORY_REGION(dcb, sizeof(DCB));
    } else {
      PoisonGiven();
    }
    area = nullptr;
    areaSize = addressSize = nameSize = 0;
    handedBack = checked = false;
    expect.clear();
    completions = expectCompletions = 0;
    busySeen = -1;
    state = State::Cleared;
    expectError = 0;
    appended = false;
  }
};

struct ModelUnit {
  bool inUse = false;
  long adsPort = 0;
  std::string name;
  bool online = false, failed = false;
  AdsVersion version{};
  std::string deviceName;
  std::vector<Record *> control, data;
  void Reset() {
    inUse = online = failed = false;
    adsPort = 0;
    name.clear();
    version = AdsVersion{};
    deviceName.clear();
    control.clear();
    data.clear();
  }
};

struct Fuzz;
Fuzz *g_current = nullptr;

// The host's services as this harness gives them: a clock that starts at the
// same value for every input and advances 1 ms with each reading (so an input
// runs the same way whenever it runs, its time stamps differ, and neither the
// rate window of 10 s nor the ControlQueues' watch limit closes within it);
// the port has no timer, so arming or releasing one does nothing.
uint32_t g_clock = 0;
constexpr uint32_t kClockStart = 1000000;
extern "C" int32_t ORV_CDECL HarnessHost(int32_t service, ...) {
  va_list args;
  va_start(args, service);
  int32_t result = 0;
  switch (service) {
    case kServiceTimeStamp:
      result = static_cast<int32_t>(++g_clock);
      break;
    case kServiceElapsed: {
      (void)va_arg(args, int32_t);
      const uint32_t stamp = va_arg(args, uint32_t);
      result = static_cast<int32_t>(++g_clock - stamp);
      break;
    }
    case kServiceTimerCreate:
      result = -1;
      break;
    default:
      break;
  }
  va_end(args);
  return result;
}

int32_t ORV_CDECL OnCompletion(DCB *dcb);

struct Port {
  std::vector<unsigned char> memory = std::vector<unsigned char>(kPortContextAllocSize, 0);
  PortContext *port = PortContextFromHostMemory(memory.data());
  std::vector<CADSSymbol> items;
  std::vector<DCB *> dcbs;
  std::vector<uint8_t> writeData;
  std::vector<DetachedAnswer> answers;
  Port() {
    port->PortLock.construct();
    port->WorkEvent.construct();
    port->RcvEvent.construct();
    std::snprintf(port->PortName, sizeof port->PortName, "FUZZ");
    const uint8_t target[6] = {5, 20, 41, 118, 1, 1};
    std::memcpy(port->TargetNetId, target, sizeof target);
    port->RequestTimerHandle = -1;
    // As the open reserves them, so walks and cycles allocate nothing.
    items.reserve(1024);
    dcbs.reserve(1024);
    writeData.reserve(kSumReadBufferSize);
    answers.reserve(1024);
    port->BatchItems = &items;
    port->BatchDCBs = &dcbs;
    port->BatchWriteData = &writeData;
    port->Answers = &answers;
    FillStatisticsNames(port);
    PortPlaceInTable(port, kPortIndex);
  }
};

uint32_t IndexGroupOf(uint32_t type) {
  return type < 4 ? 0xF020 : type < 8 ? 0xF030 : 0x4020;
}
bool TextType(int32_t type) {
  return type == 1 || type == 5 || type == 9;
}

struct Fuzz {
  PortContext *port;
  Input in{nullptr, 0};
  int slots = 1;
  bool connectionDown = false;
  int32_t maxReads = 0, maxWrites = 0;
  // Records come from a pool kept across inputs, with their blocks and the
  // room of their model buffers.
  Record pool[kMaxRecords + 4];
  std::vector<Record *> records;
  ModelUnit units[kMaxSlots];
  std::vector<Record *> deferredCancels;
  uint32_t dcbRequests = 0;  // statistics value 0 since the last reset
  // One unit array of exactly each size, zeroed for every input.
  std::unique_ptr<UnitContext[]> unitArrays[kMaxSlots];

  // Scratch of the walks, kept across inputs.
  struct Answer {
    Record *r;
    int32_t error;
  };
  std::vector<Answer> tickAnswers;
  std::vector<Record *> keep, batch, refusals;
  std::vector<CADSSymbol> items;
  std::vector<uint8_t> data;

  explicit Fuzz(PortContext *p) : port(p) {
    records.reserve(kMaxRecords + 4);
    for (ModelUnit &u : units) {
      u.control.reserve(kMaxRecords + 4);
      u.data.reserve(kMaxRecords + 4);
    }
  }

  void Begin(const uint8_t *input, size_t size) {
    in = Input{input, size};
    deferredCancels.clear();
    dcbRequests = 0;
  }

  Record *Find(const DCB *dcb) {
    for (Record *r : records)
      if (r->dcb == dcb) return r;
    return nullptr;
  }

  Record *NewRecord(int8_t cmd, int16_t portIndex, size_t areaSize) {
    Check(records.size() < sizeof pool / sizeof pool[0], "harness: record pool too small");
    Record *r = &pool[records.size()];
    records.push_back(r);
    r->Begin(areaSize);
    r->dcb->Cmd = cmd;
    r->dcb->PortIndex = portIndex;
    r->dcb->Completion = &OnCompletion;
    r->dcb->DataArea = r->area;
    return r;
  }
  // The area's bytes as they are now become the expected end state.
  void Snapshot(Record *r) { r->expect.assign(r->area, r->area + r->areaSize); }

  int16_t PortIndexFor(uint8_t flags) {
    switch (flags & 3) {
      case 1:
        return kPortIndex + 1;  // in range, not open
      case 2:
        return -1;
      case 3:
        return 300;
      default:
        return kPortIndex;
    }
  }
  int16_t UnitIndexFrom(uint8_t b) {
    return (b & 0x80) != 0 ? in.S16() : static_cast<int16_t>(b % (kMaxSlots + 1));
  }

  // The model's outcome of a Driver call.
  // A completed record was handed back inside its completion function.
  void Complete(Record *r, int32_t error) {
    r->checked = false;
    r->state = State::Completed;
    r->expectError = error;
    ++r->expectCompletions;
  }
  // A cancelled record is handed back without a completion: from here on the
  // driver must not touch it.
  void Cancel(Record *r) {
    r->checked = false;
    r->state = State::Cancelled;
    r->expectError = 0;
    r->HandBack();
  }
  void Hold(Record *r, std::vector<Record *> &queue) {
    r->state = State::Held;
    r->appended = true;
    queue.push_back(r);
  }
  static void Unqueue(std::vector<Record *> &queue, Record *r) {
    queue.erase(std::remove(queue.begin(), queue.end(), r), queue.end());
  }
  void UnqueueEverywhere(Record *r) {
    for (ModelUnit &u : units) {
      Unqueue(u.control, r);
      Unqueue(u.data, r);
    }
  }
  void CancelUnitModel(ModelUnit &u) {
    for (Record *r : u.control) Cancel(r);
    for (Record *r : u.data) Cancel(r);
    u.control.clear();
    u.data.clear();
  }
  static bool PortOpen(const Record *r) { return r->Seen().PortIndex == kPortIndex; }

  // AppendDCB as the model sees it (the unit open reaches it too).
  void AppendModel(Record *r) {
    const DCB *d = &r->Seen();
    ++dcbRequests;
    r->appended = true;
    const int32_t index = d->UnitIndex;
    if (index < 0 || index >= slots || !units[index].inUse) return Complete(r, kErrUnitNotOpen);
    ModelUnit &u = units[index];
    const uint32_t type = static_cast<uint32_t>(d->UnitType);
    switch (d->Cmd) {
      case kCmdOpenUnit:
      case kCmdWaitUnit:
        return Hold(r, u.control);
      case kCmdRead:
        if (d->UnitType == DeviceVersionType || d->UnitType == DeviceNameType) return Hold(r, u.control);
        if (type <= 11) return Hold(r, u.data);
        return Complete(r, kErrNotSupported);
      case kCmdWrite:
        if (type <= 11) return Hold(r, u.data);
        return Complete(r, kErrNotSupported);
      default:
        return Complete(r, kErrNotSupported);
    }
  }

  // ---- actions ----------------------------------------------------------------

  // Unit open: flags (bit 0 no data area, bit 1 no address, bit 2 no name,
  // bits 3-4 port index), the address text (length mod 16), the name text
  // (length mod 300), the UnitIndex the host leaves in the record.
  void OpenUnitAction() {
    const uint8_t flags = in.U8();
    // The model's copies: the host's texts are poisoned once the open is answered.
    char address[kAddressBlockSize];
    const size_t addressLength = in.U8() % kAddressBlockSize;
    in.Fill(reinterpret_cast<uint8_t *>(address), addressLength, '5');
    address[addressLength] = 0;
    char name[kNameBlockSize];
    const size_t nameLength = in.U16() % kNameBlockSize;
    in.Fill(reinterpret_cast<uint8_t *>(name), nameLength, 'N');
    name[nameLength] = 0;
    const int16_t leftIndex = in.S16();

    Record *r = NewRecord(kCmdOpenUnit, PortIndexFor(flags >> 3), (flags & 1) ? 0 : sizeof(UnitOpenRecord));
    r->dcb->UnitIndex = leftIndex;
    char *hostAddress = Record::SetText(r->addressBlock, &r->addressSize, address, addressLength);
    char *hostName = Record::SetText(r->nameBlock, &r->nameSize, name, nameLength);
    if (r->areaSize != 0) {
      UnitOpenRecord *record = reinterpret_cast<UnitOpenRecord *>(r->area);
      record->UnitAddress = (flags & 2) ? nullptr : hostAddress;
      record->UnitName = (flags & 4) ? nullptr : hostName;
      Snapshot(r);
    }
    const char *addressSeen = r->areaSize != 0 && !(flags & 2) ? address : "";
    const char *nameSeen = r->areaSize != 0 && !(flags & 4) ? name : "";

    Driver(r->dcb);

    int expectIndex = -1;
    if (!PortOpen(r)) {
      Complete(r, kErrBadPort);
    } else {
      // Leading blanks and tabs, then decimal digits up to 65535.
      const char *p = addressSeen;
      while (*p == ' ' || *p == '\t') ++p;
      long adsPort = -1;
      if (*p >= '0' && *p <= '9') {
        adsPort = 0;
        for (; *p >= '0' && *p <= '9' && adsPort >= 0; ++p) {
          adsPort = adsPort * 10 + (*p - '0');
          if (adsPort > 65535) adsPort = -1;
        }
      }
      if (adsPort < 0) {
        Complete(r, kErrBadUnitAddress);
      } else {
        int freeIndex = -1;
        for (int i = 0; i < slots && expectIndex < 0; ++i) {
          if (!units[i].inUse && freeIndex < 0) freeIndex = i;
          if (units[i].inUse && units[i].adsPort == adsPort) expectIndex = i;
        }
        if (expectIndex < 0 && freeIndex >= 0) {
          expectIndex = freeIndex;
          ModelUnit &u = units[freeIndex];
          u.Reset();
          u.inUse = true;
          u.adsPort = adsPort;
          u.name.assign(nameSeen, strnlen(nameSeen, 255));
        }
        if (expectIndex < 0) {
          Complete(r, kErrUnitsFull);
        } else {
          Check(r->Seen().UnitIndex == expectIndex,
                "unit open: not the record of its ADS port or the first free one");
          AppendModel(r);
          const UnitContext &unit = port->Units[expectIndex];
          const ModelUnit &u = units[expectIndex];
          Check(unit.InUse == 1 && unit.TargetAmsPort == u.adsPort,
                "unit open: record not taken for its ADS port");
          Check(std::memcmp(unit.TargetNetId, port->TargetNetId, 6) == 0,
                "unit open: target NetId not copied");
          Check(fuzzsupport::Terminated(unit.UnitName, sizeof unit.UnitName) && u.name == unit.UnitName,
                "unit open: name not stored terminated and cut to 255 characters");
        }
      }
    }
    if (expectIndex < 0) Check(r->Seen().UnitIndex == leftIndex, "a refused unit open changed UnitIndex");
  }

  // Read, write, wait or the commands 20/21 the queues refuse: flags (bits
  // 0-2 command, bits 3-4 port index), UnitIndex, UnitType, UnitAddress,
  // BitWidth, UnitCount, RawType, DataLength, then the data bytes given.
  void RequestAction() {
    static const int8_t kCommands[8] = {kCmdRead, kCmdRead,     kCmdWrite,  kCmdWrite,
                                        kCmdRead, kCmdWaitUnit, kCmdRead20, kCmdWrite21};
    const uint8_t flags = in.U8();
    const int16_t unitIndex = UnitIndexFrom(in.U8());
    const uint8_t typeSelector = in.U8();
    int32_t type;
    if (typeSelector < 0xE0) {
      type = typeSelector % 14;  // 12 and 13 are no data type
    } else if (typeSelector < 0xE8) {
      type = DeviceVersionType;
    } else if (typeSelector < 0xF0) {
      type = DeviceNameType;
    } else {
      type = in.S32();
    }
    const int16_t address = in.S16();
    const int16_t width = in.S16();
    const int16_t count = in.S16();
    const int8_t rawType = static_cast<int8_t>(in.U8());
    const int16_t length = in.S16();
    // The 260 bytes a queued request always has, more when it declares more
    // (a read uses at most 1024 of them).
    const size_t areaSize = static_cast<size_t>(std::max<int>(kDcbDataAreaSize, std::min<int>(length, 1024)));
    Record *r = NewRecord(kCommands[flags & 7], PortIndexFor(flags >> 3), areaSize);
    DCB *d = r->dcb;
    d->UnitIndex = unitIndex;
    d->UnitType = type;
    d->UnitAddress = address;
    d->BitWidth = width;
    d->UnitCount = count;
    d->RawType = rawType;
    d->DataLength = length;
    in.Fill(r->area, std::min<size_t>(in.U8(), areaSize), 0x5A);
    Snapshot(r);

    Driver(d);

    if (!PortOpen(r)) return Complete(r, kErrBadPort);
    AppendModel(r);
  }

  // The commands that write into the data area, and those answered without a
  // queue: flags (bits 0-3 command, bit 4 no data area, bits 5-6 port index),
  // then BitWidth (9) or the reset flag (14).
  void ControlAction() {
    static const int8_t kCommands[16] = {kCmdInitialise,   kCmdBlockSizes,
                                         kCmdEmptyText,    kCmdStatistics,
                                         kCmdDriverInfo,   kCmdValueOne,
                                         kCmdNop2,         kCmdNoOperation,
                                         kCmdAccepted19,   kCmdAccepted22,
                                         kCmdAccepted35,   kCmdAccepted36,
                                         kCmdUnsupported6, 40,
                                         kCmdBlockSizes,   kCmdInitialise};
    const uint8_t flags = in.U8();
    const int8_t cmd = kCommands[flags & 15];
    const bool noArea = (flags & 16) != 0;
    size_t size = 0;
    switch (cmd) {
      case kCmdInitialise:
      case kCmdDriverInfo:
        size = sizeof(void *);
        break;
      case kCmdBlockSizes:
        size = 3 * sizeof(int16_t);
        break;
      case kCmdEmptyText:
        size = 1;
        break;
      case kCmdStatistics:
        size = sizeof(StatisticsBlock);
        break;
      case kCmdValueOne:
        size = sizeof(int16_t);
        break;
      default:
        size = in.U8() % 8;  // an area the command must leave alone
        break;
    }
    Record *r = NewRecord(cmd, PortIndexFor(flags >> 5), noArea ? 0 : size);
    DCB *d = r->dcb;
    HostCallbackFn callback = (flags & 128) ? nullptr : &HarnessHost;
    if (cmd == kCmdInitialise && !noArea) std::memcpy(r->area, &callback, sizeof callback);
    if (cmd == kCmdBlockSizes) d->BitWidth = in.S16();
    if (cmd == kCmdStatistics) d->UnitIndex = static_cast<int16_t>(in.U8() & 1);
    if (r->areaSize != 0) Snapshot(r);
    // The block as the model expects it before the copy.
    StatisticsBlock before{};
    before.Values[kStatDcbRequests] = dcbRequests;
    for (int k = 0; k < kStatisticsCount; ++k) before.Names[k] = StatisticsNames[k];

    Driver(d);

    const bool open = PortOpen(r);
    const bool needsPort = cmd != kCmdInitialise && cmd != kCmdEmptyText && cmd != kCmdDriverInfo &&
                           cmd != kCmdAccepted19 && cmd != kCmdAccepted22 && cmd != kCmdAccepted36;
    if (needsPort && !open) return Complete(r, kErrBadPort);
    const bool writes = cmd == kCmdInitialise || cmd == kCmdBlockSizes || cmd == kCmdEmptyText ||
                        cmd == kCmdStatistics || cmd == kCmdDriverInfo || cmd == kCmdValueOne;
    if (writes && noArea) return Complete(r, kErrNotSupported);
    uint8_t *e = r->expect.data();
    switch (cmd) {
      case kCmdInitialise:
        Check(HostCallback == callback, "command 0 did not store the host callback");
        HostCallback = &HarnessHost;
        return Complete(r, kErrNone);
      case kCmdBlockSizes: {
        const int16_t w = r->Seen().BitWidth;
        const int16_t sizes[3] = {w, static_cast<int16_t>(w == 0 ? 0 : 1920 / w),
                                  static_cast<int16_t>(w == 0 ? 0 : 1920 / w)};
        std::memcpy(e, sizes, sizeof sizes);  // 0, 0, 0 for width 0
        return Complete(r, w == 0 ? kErrNotSupported : kErrNone);
      }
      case kCmdEmptyText:
        e[0] = 0;
        return Complete(r, kErrNone);
      case kCmdStatistics:
        std::memcpy(e, &before, sizeof before);
        if (r->Seen().UnitIndex != 0) dcbRequests = 0;
        return Complete(r, kErrNone);
      case kCmdDriverInfo: {
        const DriverInfoRecord *info = &DriverInfo;
        std::memcpy(e, &info, sizeof info);
        return Complete(r, kErrNone);
      }
      case kCmdValueOne: {
        const int16_t one = 1;
        std::memcpy(e, &one, sizeof one);
        return Complete(r, kErrNone);
      }
      case kCmdNop2:
        return Complete(r, kErrNone);
      // Answered by the return alone: handed back as Driver returns.
      case kCmdNoOperation:
        r->state = State::Cleared;
        return r->HandBack();
      case kCmdAccepted19:
      case kCmdAccepted22:
      case kCmdAccepted35:
      case kCmdAccepted36:
        r->state = State::Returned;
        return r->HandBack();
      default:
        return Complete(r, kErrNotSupported);
    }
  }

  // What the work cycle learns from the device: unit (mod slots), then kind
  // (mod 3): 0 a Read Device Info answer (20 bytes follow), 1 a failed read,
  // 2 the connection goes down or up.
  void DeviceAction() {
    const int i = in.U8() % slots;
    UnitContext &unit = port->Units[i];
    ModelUnit &u = units[i];
    switch (in.U8() % 3) {
      case 0: {
        uint8_t answer[kDeviceInfoSize];
        in.Fill(answer, sizeof answer, 0);
        Check(DecodeDeviceInfo(answer, sizeof answer, &unit.adsVersion, unit.DeviceName),
              "a device info answer of its size was refused");
        AtomicStore(unit.DeviceFailed, 0);
        AtomicStore(unit.DeviceOnline, 1);
        u.version = unit.adsVersion;
        u.deviceName.assign(reinterpret_cast<const char *>(answer + 4),
                            strnlen(reinterpret_cast<const char *>(answer + 4), kDeviceNameBytes));
        u.online = true;
        u.failed = false;
        break;
      }
      case 1:
        AtomicStore(unit.DeviceFailed, 1);
        AtomicStore(unit.DeviceOnline, 0);
        u.failed = true;
        u.online = false;
        break;
      default:
        connectionDown = !connectionDown;
        AtomicStore(port->ConnectionDown, connectionDown ? 1 : 0);
        break;
    }
  }

  // One tick of the request timer: every ControlQueue of a unit in use is
  // walked, the answers given after the walk.
  void TickAction() {
    std::vector<Answer> &answers = tickAnswers;
    answers.clear();
    for (int i = 0; i < slots; ++i) {
      ModelUnit &u = units[i];
      if (!u.inUse) continue;
      keep.clear();
      for (Record *r : u.control) {
        const DCB *d = r->dcb;
        const int8_t cmd = d->Cmd;
        const bool unreachable = connectionDown || u.failed;
        int32_t error = kErrNone;
        bool reply = true;
        const bool version = cmd == kCmdRead && d->UnitType == DeviceVersionType;
        const bool name = cmd == kCmdRead && d->UnitType == DeviceNameType;
        if (cmd == kCmdCancelDcb) {
          reply = false;
        } else if (cmd == kCmdOpenUnit || cmd == kCmdWaitUnit) {
          if (unreachable) {
            error = kErrConnectionFailed;
          } else {
            reply = u.online;
          }
        } else if ((version || name) && d->RawType == kTextRawType && unreachable) {
          error = kErrConnectionFailed;
        } else if ((version || name) && d->RawType != kTextRawType) {
          error = kErrBadDataType;
        } else if (version) {
          char text[64];
          const int n = std::snprintf(text, sizeof text, "v%d.%d.0 (Build %d)", u.version.version,
                                      u.version.revision, u.version.build);
          std::memcpy(r->expect.data(), text, static_cast<size_t>(n) + 1);
        } else if (name) {
          std::memcpy(r->expect.data(), u.deviceName.c_str(), u.deviceName.size() + 1);
        } else {
          error = kErrNotSupported;
        }
        if (reply) {
          answers.push_back({r, error});
        } else {
          keep.push_back(r);
        }
      }
      u.control.swap(keep);
    }
    RequestTimer(kPortIndex);
    for (const Answer &a : answers) Complete(a.r, a.error);
  }

  // The batch step of a work cycle on unit (mod slots), checked against the
  // model's walk; then the batch is resolved by the resolution byte: bits 0-1:
  // 0 left queued for a later cycle, 1 every item answered (result bits from
  // the next byte), 2 one entry cancelled by the host first (bits 2-7 pick it),
  // 3 the unit's requests cancelled (command 10) first.
  void BatchAction() {
    const int i = in.U8() % slots;
    const uint8_t resolution = in.U8();
    const uint8_t results = in.U8();
    ModelUnit &u = units[i];
    UnitContext *unit = &port->Units[i];

    // The model's walk.
    int32_t command = 0;
    batch.clear();
    refusals.clear();
    items.clear();
    data.clear();
    for (Record *r : u.data) {
      const DCB *d = r->dcb;
      const int8_t cmd = d->Cmd;
      if ((cmd != kCmdRead && cmd != kCmdWrite) || (command != 0 && cmd != command)) continue;
      const uint32_t type = static_cast<uint32_t>(d->UnitType);
      const int32_t bits = static_cast<int32_t>(static_cast<uint32_t>(d->UnitCount) *
                                                static_cast<uint32_t>(int32_t{d->BitWidth}));
      uint32_t bytes = static_cast<uint32_t>(bits) / 8 + (bits % 8 != 0 ? 1 : 0);
      const uint32_t bound =
          cmd == kCmdRead
              ? static_cast<uint32_t>(std::min<int32_t>(1024, std::max<int32_t>(256, d->DataLength)))
              : 256u;
      if (type > 11 || bytes > bound) {
        refusals.push_back(r);
        continue;
      }
      CADSSymbol item;
      item.IndexGroup = IndexGroupOf(type);
      item.Type = d->UnitType;
      item.BitSize = bits;
      item.ByteSize = bytes;
      item.Command = cmd;
      if (cmd == kCmdWrite && command != 0 && bits % 8 != 0) break;
      command = cmd;
      if (cmd == kCmdWrite && bytes != 0) {
        const uint8_t *area = r->area;
        if (TextType(d->UnitType)) {
          const void *zero = std::memchr(area, 0, bytes);
          if (zero != nullptr) {
            item.ByteSize = static_cast<uint32_t>(static_cast<const uint8_t *>(zero) - area) + 1;
            item.BitSize = static_cast<int32_t>(8 * item.ByteSize);
          }
        }
        data.insert(data.end(), area, area + item.ByteSize);
      }
      batch.push_back(r);
      items.push_back(item);
      const int32_t taken = static_cast<int32_t>(batch.size());
      if (cmd == kCmdWrite && (item.BitSize % 8 != 0 || taken >= maxWrites)) break;
      if (cmd == kCmdRead && taken >= maxReads) break;
    }
    for (Record *r : refusals) {
      Unqueue(u.data, r);
      Complete(r, kErrRequestFailed);
    }

    bool refused = false;
    const int32_t got = BuildBatch(port, unit, &refused);
    Check(got == command, "batch command differs from the walk's");
    Check(refused == !refusals.empty(), "batch: refusals not reported as the walk made them");
    Check(port->BatchDCBs->size() == batch.size() && port->BatchItems->size() == batch.size(),
          "batch: not the requests the walk takes (count, Max* limits, a bit write alone)");
    for (size_t k = 0; k < batch.size(); ++k) {
      Check((*port->BatchDCBs)[k] == batch[k]->dcb, "batch: requests not in queue order");
      const CADSSymbol &got_item = (*port->BatchItems)[k];
      const CADSSymbol &want = items[k];
      Check(got_item.Command == want.Command && got_item.Type == want.Type &&
                got_item.IndexGroup == want.IndexGroup,
            "batch: item command, type or area differs from its request");
      Check(got_item.BitSize == want.BitSize && got_item.ByteSize == want.ByteSize,
            "batch: item size differs from its request (or a text not cut after its zero byte)");
    }
    Check(*port->BatchWriteData == data, "batch: write data are not the host's bytes in batch order");
    // The batch stays queued until it is answered.
    CheckQueues();

    switch (resolution & 3) {
      case 0:
        break;
      case 1:
      case 2:
      case 3: {
        if ((resolution & 3) == 2 && !batch.empty()) {
          Record *r = batch[(resolution >> 2) % batch.size()];
          r->dcb->Cmd = kCmdCancelDcb;
          Driver(r->dcb);
          Unqueue(u.data, r);
          Cancel(r);
        } else if ((resolution & 3) == 3) {
          Record *r = NewRecord(kCmdCancelUnit, kPortIndex, 0);
          r->dcb->UnitIndex = static_cast<int16_t>(i);
          Driver(r->dcb);
          if (u.inUse) CancelUnitModel(u);
          Complete(r, kErrNone);
        }
        for (size_t k = 0; k < batch.size(); ++k) {
          const int32_t result = ((results >> (k % 8)) & 1) != 0 ? kDeviceError : 0;
          // Reads carry no data here (their copy-back is fuzzed elsewhere), so
          // every read fails; a write succeeds with result 0.
          CompleteItem(port, unit, static_cast<int>(k), nullptr, command, result);
          Record *r = batch[k];
          if (r->state != State::Held) continue;
          Unqueue(u.data, r);
          Complete(r, command == kCmdRead || result != 0 ? kErrRequestFailed : kErrNone);
        }
        break;
      }
    }
    port->BatchDCBs->clear();
    port->BatchItems->clear();
    port->BatchWriteData->clear();
  }

  // The host cancels one of its records (command 7 written into it): at once,
  // or (bit 7) later, so that the walks meet a record whose Cmd is 7.
  void CancelAction() {
    const uint8_t b = in.U8();
    if (records.empty()) return;
    Record *r = records[(b & 0x7F) % records.size()];
    if (r->Seen().Cmd == kCmdCancelDcb) return;  // a cancel under way is not repeated
    // The host may cancel a record it has back already: it writes into it again.
    const bool wasHandedBack = r->handedBack;
    r->Reuse();
    r->dcb->Cmd = kCmdCancelDcb;
    if ((b & 0x80) != 0) {
      if (wasHandedBack) r->HandBack();  // still the host's alone until Driver sees it
      deferredCancels.push_back(r);
      return;
    }
    FinishCancel(r);
  }
  void FinishCancel(Record *r) {
    r->Reuse();
    Driver(r->dcb);
    if (!PortOpen(r)) return Complete(r, kErrBadPort);
    UnqueueEverywhere(r);
    Cancel(r);
  }

  // Command 10 (unit index) or 11 (bit 0 of the flags), with the port index of bits 1-2.
  void CancelManyAction() {
    const uint8_t flags = in.U8();
    const bool unitCancel = (flags & 1) == 0;
    Record *r = NewRecord(unitCancel ? kCmdCancelUnit : kCmdCancelPort, PortIndexFor(flags >> 1), 0);
    if (unitCancel) r->dcb->UnitIndex = UnitIndexFrom(in.U8());
    Driver(r->dcb);
    if (!PortOpen(r)) return Complete(r, kErrBadPort);
    if (unitCancel) {
      const int16_t index = r->Seen().UnitIndex;
      if (index >= 0 && index < slots && units[index].inUse) CancelUnitModel(units[index]);
    } else {
      for (int i = 0; i < slots; ++i)
        if (units[i].inUse) CancelUnitModel(units[i]);
    }
    Complete(r, kErrNone);
  }

  // A host that rewrites a queued request's type and sizes (it must not, but
  // the walk must still refuse what it cannot read): record, type, count, width.
  void RewriteAction() {
    const uint8_t b = in.U8();
    const int32_t type = in.U8() < 0x80 ? in.U8() % 16 : in.S32();
    const int16_t count = in.S16();
    const int16_t width = in.S16();
    if (records.empty()) return;
    Record *r = records[b % records.size()];
    if (r->state != State::Held || (r->dcb->Cmd != kCmdRead && r->dcb->Cmd != kCmdWrite)) return;
    bool inData = false;
    for (const ModelUnit &u : units) inData = inData || std::count(u.data.begin(), u.data.end(), r) != 0;
    if (!inData) return;  // the ControlQueue's answers depend on the type it was queued with
    r->dcb->UnitType = type;
    r->dcb->UnitCount = count;
    r->dcb->BitWidth = width;
  }

  void Step() {
    switch (in.U8() % 10) {
      case 0:
        return OpenUnitAction();
      case 1:
      case 2:
        return RequestAction();
      case 3:
        return ControlAction();
      case 4:
        return DeviceAction();
      case 5:
        return TickAction();
      case 6:
        return BatchAction();
      case 7:
        return CancelAction();
      case 8:
        return CancelManyAction();
      default:
        return RewriteAction();
    }
  }

  // ---- checks -----------------------------------------------------------------

  void CheckRecord(const Record *r) {
    const DCB *d = &r->Seen();
    Check(r->completions == r->expectCompletions, "a record was not handed back exactly once");
    const int busy = __atomic_load_n(&d->Busy, __ATOMIC_RELAXED);
    switch (r->state) {
      case State::Held:
        Check(busy == 1 && d->DriverError == 0 && d->HostStatus == 0, "a held record is not busy and clear");
        if (r->appended) {
          uint32_t queued = 0;
          std::memcpy(&queued, r->area + kQueuedTimeOffset, sizeof queued);
          Check(queued == d->RequestTime, "QueuedTime is not the stamp of the request");
        }
        break;
      case State::Completed:
        Check(busy == 0 && r->busySeen == 0, "a completed record is still busy");
        Check(d->DriverError == r->expectError, "a record was answered with another driver error");
        Check(
            d->HostStatus == (r->expectError == 0 ? kHostStatusOk : kHostStatusFailed) && d->HostStatus2 == 0,
            "host status does not follow the driver error");
        break;
      case State::Cancelled:
        Check(busy == 0 && d->HostStatus == kHostStatusCancelled,
              "a cancelled record is not marked Cancelled");
        break;
      case State::Returned:
        Check(busy == 1 && d->HostStatus == 0, "a command answered by the return changed its record");
        break;
      case State::Cleared:
        Check(busy == 0, "a record answered without completion is still busy");
        break;
    }
  }

  void CheckQueue(void *head, const std::vector<Record *> &model) {
    DCB *d = QueueFirst(head);
    for (const Record *r : model) {
      Check(d == r->dcb, "a queue does not hold the requests the model holds, in order");
      d = QueueNext(d);
    }
    Check(d == nullptr, "a queue holds a request the model does not");
  }

  // The queues of a unit that is not in use are never used: their heads stay
  // zero (tested without the host's queue functions, which lock).
  void CheckQueues() {
    static const uint8_t kEmptyHead[sizeof(UnitContext{}.ControlQueue)] = {};
    for (int i = 0; i < slots; ++i) {
      UnitContext &unit = port->Units[i];
      if (units[i].inUse) {
        CheckQueue(unit.ControlQueue, units[i].control);
        CheckQueue(unit.DataQueue, units[i].data);
      } else {
        Check(std::memcmp(unit.ControlQueue, kEmptyHead, sizeof kEmptyHead) == 0 &&
                  std::memcmp(unit.DataQueue, kEmptyHead, sizeof kEmptyHead) == 0,
              "a unit that is not in use has a queue");
      }
    }
  }

  // A record that was handed back cannot change (it is poisoned, and the model
  // changes it only through Complete, Cancel and the completion function, which
  // clear `checked`): it is checked once after each change.
  void CheckRecords() {
    for (Record *r : records) {
      if (r->checked) continue;
      CheckRecord(r);
      r->checked = r->handedBack;
    }
  }

  // Every data area holds what the model wrote into it, and nothing beyond:
  // QueuedTime aside, only the answers the commands give.
  void CheckAreas() {
    for (const Record *r : records) {
      if (r->areaSize == 0) continue;
      const uint8_t *area = r->area;
      const uint8_t *expect = r->expect.data();
      bool same;
      if (r->appended) {
        constexpr size_t kAfter = kQueuedTimeOffset + sizeof(uint32_t);
        same = std::memcmp(area, expect, kQueuedTimeOffset) == 0 &&
               std::memcmp(area + kAfter, expect + kAfter, r->areaSize - kAfter) == 0;
      } else {
        same = std::memcmp(area, expect, r->areaSize) == 0;
      }
      Check(same, "a data area holds bytes the command does not write");
    }
  }

  void Run() {
    const uint8_t head = in.U8();
    slots = 1 + (head & 3);
    connectionDown = (head & 4) != 0;
    const bool trace = ((head >> 3) & 7) == 7;
    maxReads = static_cast<int8_t>(in.U8());
    maxWrites = static_cast<int8_t>(in.U8());

    std::unique_ptr<UnitContext[]> &unitArray = unitArrays[slots - 1];
    if (!unitArray) unitArray.reset(new UnitContext[slots]);
    std::memset(static_cast<void *>(unitArray.get()), 0, sizeof(UnitContext) * slots);
    port->Units = unitArray.get();
    port->UnitSlots = static_cast<int16_t>(slots);
    port->ConnectionDown = connectionDown ? 1 : 0;
    port->MaxReadsPerRequest = maxReads;
    port->MaxWritesPerRequest = maxWrites;
    std::memset(&port->Statistics, 0, offsetof(StatisticsBlock, Names));
    g_clock = kClockStart;
    port->RateWindowStart = HostTimeStamp();  // the rate window does not close within an input
    if (trace) {
      port->TraceLevel = 0x7FFFFFFF;
      DCB hostTrace{};
      hostTrace.Cmd = kCmdHostTrace;
      hostTrace.PortIndex = kPortIndex;
      hostTrace.UnitIndex = static_cast<int16_t>((head >> 6) % 3);
      hostTrace.Completion =
          reinterpret_cast<DcbCompletionFn>(reinterpret_cast<void (*)()>(&fuzzsupport::CheckedTraceSink));
      Driver(&hostTrace);
    }

    for (int n = 0; n < kMaxActions && in.More() && records.size() < kMaxRecords; ++n) {
      Step();
      CheckRecords();
    }
    CheckQueues();

    // No state reaches the next input: late cancels, then everything cancelled.
    for (Record *r : deferredCancels) FinishCancel(r);
    bool held = false;
    for (const ModelUnit &u : units) held = held || !u.control.empty() || !u.data.empty();
    if (held) {
      Record *all = NewRecord(kCmdCancelPort, kPortIndex, 0);
      Driver(all->dcb);
      for (ModelUnit &u : units) CancelUnitModel(u);
      Complete(all, kErrNone);
      CheckRecords();
      CheckQueues();
    }
    // The areas are read now, after the driver is done with every record.
    for (Record *r : records) r->Reuse();
    CheckAreas();
    for (const Record *r : records) {
      Check(r->state != State::Held, "a record is still held after the port's requests were cancelled");
    }
    Check(port->BatchDCBs->empty() && port->Answers->empty(), "the batch or the answers outlived the input");
    if (trace) {
      DCB hostTrace{};
      hostTrace.Cmd = kCmdHostTrace;
      hostTrace.PortIndex = kPortIndex;
      Driver(&hostTrace);
      port->TraceLevel = 0;
    }
    port->Units = nullptr;
    port->UnitSlots = 0;
    // Nothing stays handed back for the next input.
    for (Record *r : records) r->Reset();
    records.clear();
    // Only the units of this input's slots were used.
    for (int i = 0; i < slots; ++i) units[i].Reset();
  }
};

int32_t ORV_CDECL OnCompletion(DCB *dcb) {
  Record *r = g_current != nullptr ? g_current->Find(dcb) : nullptr;
  Check(r != nullptr, "a completion for a record the host does not know");
  ++r->completions;
  r->checked = false;
  if (r->handedBack) return 0;  // a second completion: counted, and reported by the checks
  r->busySeen = __atomic_load_n(&dcb->Busy, __ATOMIC_RELAXED);
  // Handed back: the driver must not touch the record once this returns.
  r->HandBack();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzsupport::StartDriverOnce();
  HostCallback = &HarnessHost;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  if (size < 3) return -1;
  static Port *p = new Port();
  static const int32_t faultsBefore = NVR_QueueFaultCount();
  static Fuzz *fuzz = new Fuzz(p->port);
  fuzz->Begin(input, size);
  g_current = fuzz;
  fuzz->Run();
  g_current = nullptr;
  Check(NVR_QueueFaultCount() == faultsBefore, "the host's queues saw a misuse");
  return 0;
}
