// The ADS device behind the simulated router: its memory areas and the
// commands it carries out on them. Thread-safe; no networking.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "PlcSimulator.h"

namespace plcsim {

class DeviceMemory {
 public:
  explicit DeviceMemory(uint32_t areaSize);

  // Each returns 0 or the ADS error (unknown index group, range).
  int32_t Check(uint32_t indexGroup, uint32_t offset, uint32_t length) const;
  int32_t Read(uint32_t indexGroup, uint32_t offset, uint32_t length, uint8_t *out) const;
  int32_t Write(uint32_t indexGroup, uint32_t offset, const uint8_t *data, uint32_t length);
  // Writes the data at offset, then reads readLength from offset, as one step.
  int32_t WriteThenRead(uint32_t indexGroup, uint32_t offset, const uint8_t *data, uint32_t writeLength,
                        uint32_t readLength, uint8_t *out);

 private:
  std::vector<uint8_t> &Area(uint32_t indexGroup);
  const std::vector<uint8_t> &Area(uint32_t indexGroup) const;

  mutable std::mutex mutex_;
  std::vector<uint8_t> areas_[3];
};

// Fills the command-specific fields of request from its ADS payload.
void DecodeRequest(const std::vector<uint8_t> &payload, RecordedRequest &request);

// The ADS payload of the answer to request (whose payload is given), with the
// whole-request and sum-item faults of fault applied.
std::vector<uint8_t> ExecuteRequest(DeviceMemory &memory, const SimulatorConfig &config,
                                    const RecordedRequest &request, const std::vector<uint8_t> &payload,
                                    const Fault &fault);

}  // namespace plcsim
