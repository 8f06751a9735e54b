// The port's notification table and what the connection thread does with it.
#include "Notifications.h"

#include <cstring>
#include <deque>
#include <map>
#include <new>
#include <utility>
#include <vector>

#include "CADSSymbol.h"
#include "Dcb.h"
#include "HostServices.h"
#include "LittleEndian.h"
#include "NotificationCommands.h"
#include "NotificationStream.h"
#include "PortContext.h"
#include "Queues.h"
#include "Replies.h"
#include "Statistics.h"
#include "Trace.h"

namespace {

// Reads answered from samples in one cycle at most (the batch arrays are
// reserved for this many).
constexpr size_t kMaxServedPerCycle = 1024;
// Queued requests one serving walk looks at at most: the rest of a long queue
// waits until the wire cycles have taken its head.
constexpr size_t kMaxLookedAtPerCycle = 4 * kMaxServedPerCycle;
constexpr uint32_t kIdleCheckMs = 1000;
constexpr uint32_t kClosePollMs = 5;

// A read's byte range: the unit (its index), the index group, the first byte
// and the byte count.
struct RangeKey {
  int16_t Unit;
  uint32_t Group, Offset, Size;
  bool operator<(const RangeKey &o) const {
    if (Unit != o.Unit) return Unit < o.Unit;
    if (Group != o.Group) return Group < o.Group;
    if (Offset != o.Offset) return Offset < o.Offset;
    return Size < o.Size;
  }
  bool Overlaps(const RangeKey &o) const {
    return Unit == o.Unit && Group == o.Group && uint64_t{Offset} < uint64_t{o.Offset} + o.Size &&
           uint64_t{o.Offset} < uint64_t{Offset} + Size;
  }
};

enum class EntryState {
  Pending,  // read from the wire, waiting for its add
  Adding,   // its add is outstanding
  Live,     // the device holds a handle for it
  Ending,   // given up by the device or idle: its delete is due
  Blocked,  // refused or given up: not added again before the next connect
};

struct Entry {
  EntryState State = EntryState::Pending;
  uint64_t Address = 0;  // the unit's AMS address: samples come from it alone
  uint32_t Handle = 0;
  bool Bound = false;          // Handle is in the handle index
  bool BlockWhenDone = false;  // Ending: blocked, not removed, once deleted
  std::vector<uint8_t> Sample;
  uint64_t SampleSeq = 0;  // arrival number of Sample, 0: none yet
  uint64_t FreshFrom = 1;  // samples numbered below this are stale
  uint32_t LastAsked = 0;  // host time stamp of the last read of the range
};

// A live entry's sample that arrived since the last write to its bytes.
bool Fresh(const Entry &e) {
  return e.State == EntryState::Live && e.SampleSeq != 0 && e.SampleSeq >= e.FreshFrom;
}

uint64_t AddressKey(const uint8_t *address) {
  uint64_t key = 0;
  for (int i = 0; i < 8; ++i) key |= uint64_t{address[i]} << (8 * i);
  return key;
}

uint64_t UnitAddressKey(const UnitContext *unit) {
  uint8_t address[8];
  std::memcpy(address, unit->TargetNetId, 6);
  PutLe16(address + 6, unit->TargetAmsPort);
  return AddressKey(address);
}

class Table final : public NotificationSink {
 public:
  explicit Table(PortContext *port) : port_(port) {}

  void OnDeviceNotification(const uint8_t *source, const uint8_t *payload, uint32_t length,
                            uint32_t kept) override;
  void OnAddAnswer(const uint8_t *answer, uint32_t length) override;

  Entry *Find(const RangeKey &key) {
    auto it = entries.find(key);
    return it == entries.end() ? nullptr : &it->second;
  }
  // Takes a live entry's handle out of the index; samples for it are then dropped.
  void Unbind(Entry &e) {
    if (!e.Bound) return;
    handles.erase({e.Address, e.Handle});
    e.Bound = false;
    --live;
  }
  void StartEnding(const RangeKey &key, Entry &e, bool block) {
    Unbind(e);
    e.State = EntryState::Ending;
    e.BlockWhenDone = block;
    ending.push_back(key);
  }
  // An entry that holds no device handle any more: removed, or kept blocked.
  void Finish(const RangeKey &key, Entry &e, bool block) {
    Unbind(e);
    --held;
    if (block) {
      e.State = EntryState::Blocked;
      e.Sample.clear();
      e.Sample.shrink_to_fit();
    } else {
      entries.erase(key);
    }
  }

