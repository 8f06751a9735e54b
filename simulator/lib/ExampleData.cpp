/*
 * Writes a block of changing values into the device memory once per period, on a thread of its
 * own. Start launches Run, which calls Apply for each tick and sleeps on wake_ until the next tick
 * or Stop.
 */
#include "ExampleData.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "Wire.h"

namespace plcsim {

namespace {
constexpr uint32_t kData = 0x4020, kInputs = 0xF020;
constexpr char kGreeting[] = "Hello from PLC";

// -1000..1000 and back in steps of 50: 80 ticks per period.
int16_t Triangle(uint32_t tick) {
  // Phase 0 gives -1000, 39 gives 950, 40 gives 1000 and 79 gives -950.
  const int32_t phase = static_cast<int32_t>(tick % 80);
  const int32_t v = phase < 40 ? -1000 + 50 * phase : 1000 - 50 * (phase - 40);
  return static_cast<int16_t>(v);
}
}  // namespace

void ExampleData::Apply(DeviceMemory &memory, uint32_t tick, uint32_t seconds) {
  std::vector<uint8_t> block;
  PutU16(block, static_cast<uint16_t>(tick));
  PutU16(block, static_cast<uint16_t>(Triangle(tick)));
  PutU32(block, seconds);
  block.push_back(static_cast<uint8_t>(1u << (tick % 8)));
  memory.Write(kData, 0, block.data(), static_cast<uint32_t>(block.size()));
  // sizeof counts the terminating zero, so the text is stored with it.
  memory.Write(kData, 16, reinterpret_cast<const uint8_t *>(kGreeting), sizeof kGreeting);
  const uint8_t inputs = (tick % 2) ? 0xAA : 0x55;
  memory.Write(kInputs, 0, &inputs, 1);
}

void ExampleData::Start(uint32_t periodMs) {
  Stop();
  std::lock_guard<std::mutex> lock(mutex_);
  stop_ = false;
  thread_ = std::thread([this, periodMs] { Run(periodMs ? periodMs : 1); });
}

void ExampleData::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  // Notified after stop_ is set, so Run leaves its wait at once and the join need not last a
  // period.
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ExampleData::Run(uint32_t periodMs) {
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  for (uint32_t tick = 0; !stop_; ++tick) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    Apply(memory_, tick, static_cast<uint32_t>(seconds.count()));
    // Deadlines count from the start, so the time spent in Apply does not add up to a drift.
    wake_.wait_until(lock, start + std::chrono::milliseconds(static_cast<uint64_t>(periodMs) * (tick + 1)),
                     [this] { return stop_; });
  }
}

}  // namespace plcsim
