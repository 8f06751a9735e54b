/*
 * Sets up what the transport tests run on: one process-wide driver start with its own data folder,
 * one port record per test, and a simulator for that port to talk to. The environment registers
 * itself during static initialisation, so the driver is up before the first test and shut down
 * after the last. A test then starts a simulator, connects a TestPort to its port number and reads
 * results from the port's fields or the trace log, which the whole process shares.
 */
#include "AdsTestSupport.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "ADSRcvThread.h"
#include "AmsTcp.h"
#include "CADSApp.h"
#include "HostServices.h"
#include "NVRegionControl.h"
#include "StandInHost.h"
#include "Trace.h"

namespace adstest {

const uint8_t kTargetNetId[6] = {5, 6, 7, 8, 1, 1};
const uint8_t kLocalNetId[6] = {192, 168, 0, 10, 1, 1};

namespace {

std::string DataFolder() {
  // The static local is filled once, so each later call gets the same random name and SetUp,
  // TraceText and TearDown agree on the folder.
  static const std::string folder = [] {
    // Test programs may run side by side (one process per test case).
    std::random_device random;
    char name[64];
    std::snprintf(name, sizeof name, "ads_tests_data_%08x%08x", random(), random());
    return std::string(name);
  }();
  return folder;
}

// Driver-wide start: parameter file with every trace level on, the module's
// start (trace folder, sockets), and the stand-in host's callback.
class DriverEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    platform::CreateFolder(DataFolder().c_str());
    const std::string ini = DataFolder() + "/Nerovis.INI";
    std::ofstream out(ini);
    out << "[NVEDIT]\nDATA=" << DataFolder() << "\n[ORVANTE]\nTraceLevel=-1\nTraceToLogFile=1\n"
        << "TraceFileLimit=100000000\nTraceByteLimit=64\n";
    // Closing flushes the settings to disk before the driver is pointed at the file; the stream
    // would otherwise stay open until SetUp returns.
    out.close();
    NVR_SetParameterFile(ini.c_str());
    app_.InitInstance();
    HostCallback = standin::HostCallbackEntry;
  }
  void TearDown() override {
    app_.ExitInstance();
    standin::ShutdownTimers();
    std::error_code ignored;
    std::filesystem::remove_all(DataFolder(), ignored);
  }

 private:
  CADSApp app_;
};

// GoogleTest takes ownership of the environment and deletes it, so nothing here does.
const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new DriverEnvironment);

}  // namespace

std::string TraceText() {
  CloseTraceFile();
  std::ifstream in(DataFolder() + "/ORVANTE/ORVANTE.log", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t TraceSize() {
  return TraceText().size();
}

// Counts matches, moving on one byte after each, so "aa" is found twice in "aaa". A `from` beyond
// the end of the text gives 0.
int CountTraceLines(const std::string &fragment, size_t from) {
  const std::string text = TraceText();
  int count = 0;
  for (size_t at = text.find(fragment, from); at != std::string::npos; at = text.find(fragment, at + 1))
    ++count;
  return count;
}

TestPort::TestPort(int16_t unitSlots)
    : memory_(kPortContextAllocSize, 0), units_(static_cast<size_t>(unitSlots)) {
  std::memset(units_.data(), 0, units_.size() * sizeof(UnitContext));
  port_ = PortContextFromHostMemory(memory_.data());
  // The record lies in raw bytes, so its lock and events are constructed by hand here and
  // destroyed by hand in the destructor.
  port_->PortLock.construct();
  port_->WorkEvent.construct();
  port_->RcvEvent.construct();
  std::snprintf(port_->PortName, sizeof port_->PortName, "ADSTEST");
  port_->sdPLC = platform::kNoSocket;
  port_->sdConnect = platform::kNoSocket;
  port_->RequestTimerHandle = -1;
  port_->TimeOut = 3000;
  port_->Delay = 10;
  port_->TraceLevel = 0x7FFFFFFF;
  port_->TraceToLogFile = 1;
  std::memcpy(port_->TargetNetId, kTargetNetId, 6);
  std::memcpy(port_->LocalNetId, kLocalNetId, 6);
  port_->LocalAmsPort = kLocalAmsPort;
  port_->UnitSlots = unitSlots;
  // The record keeps a raw pointer into units_, so that vector must not be resized while the port
  // lives.
  port_->Units = units_.data();
  for (UnitContext &unit : units_) {
    std::memcpy(unit.TargetNetId, kTargetNetId, 6);
    unit.TargetAmsPort = kTargetAmsPort;
  }
}

TestPort::~TestPort() {
  if (AtomicLoad(port_->RcvThreadRunning) != 0) Disconnect();
  CloseAndShutdownSocket(port_, &port_->sdPLC);
  CloseAndShutdownSocket(port_, &port_->sdConnect);
  // The port's threads have ended: what they left retired can be closed.
  CloseRetiredSockets(port_);
  // Still null if ConnectTo never ran and the test set no event, which delete accepts.
  delete port_->RspEvent;
  port_->PortLock.destroy();
  port_->WorkEvent.destroy();
  port_->RcvEvent.destroy();
}

void TestPort::ConnectTo(uint16_t tcpPort) {
  platform::SocketHandle s = platform::SocketCreateTcp();
  ASSERT_NE(s, platform::kNoSocket);
  ASSERT_TRUE(platform::SocketConnect(s, platform::Ipv4Endpoint{{127, 0, 0, 1}, tcpPort}))
      << platform::SocketLastError();
  if (port_->RspEvent == nullptr) port_->RspEvent = new platform::ManualEvent();
  AtomicStore(port_->sdPLC, s);
  // Disconnect leaves this flag at 1, so it is cleared before a new thread starts.
  AtomicStore(port_->StopRcvThread, 0);
  // Set before the thread starts; otherwise ReceiveThreadEnded could see 0 and report an end
  // before the thread had begun.
  AtomicStore(port_->RcvThreadRunning, 1);
  ASSERT_TRUE(
      platform::StartThread([](void *p) { ReceiveConnection(static_cast<PortContext *>(p)); }, port_));
}

void TestPort::Disconnect() {
  AtomicStore(port_->StopRcvThread, 1);
  CloseAndShutdownSocket(port_, &port_->sdPLC);
  const bool ended = ReceiveThreadEnded();
  EXPECT_TRUE(ended);
  // After a timed-out wait the thread may still be using a retired socket, so these stay open.
  if (ended) CloseRetiredSockets(port_);
}

std::unique_ptr<plcsim::PlcSimulator> StartSimulator(plcsim::SimulatorConfig config) {
  // Port 0 lets the system pick a free port, so test processes running side by side do not
  // collide.
  config.TcpPort = 0;
  // Loopback only: 127.0.0.1 unless the caller names another loopback address.
  if (config.BindAddress.rfind("127.", 0) != 0) config.BindAddress = "127.0.0.1";
  auto sim = std::make_unique<plcsim::PlcSimulator>(config);
  std::string error;
  EXPECT_TRUE(sim->Start(&error)) << error;
  return sim;
}

}  // namespace adstest
