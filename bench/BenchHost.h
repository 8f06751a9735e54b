// The host side of the benchmark: the parameter file, the driver started the
// way a host starts it (module start, command 0, 16, 18), and ports opened on
// a simulator with one unit each.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DriverHarness.h"
#include "HostAbi.h"
#include "ModuleScope.h"

namespace bench {

constexpr int kRegisteredPorts = 256;

struct PortSettings {
  int delay = 20;
  int maxReads = 30;
  int maxWrites = 30;
  // Further port keys, written after the ones above (empty value: the key is
  // written empty, so an earlier case's value does not stay).
  std::vector<std::pair<std::string, std::string>> keys;
};

// One open port with its one unit.
struct OpenPort {
  int number = 0;  // the registered port P000..P255
  int16_t index = -1;
  int16_t unit = -1;
  std::unique_ptr<testsupport::PortMemory> memory;
};

// Bytes the driver counted on the wire (port statistics "Tx bytes" + "Rx bytes").
struct WireBytes {
  uint32_t tx = 0, rx = 0;
};

class BenchHost {
 public:
  BenchHost();
  ~BenchHost();
  BenchHost(const BenchHost &) = delete;
  BenchHost &operator=(const BenchHost &) = delete;

  DriverEntryFn Driver() const;
  // Writes the port's section of the parameter file (router, Delay, MaxReadsPerRequest,
  // MaxWritesPerRequest).
  void ConfigurePort(int number, uint16_t routerPort, const PortSettings &settings);
  // Opens the port (command 1) and starts its unit open (command 3) without
  // waiting for it; false with a reason when the port does not open.
  bool StartPort(int number, OpenPort *port, std::string *error);
  // Waits for the unit open started by StartPort.
  bool WaitUnit(OpenPort *port, std::string *error);
  void ClosePort(OpenPort *port);
  WireBytes Wire(const OpenPort &port) const;

 private:
  testsupport::TempFolder folder_;
  testsupport::IniFile ini_;
  std::unique_ptr<testsupport::ModuleScope> module_;
  std::unique_ptr<testsupport::HostSession> session_;
  testsupport::RegistrationBuilder registration_;
  std::unique_ptr<testsupport::Request> unitOpens_[kRegisteredPorts];
};

std::string PortName(int number);

// Allocations the stand-in host's queue library makes per QueueAppend +
// QueueRemove on a queue that stays non-empty (its bookkeeping of which queue
// holds which DCB): the host's share of the allocations counted per DCB.
double HostQueueAllocationsPerRequest();

}  // namespace bench
