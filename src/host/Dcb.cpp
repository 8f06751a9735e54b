// The error map of the completion step and the QueuedTime word of a data area.
#include "Dcb.h"

#include <cstring>

// No entries before the end marker: every non-zero driver error maps to Failed.
const ErrorMapEntry ErrorMap[] = {{-1, 0}};

uint32_t GetQueuedTime(const DCB *dcb) {
  uint32_t stamp = 0;
  if (dcb->DataArea != nullptr) {
    std::memcpy(&stamp, static_cast<const uint8_t *>(dcb->DataArea) + kQueuedTimeOffset, sizeof stamp);
  }
  return stamp;
}

void SetQueuedTime(DCB *dcb, uint32_t stamp) {
  if (dcb->DataArea != nullptr) {
    std::memcpy(static_cast<uint8_t *>(dcb->DataArea) + kQueuedTimeOffset, &stamp, sizeof stamp);
  }
}