  std::map<RangeKey, Entry> entries;
  std::map<std::pair<uint64_t, uint32_t>, RangeKey> handles;
  std::deque<RangeKey> pending;
  std::deque<RangeKey> ending;
  bool adding = false;  // an add is outstanding for addingKey
  RangeKey addingKey{};
  uint64_t arrivals = 0;
  int32_t held = 0;  // entries that are not blocked
  int32_t live = 0;  // entries with a bound handle
  uint32_t lastIdleCheck = 0;
  // The connection thread's scratch for one serving walk.
  std::vector<uint8_t> served;
  std::vector<RangeKey> writesAhead;

 private:
  PortContext *port_;
};

Table *TableOf(PortContext *port) {
  return static_cast<Table *>(port->Notifications);
}

int16_t UnitIndexOf(PortContext *port, const UnitContext *unit) {
  return static_cast<int16_t>(unit - port->Units);
}

RangeKey KeyOf(int16_t unit, const CADSSymbol &item) {
  return RangeKey{unit, item.IndexGroup, item.ByteOffset, item.ByteSize};
}

void Table::OnDeviceNotification(const uint8_t *source, const uint8_t *payload, uint32_t length,
                                 uint32_t kept) {
  if (kept < length) {
    Trace(port_, kTraceFrames | kTraceFail, nullptr, 0,
          "ADSRcvThread: Device notification of %u bytes dropped: longer than the %u bytes kept", length,
          kept);
    return;
  }
  const NotificationStreamStatus status = CheckNotificationStream(payload, length, nullptr);
  if (status != NotificationStreamStatus::Ok) {
    Trace(port_, kTraceFrames | kTraceFail, nullptr, 0,
          "ADSRcvThread: Device notification dropped (%s, %u bytes)", NotificationStreamStatusText(status),
          length);
    return;
  }
  const uint64_t address = AddressKey(source);
  uint32_t unknown = 0, wrongSize = 0, givenUp = 0;
  uint32_t unknownHandle = 0, wrongHandle = 0, wrongBytes = 0, givenUpHandle = 0;
  {
    platform::LockGuard guard(Lock(port_));
    ForEachNotificationSample(payload, length, [&](const NotificationSample &s) {
      auto h = handles.find({address, s.Handle});
      if (h == handles.end()) {
        if (unknown++ == 0) unknownHandle = s.Handle;
        return;
      }
      const RangeKey key = h->second;
      Entry &e = entries[key];
      if (s.Size == 0) {
        // The device has given the handle up.
        if (givenUp++ == 0) givenUpHandle = s.Handle;
        StartEnding(key, e, true);
        return;
      }
      if (s.Size != key.Size) {
        if (wrongSize++ == 0) {
          wrongHandle = s.Handle;
          wrongBytes = s.Size;
        }
        return;
      }
      std::memcpy(e.Sample.data(), s.Data, s.Size);
      e.SampleSeq = ++arrivals;
    });
  }
  if (unknown != 0) {
    Trace(port_, kTraceFrames | kTraceFail, nullptr, 0,
          "ADSRcvThread: Device notification: %u samples for unknown handles dropped (first: %u)", unknown,
          unknownHandle);
  }
  if (wrongSize != 0) {
    Trace(
        port_, kTraceFrames | kTraceFail, nullptr, 0,
        "ADSRcvThread: Device notification: %u samples of a wrong size dropped (first: handle %u, %u bytes)",
        wrongSize, wrongHandle, wrongBytes);
  }
  if (givenUp != 0) {
    Trace(port_, kTraceRead | kTraceFail, nullptr, 0,
          "ADSRcvThread: Device notification: %u handles given up by the device (first: %u)", givenUp,
          givenUpHandle);
  }
}

// Runs under PortLock (the receive thread's hand-over holds it).
void Table::OnAddAnswer(const uint8_t *answer, uint32_t length) {
  if (!adding || length != 8 || GetLe32(answer) != 0) return;
  Entry *e = Find(addingKey);
  if (e == nullptr || e->State != EntryState::Adding) return;
  const uint32_t handle = GetLe32(answer + 4);
  // A handle the device gave out twice: the add is taken as refused.
  if (!handles.emplace(std::make_pair(e->Address, handle), addingKey).second) return;
  e->Handle = handle;
  e->Bound = true;
  e->State = EntryState::Live;
  ++live;
}

void TraceRange(PortContext *port, uint32_t level, const char *what, const RangeKey &key, uint32_t handle,
                int32_t code) {
  Trace(port, level, nullptr, 0, "Notifications: %s, Grp:%d, Offs:%d, Size:%d, Unit:%s, Handle:%u, Result:%d",
        what, static_cast<int>(key.Group), static_cast<int>(key.Offset), static_cast<int>(key.Size),
        UnitAt(port, key.Unit)->UnitName, handle, code);
}

void Add(PortContext *port, Table &t, const RangeKey &key) {
  UnitContext *unit = UnitAt(port, key.Unit);
  {
    platform::LockGuard guard(Lock(port));
    Entry *e = t.Find(key);
    if (e == nullptr || e->State != EntryState::Pending) return;
    e->State = EntryState::Adding;
    t.adding = true;
    t.addingKey = key;
  }
  uint32_t handle = 0;
  const int32_t result =
      AdsSyncAddDeviceNotificationRequest(port, unit, key.Group, key.Offset, key.Size, kNotifyOnChange,
                                          static_cast<uint32_t>(port->NotificationMaxDelay),
                                          static_cast<uint32_t>(port->NotificationCycle), &handle);
  platform::LockGuard guard(Lock(port));
  t.adding = false;
  Entry *e = t.Find(key);
  if (e == nullptr) return;
  if (result == 0 && e->Bound && e->Handle == handle) {
    TraceRange(port, kTraceRead, "added", key, handle, 0);
    return;
  }
  // Refused by the device (or lost with the connection): the range's reads go
  // to the wire, and it is not added again before the next connect.
  TraceRange(port, kTraceRead | kTraceFail, result == 0 ? "add refused (handle in use)" : "add refused", key,
             handle, result);
  t.Finish(key, *e, true);
}

void Delete(PortContext *port, Table &t, const RangeKey &key) {
  uint32_t handle = 0;
  bool block = false;
  {
    platform::LockGuard guard(Lock(port));
    Entry *e = t.Find(key);
    if (e == nullptr || e->State != EntryState::Ending) return;
    handle = e->Handle;
    block = e->BlockWhenDone;
  }
  const int32_t result = AdsSyncDelDeviceNotificationRequest(port, UnitAt(port, key.Unit), handle);
  platform::LockGuard guard(Lock(port));
  TraceRange(port, result == 0 ? kTraceRead : kTraceRead | kTraceFail, "deleted", key, handle, result);
  if (Entry *e = t.Find(key)) t.Finish(key, *e, block);
}

// Live entries whose range was not read within NotificationIdle end; pending
// ones that waited as long are dropped.
void EndIdle(PortContext *port, Table &t, uint32_t now) {
  if (port->NotificationIdle <= 0 || now - t.lastIdleCheck < kIdleCheckMs) return;
  t.lastIdleCheck = now;
  const uint32_t idle = static_cast<uint32_t>(port->NotificationIdle);
  platform::LockGuard guard(Lock(port));
  for (auto it = t.entries.begin(); it != t.entries.end();) {
    Entry &e = it->second;
    const RangeKey key = it->first;
    ++it;
    if (now - e.LastAsked < idle) continue;
    if (e.State == EntryState::Live) {
      TraceRange(port, kTraceRead, "idle", key, e.Handle, 0);
      t.StartEnding(key, e, false);
    } else if (e.State == EntryState::Pending) {
      t.Finish(key, e, false);
    }
  }
}

// A close asked: every live notification is deleted while the connection
// stands, until the close stops waiting.
void DeleteAll(PortContext *port, Table &t, uint32_t started) {
  {
    platform::LockGuard guard(Lock(port));
    for (auto &[key, e] : t.entries) {
      if (e.State == EntryState::Live) t.StartEnding(key, e, false);
    }
    t.pending.clear();
  }
  while (HostElapsedSince(started) < kNotificationCloseMs && AtomicLoad(port->sdPLC) != platform::kNoSocket) {
    RangeKey key{};
    {
      platform::LockGuard guard(Lock(port));
      if (t.ending.empty()) break;
      key = t.ending.front();
      t.ending.pop_front();
    }
    Delete(port, t, key);
  }
}

}  // namespace

