/*
 * Loads the driver library once for the test program and gives each DriverTest its own simulator,
 * port and requests. The global environment writes the parameter file, loads the library and
 * registers one board with one port. A test's OpenPort then rewrites that port's settings to point
 * at the running simulator, opens it and stores the index in port_, which the unit, request and
 * statistics helpers use, so they need an open port. Library, session and parameter file are
 * shared between tests, so settings must be reset on each open.
 */
#include "E2eFixture.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "NVRegionControl.h"
#include "StandInHost.h"

namespace e2e {
namespace {

constexpr const char *kPortName = "P1";
constexpr const char *kTargetNetId = "5.1.2.3.1.1";

struct Environment : ::testing::Environment {
  testsupport::TempFolder folder;
  std::unique_ptr<testsupport::IniFile> ini;
  standin::DriverLibrary library;
  std::unique_ptr<testsupport::HostSession> session;
  testsupport::RegistrationBuilder registration;

  void SetUp() override {
    ini = std::make_unique<testsupport::IniFile>(folder.Path());
    ini->Driver("LocalAmsAddress", "10.1.1.1.1.1:32905")
        .Driver("IgnoreStartupErrors", "1")
        .Driver("WatchTime", "30000")
        .Driver("TraceToLogFile", "1")
        .Driver("TraceFileLimit", "100000000");
    // The file is written before Load, which is given its path.
    ini->Apply();
    std::string error;
    const std::string path = standin::ExecutableFolder() + standin::DefaultDriverFileName();
    // A failure here returns from SetUp with session still null; Google Test then skips the tests
    // but still runs TearDown.
    ASSERT_TRUE(library.Load(path, ini->Path(), &error)) << error;
    session = std::make_unique<testsupport::HostSession>(library.Entry());
    session->Initialise();
    ASSERT_NE(+session->DriverInfo(), nullptr);
    registration.Board("B1").Port(kPortName, "B1", std::string("AMS") + kTargetNetId);
    ASSERT_EQ(+session->Register(registration.Record()), 0);
  }
  void TearDown() override {
    // The timers stop before the library is unloaded, since a later tick would call into unmapped
    // code.
    standin::ShutdownTimers();
    library.Unload();
  }
};

// Google Test takes ownership of the environment and deletes it; this pointer just gives the
// accessors below a way in. They work once SetUp has run, not during static initialisation.
Environment *env = static_cast<Environment *>(::testing::AddGlobalTestEnvironment(new Environment));

}  // namespace

DriverEntryFn DriverEntry() {
  return env->library.Entry();
}
const testsupport::HostSession &Session() {
  return *env->session;
}
std::string ParameterFilePath() {
  return env->ini->Path();
}

void DriverTest::SetUp() {
  testsupport::CompletionTracker::Reset();
  plcsim::SimulatorConfig config;
  // OpenPort asks the started simulator for its port number instead of reading it from this
  // configuration.
  config.TcpPort = 0;
  simulator_ = std::make_unique<plcsim::PlcSimulator>(config);
  std::string error;
  ASSERT_TRUE(sim().Start(&error)) << error;
}

void DriverTest::TearDown() {
  // Closing comes first, while the simulator can still answer; it does nothing if the test already
  // closed the port.
  ClosePort();
  sim().Stop();
}

void DriverTest::OpenPort(const PortOptions &options, const std::string &router, bool keepMemory) {
  env->ini
      ->Port(kPortName, std::string("AMS") + kTargetNetId,
             router.empty() ? "127.0.0.1:" + std::to_string(sim().Port()) : router)
      .Port(kPortName, "MaxReadsPerRequest", std::to_string(options.maxReads))
      .Port(kPortName, "MaxWritesPerRequest", std::to_string(options.maxWrites))
      .Port(kPortName, "Delay", std::to_string(options.delay))
      .Port(kPortName, "TimeOut", std::to_string(options.timeOut))
      .Port(kPortName, "TraceLevel", options.traceLevel);
  // Here -1 means unset, whereas 0 is written as a real value. An unset key is removed, or the
  // value from an earlier test would remain in the shared file.
  const std::pair<const char *, int> optional[] = {{"UseNotifications", options.useNotifications},
                                                   {"NotificationCycle", options.notificationCycle},
                                                   {"NotificationMaxDelay", options.notificationMaxDelay},
                                                   {"MaxNotifications", options.maxNotifications},
                                                   {"NotificationIdle", options.notificationIdle}};
  for (const auto &[key, value] : optional) {
    if (value != -1) {
      env->ini->Port(kPortName, key, std::to_string(value));
    } else {
      env->ini->Remove(std::string("ORVANTE.") + kPortName, key);
    }
  }
  // For this option 0 is the unset mark, so an explicit 0 cannot be passed on.
  if (options.reconnectDelay != 0) {
    env->ini->Port(kPortName, "ReconnectDelay", std::to_string(options.reconnectDelay));
  } else {
    env->ini->Remove(std::string("ORVANTE.") + kPortName, "ReconnectDelay");
  }
  env->ini->Apply();
  // With keepMemory a reopen uses the same port memory as the previous open; the first open
  // allocates it in either case.
  if (!keepMemory || !memory_)
    memory_ = std::make_unique<testsupport::PortMemory>(Session().NewPortMemory(4));
  auto open = Session().OpenPort(kPortName, *memory_);
  // A failed assertion leaves this function but not the calling test, and port_ keeps its previous
  // value.
  ASSERT_EQ(+(*open)->DriverError, 0);
  port_ = (*open)->PortIndex;
}

void DriverTest::ClosePort() {
  if (port_ < 0) return;
  EXPECT_EQ(Session().ClosePort(port_), 0);
  port_ = -1;
}

std::unique_ptr<Request> DriverTest::StartUnit(const std::string &address) {
  return Session().OpenUnit(port_, "Unit" + address, address);
}

int16_t DriverTest::OpenUnit(const std::string &address) {
  auto open = StartUnit(address);
  const bool answered = Done(*open);
  EXPECT_TRUE(answered) << "unit open " << address << " not answered";
  EXPECT_EQ(+(*open)->DriverError, 0);
  // Read before the move below, which leaves open null.
  const int16_t unit = (*open)->UnitIndex;
  // An unanswered open is still on its unit's queue, where the request timer
  // answers it later: the record must outlive that, so the fixture keeps it
  // until the port is closed (which hands it back as cancelled).
  if (!answered) keep_.push_back(std::move(open));
  return unit;
}

// Builds the request without sending it; the caller passes its Dcb to Session().Call.
std::unique_ptr<Request> DriverTest::Queue(const Tag &tag, int16_t unit, int16_t dataLength) {
  auto r = std::make_unique<Request>(tag.cmd, port_, unit);
  (*r)->UnitType = tag.unitType;
  (*r)->UnitAddress = tag.address;
  (*r)->BitWidth = tag.bitWidth;
  (*r)->UnitCount = tag.count;
  (*r)->DataLength = dataLength;
  return r;
}

std::unique_ptr<Request> DriverTest::StartUnitWithUnansweredDeviceInfo(const std::string &address) {
  plcsim::Fault drop;
  drop.Drop = true;
  // Queued before the unit open, so that the first request of that open meets the fault and stays
  // unanswered.
  sim().QueueFault(drop);
  PortOptions options;
  options.timeOut = 600000;
  OpenPort(options);
  const size_t before = sim().RequestCount();
  auto open = StartUnit(address);
  EXPECT_TRUE(sim().WaitForRequests(before + 1, testsupport::kWaitMs));
  return open;
}

// Faults are used up in order: the first request fails, the second is answered after kHoldMs. Call
// it before starting the units concerned.
void DriverTest::FailFirstDeviceHoldSecond() {
  plcsim::Fault fail;
  fail.AdsError = 1793;
  sim().QueueFault(fail);
  plcsim::Fault hold;
  hold.DelayMs = kHoldMs;
  sim().QueueFault(hold);
}

std::unique_ptr<Request> DriverTest::HoldNextCycle(int16_t unit) {
  plcsim::Fault hold;
  hold.DelayMs = kHoldMs;
  return HoldNextCycle(unit, hold);
}

std::unique_ptr<Request> DriverTest::HoldNextCycle(int16_t unit, const plcsim::Fault &fault) {
  sim().QueueFault(fault);
  // Counted before the call, so a request that arrives at once is not missed. On return the
  // simulator has received the read, and later requests queue up behind it.
  const size_t before = sim().RequestCount();
  auto blocker = Queue({kRead, 8, 4000, 8, 1}, unit);
  Session().Call(blocker->Dcb());
  EXPECT_TRUE(sim().WaitForRequests(before + 1, testsupport::kWaitMs));
  return blocker;
}

// More than n completions also pass, so a test for exactly one must compare the count itself.
bool DriverTest::WaitCount(const DCB *dcb, int n, int timeoutMs) {
  return Eventually([&] { return testsupport::CompletionTracker::Count(dcb) >= n; }, timeoutMs);
}

void DriverTest::SleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The mark is an earlier RequestCount. The clamp keeps the range valid: mark 5 with 3 recorded
// requests gives an empty list.
std::vector<plcsim::RecordedRequest> DriverTest::Since(size_t mark) const {
  std::vector<plcsim::RecordedRequest> all = sim().Requests();
  return std::vector<plcsim::RecordedRequest>(
      all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end());
}

std::string DriverTest::TraceText() {
  // A port open that finds no registered port closes the trace file on its way out.
  testsupport::PortMemory spare = Session().NewPortMemory(1);
  auto open = Session().OpenPort("NoSuchPort", spare);
  EXPECT_EQ(+(*open)->DriverError, 17);
  return testsupport::ReadTextFile(testsupport::TraceFileIn(env->folder.Path()));
}

// The index is not checked and must lie within Values. The copy requires StatisticsBlock to fit in
// the 512 bytes.
uint32_t DriverTest::Statistic(int index) {
  std::vector<unsigned char> block(512, 0);
  EXPECT_EQ(Session().Statistics(port_, 0, block.data()), 0);
  StatisticsBlock stats;
  std::memcpy(&stats, block.data(), sizeof stats);
  return stats.Values[index];
}

}  // namespace e2e
