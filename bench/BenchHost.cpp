#include "BenchHost.h"

#include <cstdio>
#include <cstring>

#include "AllocationCount.h"
#include "Driver.h"
#include "StandInHost.h"

namespace bench {

namespace {

constexpr const char *kTargetNetId = "5.1.2.3.1.1";
constexpr int kUnitWaitMs = 20000;

}  // namespace

// Pads to three digits, so 7 gives P007. Registration, parameter file section and port open all
// take the name from here and so agree.
std::string PortName(int number) {
  char name[8];
  std::snprintf(name, sizeof name, "P%03d", number);
  return name;
}

double HostQueueAllocationsPerRequest() {
  constexpr int kRounds = 1000;
  unsigned char head[10] = {};
  DCB keeper{}, request{};
  // The keeper is queued before the first reading, so the rounds never empty the queue and its own
  // append is not counted.
  QueueAppend(head, &keeper);
  const uint64_t before = AllocationCount();
  for (int i = 0; i < kRounds; ++i) {
    QueueAppend(head, &request);
    QueueRemove(head, &request);
  }
  const uint64_t after = AllocationCount();
  // Taken out after the second reading, so it is not counted, and before the keeper on the stack
  // goes away.
  QueueRemove(head, &keeper);
  return static_cast<double>(after - before) / kRounds;
}

BenchHost::BenchHost() : ini_(folder_.Path()) {
  // Tracing off: the benchmark measures the request path, not the trace file.
  ini_.Driver("LocalAmsAddress", "10.1.1.1.1.1:32905")
      .Driver("IgnoreStartupErrors", "1")
      .Driver("WatchTime", "2000")
      .Driver("TraceLevel", "0")
      .Driver("TraceToLogFile", "0");
  // Applied before the module and session exist, so that the settings are in place when the driver
  // starts.
  ini_.Apply();
  module_ = std::make_unique<testsupport::ModuleScope>();
  // The leading :: picks the driver's global entry function; plain Driver would name the member
  // function here.
  session_ = std::make_unique<testsupport::HostSession>(&::Driver);
  session_->Initialise();
  session_->DriverInfo();
  registration_.Board("B1");
  for (int i = 0; i < kRegisteredPorts; ++i) {
    registration_.Port(PortName(i), "B1", std::string("AMS") + kTargetNetId);
  }
  session_->Register(registration_.Record());
}

BenchHost::~BenchHost() {
  // Timer handlers are driver functions, so the timers stop before the module goes down. The
  // module is reset by hand because member order would destroy session_ first.
  standin::ShutdownTimers();
  module_.reset();
}

DriverEntryFn BenchHost::Driver() const {
  return &::Driver;
}

void BenchHost::ConfigurePort(int number, uint16_t routerPort, const PortSettings &settings) {
  const std::string port = PortName(number);
  ini_.Port(port, std::string("AMS") + kTargetNetId, "127.0.0.1:" + std::to_string(routerPort))
      .Port(port, "Delay", std::to_string(settings.delay))
      .Port(port, "MaxReadsPerRequest", std::to_string(settings.maxReads))
      .Port(port, "MaxWritesPerRequest", std::to_string(settings.maxWrites))
      .Port(port, "TimeOut", "10000")
      .Port(port, "TraceLevel", "0")
      .Port(port, "TraceToLogFile", "0");
  for (const auto &key : settings.keys) ini_.Port(port, key.first, key.second);
  ini_.Apply();
}

bool BenchHost::StartPort(int number, OpenPort *port, std::string *error) {
  port->number = number;
  // The memory belongs to the caller's OpenPort, which must keep it as long as the port is open.
  port->memory = std::make_unique<testsupport::PortMemory>(session_->NewPortMemory(1));
  auto open = session_->OpenPort(PortName(number), *port->memory);
  if ((*open)->DriverError != 0) {
    *error = PortName(number) + " did not open: driver error " + std::to_string((*open)->DriverError);
    return false;
  }
  port->index = (*open)->PortIndex;
  // The request is still pending on return, so it is kept here; the unit index is known only after
  // WaitUnit.
  unitOpens_[number] = session_->OpenUnit(port->index, "Plc" + std::to_string(number), "851");
  return true;
}

// Needs a successful StartPort first, since it dereferences the parked request. On failure the
// request stays parked until ClosePort has closed the port.
bool BenchHost::WaitUnit(OpenPort *port, std::string *error) {
  testsupport::Request &open = *unitOpens_[port->number];
  if (!testsupport::CompletionTracker::WaitFor(open.Dcb(), kUnitWaitMs) || open.DriverError() != 0) {
    *error = "the unit of " + PortName(port->number) + " did not open: driver error " +
             std::to_string(open.DriverError());
    return false;
  }
  port->unit = open.UnitIndex();
  unitOpens_[port->number].reset();
  return true;
}

void BenchHost::ClosePort(OpenPort *port) {
  // An index of -1 marks a port that never opened or is already closed, so a repeated call does
  // nothing.
  if (port->index < 0) return;
  session_->ClosePort(port->index);
  port->index = -1;
  unitOpens_[port->number].reset();
}

WireBytes BenchHost::Wire(const OpenPort &port) const {
  // Larger than the record, which takes 176 bytes with 4-byte pointers and 256 with 8-byte ones.
  unsigned char block[512] = {};
  session_->Statistics(port.index, 0, block);
  StatisticsBlock stats;
  std::memcpy(&stats, block, sizeof stats);
  return {stats.Values[4], stats.Values[5]};
}

}  // namespace bench