bool CreateNotifications(PortContext *port) {
  if (port->UseNotifications == 0) return true;
  Table *table = new (std::nothrow) Table(port);
  if (table == nullptr) return false;
  try {
    table->served.reserve(kMaxItemBytes);
    table->writesAhead.reserve(64);
  } catch (...) {
    delete table;
    return false;
  }
  port->Notifications = table;
  return true;
}

void FreeNotifications(PortContext *port) {
  delete TableOf(port);
  port->Notifications = nullptr;
}

bool ServeFromNotifications(PortContext *port, UnitContext *unit, bool *full) {
  *full = false;
  Table *t = TableOf(port);
  if (t == nullptr) return false;
  const int16_t unitIndex = UnitIndexOf(port, unit);
  const uint32_t now = HostTimeStamp();
  platform::LockGuard guard(Lock(port));
  if (t->live == 0) return false;
  t->served.clear();
  t->writesAhead.clear();
  std::vector<CADSSymbol> &items = *port->BatchItems;
  std::vector<DCB *> &dcbs = *port->BatchDCBs;
  size_t looked = 0;
  for (DCB *dcb = QueueFirst(unit->DataQueue);
       dcb != nullptr && dcbs.size() < kMaxServedPerCycle && looked < kMaxLookedAtPerCycle; ++looked) {
    DCB *next = QueueNext(dcb);
    const int8_t cmd = DcbCommand(dcb);
    CADSSymbol item;
    if ((cmd != kCmdRead && cmd != kCmdWrite) || static_cast<uint32_t>(dcb->UnitType) > 11 ||
        BuildItem(dcb, cmd, &item) != BuildItemResult::Ok) {
      dcb = next;  // the batch walk answers or skips it as today
      continue;
    }
    const RangeKey key = KeyOf(unitIndex, item);
    if (cmd == kCmdWrite) {
      // A read queued behind a write to its bytes waits for the wire.
      t->writesAhead.push_back(key);
      dcb = next;
      continue;
    }
    bool behindWrite = false;
    for (const RangeKey &w : t->writesAhead) behindWrite = behindWrite || w.Overlaps(key);
    Entry *e = behindWrite ? nullptr : t->Find(key);
    if (e != nullptr) {
      e->LastAsked = now;
      if (Fresh(*e)) {
        t->served.insert(t->served.end(), e->Sample.begin(), e->Sample.end());
        items.push_back(item);
        dcbs.push_back(dcb);
      }
    }
    dcb = next;
  }
  const size_t n = dcbs.size();
  if (n == 0) return false;
  *full = n >= kMaxServedPerCycle;
  // Answered as a read from the wire is: CompleteItem copies, counts, traces
  // and hands back; a cancel from a completion function empties its entry.
  size_t at = 0;
  for (size_t k = 0; k < n; ++k) {
    CompleteItem(port, unit, static_cast<int>(k), t->served.data() + at, kCmdRead, 0);
    at += items[k].ByteSize;
  }
  StatAdd(port, static_cast<StatisticIndex>(kStatNotificationReads), static_cast<uint32_t>(n));
  ++port->RequestCount;
  dcbs.clear();
  items.clear();
  return true;
}

