// Demo values that move, so a user of the demo sees live data (layout in
// simulator/README.md).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "Device.h"

namespace plcsim {

class ExampleData {
 public:
  explicit ExampleData(DeviceMemory &memory) : memory_(memory) {}
  ~ExampleData() { Stop(); }
  void Start(uint32_t periodMs);  // restarts with the new period when running
  void Stop();

  // The values of tick number tick (from 0), seconds since the start.
  static void Apply(DeviceMemory &memory, uint32_t tick, uint32_t seconds);

 private:
  void Run(uint32_t periodMs);

  DeviceMemory &memory_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
  bool stop_ = false;
};

}  // namespace plcsim
