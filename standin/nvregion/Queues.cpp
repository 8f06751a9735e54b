// DCB queues of the stand-in host library.
//
// A queue head is 10 bytes inside the driver's unit record, of unknown
// alignment; all zero is an empty queue. A non-empty head holds (copied in with
// memcpy) the address of a host-allocated queue object with the first and last
// DCB. When a queue becomes empty its object is freed and the head zeroed again,
// so a unit record that the driver simply zero-fills never leaks.
//
// A queued DCB's link lives in its host-reserved bytes: the address of the next
// DCB at byte 0 and a "queued" marker at byte 8. Which queue holds a DCB is also
// kept in a table, so misuse (a DCB appended twice, a head that names no live
// queue) is detected and counted instead of corrupting a list.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "NVRegionControl.h"

namespace {

constexpr size_t kHeadBytes = 10;
constexpr size_t kNextOffset = 0;
constexpr size_t kMarkerOffset = 8;
constexpr uint32_t kQueuedMarker = 0x51554555u;  // "UEUQ"
static_assert(sizeof(void *) <= kMarkerOffset, "the next link must fit before the marker");

struct QueueObject {
  DCB *first = nullptr;
  DCB *last = nullptr;
};

struct QueueState {
  std::mutex lock;
  std::unordered_set<QueueObject *> live;
  std::unordered_map<const DCB *, QueueObject *> owner;
  int32_t faults = 0;
  std::string lastFault;
};

// Never destroyed: driver threads may still use the queues while the process exits.
QueueState &State() {
  static QueueState *state = new QueueState;
  return *state;
}

void Fault(QueueState &s, const char *what, const void *head, const DCB *dcb) {
  char text[160];
  std::snprintf(text, sizeof text, "%s (head %p, DCB %p)", what, head, static_cast<const void *>(dcb));
  ++s.faults;
  s.lastFault = text;
}

DCB *LoadNext(const DCB *dcb) {
  DCB *next = nullptr;
  std::memcpy(&next, reinterpret_cast<const unsigned char *>(dcb) + kNextOffset, sizeof next);
  return next;
}

void StoreNext(DCB *dcb, DCB *next) {
  std::memcpy(reinterpret_cast<unsigned char *>(dcb) + kNextOffset, &next, sizeof next);
}

void StoreMarker(DCB *dcb, uint32_t marker) {
  std::memcpy(reinterpret_cast<unsigned char *>(dcb) + kMarkerOffset, &marker, sizeof marker);
}

bool HeadIsZero(const void *head) {
  const unsigned char *bytes = static_cast<const unsigned char *>(head);
  for (size_t i = 0; i < kHeadBytes; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// The queue object a head names: null for an empty head; null with a fault
// counted for a null pointer or a head that names no live queue.
QueueObject *HeadQueue(QueueState &s, const void *head, bool *bad, const DCB *dcb) {
  *bad = false;
  if (head == nullptr) {
    Fault(s, "queue head is null", head, dcb);
    *bad = true;
    return nullptr;
  }
  if (HeadIsZero(head)) return nullptr;
  QueueObject *queue = nullptr;
  std::memcpy(&queue, head, sizeof queue);
  // The bytes after the address are always zero in a head this library wrote.
  const unsigned char *bytes = static_cast<const unsigned char *>(head);
  bool restZero = true;
  for (size_t i = sizeof queue; i < kHeadBytes; ++i) restZero = restZero && bytes[i] == 0;
  if (!restZero || s.live.count(queue) == 0) {
    Fault(s, "queue head names no live queue", head, dcb);
    *bad = true;
    return nullptr;
  }
  return queue;
}

void Unlink(QueueState &s, DCB *dcb) {
  StoreNext(dcb, nullptr);
  StoreMarker(dcb, 0);
  s.owner.erase(dcb);
}

// Frees an emptied queue object and zeroes its head.
void ReleaseIfEmpty(QueueState &s, void *head, QueueObject *queue) {
  if (queue->first != nullptr) return;
  s.live.erase(queue);
  delete queue;
  std::memset(head, 0, kHeadBytes);
}

}  // namespace

NVR_API void ORV_CDECL QueueAppend(void *head, DCB *dcb) {
  QueueState &s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  if (dcb == nullptr) {
    Fault(s, "QueueAppend of a null DCB", head, dcb);
    return;
  }
  bool bad = false;
  QueueObject *queue = HeadQueue(s, head, &bad, dcb);
  if (bad) return;
  if (s.owner.count(dcb) != 0) {
    Fault(s, "QueueAppend of a DCB that is already queued", head, dcb);
    return;
  }
  if (queue == nullptr) {
    queue = new (std::nothrow) QueueObject;
    if (queue == nullptr) {
      Fault(s, "QueueAppend out of memory", head, dcb);
      return;
    }
    s.live.insert(queue);
    std::memset(head, 0, kHeadBytes);
    std::memcpy(head, &queue, sizeof queue);
  }
  StoreNext(dcb, nullptr);
  StoreMarker(dcb, kQueuedMarker);
  if (queue->last != nullptr) {
    StoreNext(queue->last, dcb);
  } else {
    queue->first = dcb;
  }
  queue->last = dcb;
  s.owner[dcb] = queue;
}

NVR_API DCB *ORV_CDECL QueueTakeFirst(void *head) {
  QueueState &s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  bool bad = false;
  QueueObject *queue = HeadQueue(s, head, &bad, nullptr);
  if (queue == nullptr) return nullptr;
  DCB *dcb = queue->first;
  queue->first = LoadNext(dcb);
  if (queue->first == nullptr) queue->last = nullptr;
  Unlink(s, dcb);
  ReleaseIfEmpty(s, head, queue);
  return dcb;
}

NVR_API void ORV_CDECL QueueRemove(void *head, DCB *dcb) {
  QueueState &s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  bool bad = false;
  QueueObject *queue = HeadQueue(s, head, &bad, dcb);
  if (queue == nullptr || dcb == nullptr) return;
  auto found = s.owner.find(dcb);
  if (found == s.owner.end() || found->second != queue) return;  // not in this queue
  DCB *previous = nullptr;
  for (DCB *at = queue->first; at != dcb; at = LoadNext(at)) previous = at;
  DCB *next = LoadNext(dcb);
  if (previous == nullptr) {
    queue->first = next;
  } else {
    StoreNext(previous, next);
  }
  if (queue->last == dcb) queue->last = previous;
  Unlink(s, dcb);
  ReleaseIfEmpty(s, head, queue);
}

NVR_API DCB *ORV_CDECL QueueFirst(void *head) {
  QueueState &s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  bool bad = false;
  QueueObject *queue = HeadQueue(s, head, &bad, nullptr);
  return queue == nullptr ? nullptr : queue->first;
}

NVR_API DCB *ORV_CDECL QueueNext(DCB *dcb) {
  QueueState &s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  if (dcb == nullptr || s.owner.count(dcb) == 0) return nullptr;
  return LoadNext(dcb);
}

NVR_API int32_t ORV_CDECL NVR_QueueFaultCount() {
  QueueState &s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  return s.faults;
}

NVR_API const char *ORV_CDECL NVR_LastQueueFault() {
  thread_local std::string copy;
  QueueState &s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  copy = s.lastFault;
  return copy.c_str();
}