void NoteCompletedItem(PortContext *port, UnitContext *unit, const CADSSymbol &item, int command,
                       int32_t result) {
  Table *t = TableOf(port);
  if (t == nullptr || item.ByteSize == 0) return;
  const RangeKey key = KeyOf(UnitIndexOf(port, unit), item);
  platform::LockGuard guard(Lock(port));
  if (command == kCmdWrite) {
    // Samples of the bytes written that arrived so far are stale: only one the
    // device sends from now on is served.
    const uint32_t from = key.Offset > kMaxItemBytes ? key.Offset - kMaxItemBytes : 0;
    for (auto it = t->entries.lower_bound(RangeKey{key.Unit, key.Group, from, 0});
         it != t->entries.end() && it->first.Unit == key.Unit && it->first.Group == key.Group &&
         uint64_t{it->first.Offset} < uint64_t{key.Offset} + key.Size;
         ++it) {
      if (it->first.Overlaps(key)) it->second.FreshFrom = t->arrivals + 1;
    }
    return;
  }
  if (command != kCmdRead) return;
  const uint32_t now = HostTimeStamp();
  if (Entry *e = t->Find(key)) {
    e->LastAsked = now;
    return;
  }
  if (result != 0 || t->held >= port->MaxNotifications || AtomicLoad(port->NotificationsClosing) != 0) return;
  try {
    Entry &e = t->entries[key];
    e.Address = UnitAddressKey(unit);
    e.LastAsked = now;
    e.Sample.resize(key.Size);
    t->pending.push_back(key);
    ++t->held;
  } catch (...) {
    t->entries.erase(key);  // out of memory: the range stays on the wire
  }
}

