// The payload of a Device Notification (command 8), which a device sends on
// its own: a length, a number of stamps, and per stamp a time stamp and its
// samples, each a notification handle, a size and that many bytes. The reader
// knows nothing of sockets or threads; it takes the payload as bytes and
// checks every count against the bytes that are really there before a single
// sample is handed on, so a stream that disagrees with itself delivers nothing.
#pragma once

#include <cstdint>

constexpr uint16_t kAdsCmdAddDeviceNotification = 6;
constexpr uint16_t kAdsCmdDelDeviceNotification = 7;
constexpr uint16_t kAdsCmdDeviceNotification = 8;

// Add Device Notification: transmission modes.
constexpr uint32_t kNotifyCyclic = 3;    // every cycle time
constexpr uint32_t kNotifyOnChange = 4;  // on change, checked every cycle time
constexpr uint32_t kAddNotificationRequestSize = 40;

// What a check of a payload found.
enum class NotificationStreamStatus {
  Ok,
  ShortHead,      // fewer than the 8 bytes of length and stamp count
  LengthOverrun,  // the length announces more bytes than the payload holds
  StampOverrun,   // a stamp or sample head runs past the announced length
  SampleOverrun,  // a sample's size runs past the announced length
  TrailingBytes,  // bytes left inside the announced length after the last stamp
};

// One sample of a checked stream; Data points into the payload.
struct NotificationSample {
  uint64_t TimeStamp;  // its stamp's: 100-ns intervals since 1601-01-01 UTC
  uint32_t Handle;
  uint32_t Size;
  const uint8_t *Data;
};

// The text of a status for traces.
const char *NotificationStreamStatusText(NotificationStreamStatus status);

// Checks a whole payload; on Ok *samples (when given) receives the number of
// samples it carries. Only a payload checked Ok may be walked.
NotificationStreamStatus CheckNotificationStream(const uint8_t *payload, uint32_t length, uint32_t *samples);

// Calls visit(const NotificationSample &) for every sample of a payload, in
// stream order; nothing when the payload does not check Ok. Returns the status.
template <typename Visit>
NotificationStreamStatus ForEachNotificationSample(const uint8_t *payload, uint32_t length, Visit visit);

// The 40-byte request of Add Device Notification.
void PutAddNotificationRequest(uint8_t *request, uint32_t indexGroup, uint32_t indexOffset, uint32_t length,
                               uint32_t transmissionMode, uint32_t maxDelayMs, uint32_t cycleTimeMs);

// What a receive thread hands a device's notification frames to. The AMS
// address of the frame's source (NetId and port, 8 bytes) comes with it.
class NotificationSink {
 public:
  // A Device Notification frame's payload; `kept` bytes of its `length` are at
  // `payload` (fewer when the frame was too long to keep).
  virtual void OnDeviceNotification(const uint8_t *source, const uint8_t *payload, uint32_t length,
                                    uint32_t kept) = 0;
  // The answer of an Add Device Notification that the outstanding request
  // sent, handed over before the requester wakes and before any later frame
  // is read: the device's first sample may follow the answer at once.
  virtual void OnAddAnswer(const uint8_t *answer, uint32_t length) = 0;

 protected:
  ~NotificationSink() = default;
};

// ---- implementation of the template ----

#include "LittleEndian.h"

template <typename Visit>
NotificationStreamStatus ForEachNotificationSample(const uint8_t *payload, uint32_t length, Visit visit) {
  const NotificationStreamStatus status = CheckNotificationStream(payload, length, nullptr);
  if (status != NotificationStreamStatus::Ok) return status;
  const uint32_t stamps = GetLe32(payload + 4);
  uint32_t at = 8;
  for (uint32_t s = 0; s < stamps; ++s) {
    const uint64_t time = GetLe32(payload + at) | (uint64_t{GetLe32(payload + at + 4)} << 32);
    const uint32_t count = GetLe32(payload + at + 8);
    at += 12;
    for (uint32_t k = 0; k < count; ++k) {
      NotificationSample sample{time, GetLe32(payload + at), GetLe32(payload + at + 4), payload + at + 8};
      at += 8 + sample.Size;
      visit(sample);
    }
  }
  return status;
}
