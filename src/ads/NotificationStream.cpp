// Checking a Device Notification payload: every count is held against the
// bytes that remain, in 64 bits, before anything is read behind it.
#include "NotificationStream.h"

const char *NotificationStreamStatusText(NotificationStreamStatus status) {
  switch (status) {
    case NotificationStreamStatus::Ok:
      return "ok";
    case NotificationStreamStatus::ShortHead:
      return "shorter than its head";
    case NotificationStreamStatus::LengthOverrun:
      return "length beyond the frame";
    case NotificationStreamStatus::StampOverrun:
      return "stamp count beyond the length";
    case NotificationStreamStatus::SampleOverrun:
      return "sample size beyond the length";
    case NotificationStreamStatus::TrailingBytes:
      return "bytes behind the last stamp";
  }
  return "?";
}

NotificationStreamStatus CheckNotificationStream(const uint8_t *payload, uint32_t length, uint32_t *samples) {
  if (length < 8) return NotificationStreamStatus::ShortHead;
  const uint64_t end = uint64_t{4} + GetLe32(payload);
  if (end > length) return NotificationStreamStatus::LengthOverrun;
  if (end < 8) return NotificationStreamStatus::ShortHead;
  const uint32_t stamps = GetLe32(payload + 4);
  uint64_t at = 8;
  uint64_t total = 0;
  for (uint32_t s = 0; s < stamps; ++s) {
    if (at + 12 > end) return NotificationStreamStatus::StampOverrun;
    const uint32_t count = GetLe32(payload + at + 8);
    at += 12;
    for (uint32_t k = 0; k < count; ++k) {
      if (at + 8 > end) return NotificationStreamStatus::StampOverrun;
      const uint32_t size = GetLe32(payload + at + 4);
      at += 8;
      if (at + size > end) return NotificationStreamStatus::SampleOverrun;
      at += size;
    }
    total += count;
  }
  if (at != end) return NotificationStreamStatus::TrailingBytes;
  if (samples != nullptr) *samples = static_cast<uint32_t>(total);
  return NotificationStreamStatus::Ok;
}

void PutAddNotificationRequest(uint8_t *request, uint32_t indexGroup, uint32_t indexOffset, uint32_t length,
                               uint32_t transmissionMode, uint32_t maxDelayMs, uint32_t cycleTimeMs) {
  PutLe32(request, indexGroup);
  PutLe32(request + 4, indexOffset);
  PutLe32(request + 8, length);
  PutLe32(request + 12, transmissionMode);
  PutLe32(request + 16, maxDelayMs);
  PutLe32(request + 20, cycleTimeMs);
  for (uint32_t i = 24; i < kAddNotificationRequestSize; ++i) request[i] = 0;
}
