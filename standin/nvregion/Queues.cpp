// DCB queues of the stand-in host library.
//
// A queue head is 10 bytes inside the driver's unit record, of unknown
// alignment; all zero is an empty queue. A non-empty head holds the address of
// its first DCB (bytes 0..7, copied with memcpy; a 32-bit build uses 0..3 and
// leaves 4..7 zero), a zero byte 8 and the mark kHeadMark in byte 9. So an
// emptied head is all zero again and a unit record that the driver simply
// zero-fills never leaks: the queues own no memory at all.
//
// A queued DCB's links live in its host-reserved bytes: the next DCB at bytes
// 0..7, the queue's tag at bytes 8..11, and the previous DCB split over the
// two 4-byte host fields behind PortIndex and RequestTime (low half, high half). The previous link of
// the first DCB is the last DCB, so append, take and remove all take constant
// time. A DCB that is not queued has a zero tag; the host's DCBs start with
// their host-reserved bytes zero, and every unlink zeroes them again.
//
// The tag is a hash of the head's address and selects one of kStripes locks, so
// operations on different queues almost never meet on one lock. Misuse is
// detected and counted instead of corrupting a list: a DCB appended while it is
// queued (its tag is not zero), and a head that is neither empty nor a head
// this library wrote (wrong mark, or a first DCB that does not carry the
// head's tag). A removal of a DCB that is queued elsewhere is recognised by its
// tag and does nothing.
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "NVRegionControl.h"

namespace {

constexpr size_t kHeadBytes = 10;
constexpr size_t kHeadMarkOffset = 9;
constexpr unsigned char kHeadMark = 0x51;  // 'Q'
constexpr size_t kNextOffset = 0;
constexpr size_t kTagOffset = 8;
constexpr size_t kPrevLowOffset = offsetof(DCB, HostReserved1);
constexpr size_t kPrevHighOffset = offsetof(DCB, HostReserved2);
constexpr uint32_t kStripes = 1024;
static_assert(sizeof(void *) <= kTagOffset, "the next link must fit before the tag");
static_assert(sizeof(DCB{}.HostReserved0) >= kTagOffset + 4, "the tag must fit in the first host bytes");
static_assert(sizeof(DCB{}.HostReserved1) == 4 && sizeof(DCB{}.HostReserved2) == 4,
              "halves of the previous link");

struct FaultLog {
  std::mutex lock;
  std::string last;
};

std::atomic<int32_t> g_faults{0};

// Never destroyed: driver threads may still use the queues while the process exits.
FaultLog &Faults() {
  static FaultLog *log = new FaultLog;
  return *log;
}
std::mutex *Stripes() {
  static std::mutex *stripes = new std::mutex[kStripes];
  return stripes;
}

void Fault(const char *what, const void *head, const DCB *dcb) {
  char text[160];
  std::snprintf(text, sizeof text, "%s (head %p, DCB %p)", what, head, static_cast<const void *>(dcb));
  FaultLog &log = Faults();
  std::lock_guard<std::mutex> hold(log.lock);
  log.last = text;
  g_faults.fetch_add(1);
}

unsigned char *Bytes(DCB *dcb) {
  return reinterpret_cast<unsigned char *>(dcb);
}
const unsigned char *Bytes(const DCB *dcb) {
  return reinterpret_cast<const unsigned char *>(dcb);
}

DCB *LoadNext(const DCB *dcb) {
  DCB *next = nullptr;
  std::memcpy(&next, Bytes(dcb) + kNextOffset, sizeof next);
  return next;
}
void StoreNext(DCB *dcb, DCB *next) {
  std::memcpy(Bytes(dcb) + kNextOffset, &next, sizeof next);
}
uint32_t LoadTag(const DCB *dcb) {
  uint32_t tag = 0;
  std::memcpy(&tag, Bytes(dcb) + kTagOffset, sizeof tag);
  return tag;
}
void StoreTag(DCB *dcb, uint32_t tag) {
  std::memcpy(Bytes(dcb) + kTagOffset, &tag, sizeof tag);
}
DCB *LoadPrev(const DCB *dcb) {
  uint32_t low = 0, high = 0;
  std::memcpy(&low, Bytes(dcb) + kPrevLowOffset, sizeof low);
  std::memcpy(&high, Bytes(dcb) + kPrevHighOffset, sizeof high);
  const uint64_t bits = (static_cast<uint64_t>(high) << 32) | low;
  return reinterpret_cast<DCB *>(static_cast<uintptr_t>(bits));
}
void StorePrev(DCB *dcb, DCB *prev) {
  const uint64_t bits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(prev));
  const uint32_t low = static_cast<uint32_t>(bits), high = static_cast<uint32_t>(bits >> 32);
  std::memcpy(Bytes(dcb) + kPrevLowOffset, &low, sizeof low);
  std::memcpy(Bytes(dcb) + kPrevHighOffset, &high, sizeof high);
}

// The tag of a head: a hash of its address, never 0.
uint32_t TagOf(const void *head) {
  uint64_t x = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(head));
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  const uint32_t tag = static_cast<uint32_t>(x);
  return tag != 0 ? tag : 1;
}

std::mutex &StripeOf(uint32_t tag) {
  return Stripes()[tag % kStripes];
}

