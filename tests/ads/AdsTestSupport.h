// Fixtures for the transport tests: a port record in zero-filled host memory,
// connected to the PLC simulator on 127.0.0.1 with a running receive thread,
// and access to the real trace file.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "HostAbi.h"
#include "Platform.h"
#include "PlcSimulator.h"
#include "PortContext.h"

namespace adstest {

constexpr uint32_t kGenerousMs = 20000;

// Polls `condition` every 5 ms until it holds or 20 s have passed.
template <typename Condition>
bool WaitUntil(Condition condition) {
  const uint64_t start = platform::MonotonicMs();
  while (!condition()) {
    if (platform::MonotonicMs() - start > kGenerousMs) return false;
    platform::SleepMs(5);
  }
  return true;
}

// The whole trace file written so far (the driver's buffered file is closed first).
std::string TraceText();
// Lines of the trace file that contain `fragment`, counted from byte `from` on.
int CountTraceLines(const std::string &fragment, size_t from = 0);
size_t TraceSize();

// One port record and its unit array in zero-filled memory, as the host hands it
// over, with the fields an open port has.
class TestPort {
 public:
  explicit TestPort(int16_t unitSlots = 2);
  ~TestPort();
  TestPort(const TestPort &) = delete;
  TestPort &operator=(const TestPort &) = delete;

  PortContext *Port() { return port_; }
  UnitContext *Unit(int index = 0) { return UnitAt(port_, index); }
  uint32_t Stat(int index) const { return AtomicLoad(port_->Statistics.Values[index]); }

  // Connects sdPLC to the router on 127.0.0.1:tcpPort and starts the receive
  // thread, as the connection thread does.
  void ConnectTo(uint16_t tcpPort);
  // Ends the receive thread the way the connection thread ends a connection.
  void Disconnect();
  bool ReceiveThreadEnded() {
    return WaitUntil([&] { return AtomicLoad(port_->RcvThreadRunning) == 0; });
  }

 private:
  std::vector<unsigned char> memory_;
  std::vector<UnitContext> units_;
  PortContext *port_;
};

// A simulator on an ephemeral loopback port.
std::unique_ptr<plcsim::PlcSimulator> StartSimulator(plcsim::SimulatorConfig config = {});

// Addresses the fixtures use.
extern const uint8_t kTargetNetId[6];
extern const uint8_t kLocalNetId[6];
constexpr uint16_t kTargetAmsPort = 851;
constexpr uint16_t kLocalAmsPort = 32905;

}  // namespace adstest
