// Device notifications of one connection, without networking: the table of
// what the client added, the checks every cycle time, and the payloads of the
// Device Notification frames that carry the samples. Used on the I/O thread
// only, so it takes no lock of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "Device.h"
#include "PlcSimulator.h"

namespace plcsim {

using NotifyClock = std::chrono::steady_clock;

// An Add Device Notification request's 40-byte payload, taken apart.
struct AddNotificationRequest {
  uint32_t IndexGroup = 0, IndexOffset = 0, Length = 0;
  uint32_t Mode = 0, MaxDelayMs = 0, CycleTimeMs = 0;
};
// 0 or kAdsInvalidSize when the payload is not 40 bytes.
int32_t ParseAddNotification(const std::vector<uint8_t> &payload, AddNotificationRequest *out);

// Fills the request's fields for the request log: an Add's index group,
// offset and length (as ReadLength), a Delete's handle.
void DecodeNotificationRequest(const std::vector<uint8_t> &payload, RecordedRequest &r);

// Now as the stamps carry it: 100-ns intervals since 1601-01-01 UTC.
uint64_t FileTimeNow();

class NotificationTable {
 public:
  // Adds a checked request under handle; the first check is due at once, so
  // the client gets the current value right after the answer.
  void Add(uint32_t handle, const AddNotificationRequest &request, const AmsAddress &client,
           const AmsAddress &device, NotifyClock::time_point now);
  bool Remove(uint32_t handle);  // false for a handle this table does not hold
  size_t Size() const { return entries_.size(); }
  bool Holds(uint32_t handle) const { return entries_.count(handle) != 0; }
  std::vector<NotificationInfo> List(int connection) const;

  // Reads every notification whose check time has come and queues a sample
  // where it is due: always in cyclic mode, on a change (or the first check)
  // on change. With sample false the checks only move on (silence).
  void Check(const DeviceMemory &memory, NotifyClock::time_point now, uint64_t fileTime, bool sample);
  // The device gives the handle up: an empty sample for it is queued, due
  // now, and the handle is gone. False for a handle this table does not hold.
  bool GiveUp(uint32_t handle, NotifyClock::time_point now, uint64_t fileTime);
  // True when a queued sample's latest send time has come.
  bool Due(NotifyClock::time_point now) const;
  // The earliest check or latest send time; max() when there is nothing.
  NotifyClock::time_point NextWake() const;

  // One Device Notification frame: its addresses and its payload.
  struct Frame {
    AmsAddress Client, Device;
    std::vector<uint8_t> Payload;
    uint32_t Samples = 0;
  };
  // Takes every queued sample into frames of at most maxPayload bytes each
  // (samples of one check share a stamp), the fault applied to the first
  // frame. A GiveUp fault ends the first sample's notification here.
  std::vector<Frame> TakeFrames(NotificationFaultKind fault, size_t maxPayload);

 private:
  struct Entry {
    AddNotificationRequest Request;
    AmsAddress Client{}, Device{};
    std::vector<uint8_t> Last;  // the value of the last sample queued
    bool Sampled = false;
    NotifyClock::time_point NextCheck;
    uint64_t SamplesSent = 0;
  };
  struct Sample {
    uint32_t Handle;
    AmsAddress Client, Device;
    uint64_t Stamp;
    std::vector<uint8_t> Data;
    NotifyClock::time_point SendBy;
  };

  std::map<uint32_t, Entry> entries_;
  std::deque<Sample> pending_;
};

}  // namespace plcsim