DCB *HeadFirst(const void *head) {
  DCB *first = nullptr;
  std::memcpy(&first, head, sizeof first);
  return first;
}
void SetHeadFirst(void *head, DCB *first) {
  unsigned char *bytes = static_cast<unsigned char *>(head);
  std::memset(bytes, 0, kHeadBytes);
  if (first == nullptr) return;
  std::memcpy(bytes, &first, sizeof first);
  bytes[kHeadMarkOffset] = kHeadMark;
}

bool HeadIsZero(const void *head) {
  const unsigned char *bytes = static_cast<const unsigned char *>(head);
  for (size_t i = 0; i < kHeadBytes; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// Under the head's stripe lock: false, with a fault counted, for a null or
// foreign head; otherwise *first is the first DCB (null when empty).
bool ReadHead(const void *head, uint32_t tag, DCB **first, const DCB *dcb) {
  *first = nullptr;
  if (HeadIsZero(head)) return true;
  const unsigned char *bytes = static_cast<const unsigned char *>(head);
  bool wellFormed = bytes[kHeadMarkOffset] == kHeadMark && bytes[kHeadMarkOffset - 1] == 0;
  for (size_t i = sizeof(DCB *); i < kHeadMarkOffset - 1; ++i) wellFormed = wellFormed && bytes[i] == 0;
  DCB *candidate = wellFormed ? HeadFirst(head) : nullptr;
  if (candidate == nullptr || LoadTag(candidate) != tag) {
    Fault("queue head names no live queue", head, dcb);
    return false;
  }
  *first = candidate;
  return true;
}

void Unlink(DCB *dcb) {
  StoreNext(dcb, nullptr);
  StorePrev(dcb, nullptr);
  StoreTag(dcb, 0);
}

// Takes dcb out of the queue whose first DCB is first; the caller holds the lock.
void Detach(void *head, DCB *first, DCB *dcb) {
  DCB *next = LoadNext(dcb);
  DCB *prev = LoadPrev(dcb);  // for the first DCB: the last one
  if (dcb == first) {
    if (next != nullptr) StorePrev(next, prev);
    SetHeadFirst(head, next);
  } else {
    StoreNext(prev, next);
    StorePrev(next != nullptr ? next : first, prev);
  }
  Unlink(dcb);
}

// Runs op(first DCB, tag) under the head's lock when the head is empty or
// valid; a null or foreign head is counted and gets the fallback.
template <typename Result, typename Op>
Result UnderHead(void *head, const DCB *dcb, Result fallback, Op op) {
  if (head == nullptr) {
    Fault("queue head is null", head, dcb);
    return fallback;
  }
  const uint32_t tag = TagOf(head);
  std::lock_guard<std::mutex> hold(StripeOf(tag));
  DCB *first = nullptr;
  if (!ReadHead(head, tag, &first, dcb)) return fallback;
  return op(first, tag);
}

}  // namespace

NVR_API void ORV_CDECL QueueAppend(void *head, DCB *dcb) {
  if (dcb == nullptr) {
    Fault("QueueAppend of a null DCB", head, dcb);
    return;
  }
  UnderHead(head, dcb, 0, [&](DCB *first, uint32_t tag) {
    if (LoadTag(dcb) != 0) {
      Fault("QueueAppend of a DCB that is already queued", head, dcb);
      return 0;
    }
    StoreNext(dcb, nullptr);
    StoreTag(dcb, tag);
    if (first == nullptr) {
      StorePrev(dcb, dcb);
      SetHeadFirst(head, dcb);
      return 0;
    }
    DCB *last = LoadPrev(first);
    StoreNext(last, dcb);
    StorePrev(dcb, last);
    StorePrev(first, dcb);
    return 0;
  });
}

NVR_API DCB *ORV_CDECL QueueTakeFirst(void *head) {
  return UnderHead(head, nullptr, static_cast<DCB *>(nullptr), [&](DCB *first, uint32_t) {
    if (first != nullptr) Detach(head, first, first);
    return first;
  });
}

NVR_API void ORV_CDECL QueueRemove(void *head, DCB *dcb) {
  UnderHead(head, dcb, 0, [&](DCB *first, uint32_t tag) {
    // A DCB whose tag is not this queue's is not in it.
    if (first != nullptr && dcb != nullptr && LoadTag(dcb) == tag) Detach(head, first, dcb);
    return 0;
  });
}

NVR_API DCB *ORV_CDECL QueueFirst(void *head) {
  return UnderHead(head, nullptr, static_cast<DCB *>(nullptr), [](DCB *first, uint32_t) { return first; });
}

// The DCB's tag names the lock of its queue; it is read again under that lock,
// since the DCB may have left the queue in between.
NVR_API DCB *ORV_CDECL QueueNext(DCB *dcb) {
  if (dcb == nullptr) return nullptr;
  const uint32_t tag = LoadTag(dcb);
  if (tag == 0) return nullptr;
  std::lock_guard<std::mutex> hold(StripeOf(tag));
  return LoadTag(dcb) == tag ? LoadNext(dcb) : nullptr;
}

NVR_API int32_t ORV_CDECL NVR_QueueFaultCount() {
  return g_faults.load();
}

NVR_API const char *ORV_CDECL NVR_LastQueueFault() {
  thread_local std::string copy;
  FaultLog &log = Faults();
  std::lock_guard<std::mutex> hold(log.lock);
  copy = log.last;
  return copy.c_str();
}