void NotificationWork(PortContext *port) {
  Table *t = TableOf(port);
  if (t == nullptr) return;
  const int32_t closing = AtomicLoad(port->NotificationsClosing);
  if (closing == 1) {
    DeleteAll(port, *t, port->NotificationsCloseTime);
    AtomicStore(port->NotificationsClosing, 2);
    return;
  }
  if (closing != 0) return;
  EndIdle(port, *t, HostTimeStamp());
  for (int32_t budget = kNotificationChangesPerPass; budget > 0; --budget) {
    if (AtomicLoad(port->sdPLC) == platform::kNoSocket || AtomicLoad(port->ShutdownThreads) != 0) break;
    RangeKey key{};
    bool remove = false;
    {
      platform::LockGuard guard(Lock(port));
      if (!t->ending.empty()) {
        key = t->ending.front();
        t->ending.pop_front();
        remove = true;
      } else if (!t->pending.empty()) {
        key = t->pending.front();
        t->pending.pop_front();
      } else {
        break;
      }
    }
    if (remove) {
      Delete(port, *t, key);
    } else {
      Add(port, *t, key);
    }
  }
  platform::LockGuard guard(Lock(port));
  StatSet(port, static_cast<StatisticIndex>(kStatNotifications), static_cast<uint32_t>(t->live));
}

void EndNotifications(PortContext *port) {
  Table *t = TableOf(port);
  if (t == nullptr) return;
  platform::LockGuard guard(Lock(port));
  if (t->live != 0) {
    Trace(port, kTraceRead, nullptr, 0, "Notifications: %d ended with the connection",
          static_cast<int>(t->live));
  }
  t->entries.clear();
  t->handles.clear();
  t->pending.clear();
  t->ending.clear();
  t->adding = false;
  t->held = 0;
  t->live = 0;
  StatSet(port, static_cast<StatisticIndex>(kStatNotifications), 0u);
}

void DeleteNotificationsBeforeClose(PortContext *port) {
  Table *t = TableOf(port);
  if (t == nullptr || AtomicLoad(port->sdPLC) == platform::kNoSocket ||
      AtomicLoad(port->ConnectionDown) != 0) {
    return;
  }
  {
    platform::LockGuard guard(Lock(port));
    if (t->live == 0 && t->ending.empty()) return;
    port->NotificationsCloseTime = HostTimeStamp();
    AtomicStore(port->NotificationsClosing, 1);
  }
  SignalWork(port);
  const uint32_t started = port->NotificationsCloseTime;
  while (AtomicLoad(port->NotificationsClosing) == 1 &&
         HostElapsedSince(started) < kNotificationCloseMs + 100 &&
         AtomicLoad(port->sdPLC) != platform::kNoSocket && AtomicLoad(port->ADSThreadRunning) != 0) {
    platform::SleepMs(kClosePollMs);
  }
}

int32_t LiveNotifications(PortContext *port) {
  Table *t = TableOf(port);
  if (t == nullptr) return 0;
  platform::LockGuard guard(Lock(port));
  return t->live;
}

bool PlaceNotification(PortContext *port, UnitContext *unit, const CADSSymbol &item, uint32_t handle) {
  Table *t = TableOf(port);
  if (t == nullptr || item.ByteSize == 0) return false;
  const RangeKey key = KeyOf(UnitIndexOf(port, unit), item);
  platform::LockGuard guard(Lock(port));
  if (t->Find(key) != nullptr) return false;
  const uint64_t address = UnitAddressKey(unit);
  if (!t->handles.emplace(std::make_pair(address, handle), key).second) return false;
  Entry &e = t->entries[key];
  e.Address = address;
  e.Handle = handle;
  e.Bound = true;
  e.State = EntryState::Live;
  e.LastAsked = HostTimeStamp();
  e.Sample.resize(key.Size);
  ++t->held;
  ++t->live;
  return true;
}

bool FreshNotificationSample(PortContext *port, UnitContext *unit, const CADSSymbol &item, uint8_t *out) {
  Table *t = TableOf(port);
  if (t == nullptr) return false;
  platform::LockGuard guard(Lock(port));
  const Entry *e = t->Find(KeyOf(UnitIndexOf(port, unit), item));
  if (e == nullptr || !Fresh(*e)) return false;
  if (out != nullptr) std::memcpy(out, e->Sample.data(), e->Sample.size());
  return true;
}
