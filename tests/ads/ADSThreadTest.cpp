// The connection thread against the PLC simulator: address resolution, the
// optional bind, connects and reconnects with their counters, the disconnected
// phase that answers queued data requests, and closing the port in every state.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "ADSThread.h"
#include "AdsTestSupport.h"
#include "AmsTcp.h"
#include "CADSApp.h"
#include "CADSSymbol.h"
#include "DriverHarness.h"
#include "FullListener.h"
#include "Statistics.h"

using namespace adstest;

namespace {

// ---- ResolveAddress --------------------------------------------------------

struct ResolveCase {
  const char *text;
  bool ok;
  uint8_t address[4];
  uint16_t port;
  const char *why;  // the reason given when it fails
};

class ResolveAddressTest : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveAddressTest, YieldsAddressAndPortOrSaysWhyNot) {
  const ResolveCase c = GetParam();
  platform::Ipv4Endpoint endpoint{{9, 9, 9, 9}, 9};
  const char *why = nullptr;
  EXPECT_EQ(ResolveAddress(c.text, &endpoint, kDefaultRouterPort, &why), c.ok);
  const char *checked = nullptr;
  EXPECT_EQ(CheckRouterAddress(c.text, &checked), c.ok);
  if (!c.ok) {
    ASSERT_NE(why, nullptr);
    EXPECT_STREQ(why, c.why);
    EXPECT_EQ(endpoint.Address[0], 9) << "the endpoint is untouched";
    EXPECT_EQ(endpoint.Port, 9);
    return;
  }
  EXPECT_EQ(std::vector<uint8_t>(endpoint.Address, endpoint.Address + 4),
            std::vector<uint8_t>(c.address, c.address + 4));
  EXPECT_EQ(endpoint.Port, c.port);
}

constexpr const char *kOk = "";
constexpr const char *kRange = "the TCP port is out of range (1-65535)";
constexpr const char *kNotNumber = "the TCP port is not a number";
constexpr const char *kIpv6 = "IPv6 addresses are not supported";
constexpr const char *kNumeric = "a numeric host must be a dotted IPv4 address of four decimal numbers 0-255";

// A text the platform's readers would take for some other host or port is refused.
INSTANTIATE_TEST_SUITE_P(
    Texts, ResolveAddressTest,
    ::testing::Values(
        ResolveCase{"192.0.2.10", true, {192, 0, 2, 10}, 48898, kOk},
        ResolveCase{"192.0.2.10:851", true, {192, 0, 2, 10}, 851, kOk},
        ResolveCase{"192.0.2.10:65535", true, {192, 0, 2, 10}, 65535, kOk},
        ResolveCase{"192.0.2.10:1", true, {192, 0, 2, 10}, 1, kOk},
        ResolveCase{"010.000.001.005", true, {10, 0, 1, 5}, 48898, kOk},
        ResolveCase{"127.000.000.010:0851", true, {127, 0, 0, 10}, 851, kOk},
        ResolveCase{"10.0.1.5 : 851", true, {10, 0, 1, 5}, 851, kOk},
        ResolveCase{" \t10.0.1.5:851 ", true, {10, 0, 1, 5}, 851, kOk},
        ResolveCase{"localhost:851", true, {127, 0, 0, 1}, 851, kOk},
        ResolveCase{"localhost : 851", true, {127, 0, 0, 1}, 851, kOk},
        ResolveCase{"192.0.2.10:", false, {}, 0, "no TCP port after ':'"},
        ResolveCase{"192.0.2.10: ", false, {}, 0, "no TCP port after ':'"},
        ResolveCase{"192.0.2.10:x", false, {}, 0, kNotNumber},
        ResolveCase{"192.0.2.10:12ab", false, {}, 0, kNotNumber},
        ResolveCase{"192.0.2.10:+80", false, {}, 0, kNotNumber},
        ResolveCase{"192.0.2.10:8 51", false, {}, 0, kNotNumber},
        ResolveCase{"192.0.2.10:0", false, {}, 0, kRange},
        ResolveCase{"192.0.2.10:65536", false, {}, 0, kRange},
        ResolveCase{"192.0.2.10:65537", false, {}, 0, kRange},
        ResolveCase{"192.0.2.10:4294967297", false, {}, 0, kRange},
        ResolveCase{"192.0.2.10:-1", false, {}, 0, kRange},
        ResolveCase{"2001:4860:4860::8888", false, {}, 0, kIpv6}, ResolveCase{"::1", false, {}, 0, kIpv6},
        ResolveCase{"[::1]:851", false, {}, 0, kIpv6}, ResolveCase{"[::1]", false, {}, 0, kIpv6},
        ResolveCase{"10.0.1", false, {}, 0, kNumeric}, ResolveCase{"167772161", false, {}, 0, kNumeric},
        ResolveCase{"0x0a.0.0.1", false, {}, 0, kNumeric}, ResolveCase{"256.0.0.1", false, {}, 0, kNumeric},
        ResolveCase{"1.2.3.4.5", false, {}, 0, kNumeric},
        ResolveCase{":851", false, {}, 0, "no host before ':'"},
        ResolveCase{"plc one:851", false, {}, 0, "the host is neither a dotted IPv4 address nor a host name"},
        ResolveCase{"", false, {}, 0, "the address is empty"},
        ResolveCase{"   ", false, {}, 0, "the address is empty"}));

TEST(ResolveAddressEmptyTest, LeavesTheEndpointUntouched) {
  platform::Ipv4Endpoint endpoint{{9, 9, 9, 9}, 9};
  EXPECT_FALSE(ResolveAddress("", &endpoint, kDefaultRouterPort));
  EXPECT_EQ(endpoint.Address[0], 9);
  EXPECT_EQ(endpoint.Port, 9);
}

// ---- RouterAddresses -------------------------------------------------------

struct ListCase {
  const char *text;
  std::vector<std::string> entries;
};

class RouterAddressesTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(RouterAddressesTest, SplitsAtCommas) {
  EXPECT_EQ(RouterAddresses(GetParam().text), GetParam().entries);
}

INSTANTIATE_TEST_SUITE_P(Texts, RouterAddressesTest,
                         ::testing::Values(ListCase{"192.0.2.10:851", {"192.0.2.10:851"}},
                                           ListCase{" plc ", {" plc "}}, ListCase{"", {""}},
                                           ListCase{"a,b:851", {"a", "b:851"}},
                                           ListCase{" a : 1 ,\tb ", {"a : 1", "b"}},
                                           ListCase{"a,,b,", {"a", "b"}}, ListCase{" , ", {" , "}}));

// ---- The thread ------------------------------------------------------------

std::atomic<int> g_completions{0};
int32_t ORV_CDECL CountCompletion(DCB *) {
  ++g_completions;
  return 0;
}

// A queued read request with its data area.
struct QueuedRequest {
  QueuedRequest() : data(kDcbDataAreaSize, 0) {
    std::memset(&dcb, 0, sizeof dcb);
    dcb.Cmd = 4;
    dcb.Busy = 1;
    dcb.UnitType = 8;
    dcb.UnitAddress = 10;
    dcb.DataArea = data.data();
    dcb.Completion = CountCompletion;
  }
  bool Answered() const { return AtomicLoad(dcb.Busy) == 0; }
  DCB dcb;
  std::vector<uint8_t> data;
};

class ADSThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedWatchTime_ = WatchTime;
    WatchTime = 200;
    g_completions = 0;
    PortContext *p = port_.Port();
    p->BatchItems = new std::vector<CADSSymbol>();
    p->BatchDCBs = new std::vector<DCB *>();
    p->BatchWriteData = new std::vector<uint8_t>();
    p->Answers = new std::vector<DetachedAnswer>();
    p->Answers->reserve(64);
    p->MaxReadsPerRequest = 16;
    p->TimeOut = 5000;
  }
  void TearDown() override {
    if (AtomicLoad(P()->ADSThreadRunning) != 0) ClosePort();
    delete P()->BatchItems;
    delete P()->BatchDCBs;
    delete P()->BatchWriteData;
    delete P()->Answers;
    WatchTime = savedWatchTime_;
  }
  PortContext *P() { return port_.Port(); }
  UnitContext *U() { return port_.Unit(0); }
  uint32_t Stat(int index) { return port_.Stat(index); }

  void StartSimulator() { sim_ = adstest::StartSimulator(); }
  void SetRouter(const std::string &address) {
    std::snprintf(P()->RouterAddress, sizeof P()->RouterAddress, "%s", address.c_str());
  }
  std::string SimulatorAddress() { return "127.0.0.1:" + std::to_string(sim_->Port()); }
  void UseUnit() { AtomicStore(U()->InUse, 1); }
  void Start() {
    traceStart_ = TraceSize();
    ASSERT_TRUE(StartADSThread(P()));
    EXPECT_EQ(AtomicLoad(P()->ADSThreadRunning), 1) << "set before StartADSThread returns";
  }
  bool Connected(uint32_t okAttempts = 1) {
    return WaitUntil(
        [&] { return Stat(kStatOkConnAttempts) >= okAttempts && AtomicLoad(P()->ConnectionDown) == 0; });
  }
  // Closes the port as closing a channel does, and checks that both threads end.
  void ClosePort() {
    {
      platform::LockGuard guard(Lock(P()));
      AtomicStore(P()->ShutdownThreads, 1);
      CloseAndShutdownSocket(P(), &P()->sdPLC);
      CloseAndShutdownSocket(P(), &P()->sdConnect);
      SignalWork(P());
    }
    ASSERT_TRUE(WaitUntil([&] { return AtomicLoad(P()->ADSThreadRunning) == 0; }));
    EXPECT_EQ(AtomicLoad(P()->RcvThreadRunning), 0);
    EXPECT_EQ(AtomicLoad(P()->RcvThreadAlive), 0) << "the receive thread outlived the connection thread";
    EXPECT_EQ(RetiredSocketCount(P()), 0) << "the thread left sockets unclosed";
    EXPECT_EQ(P()->RspEvent, nullptr);
    EXPECT_EQ(AtomicLoad(P()->sdPLC), platform::kNoSocket);
    EXPECT_EQ(AtomicLoad(P()->sdConnect), platform::kNoSocket);
    EXPECT_EQ(Traced("ADSThread: Thread was exited (ShutdownThreads: 1)"), 1);
  }
  int Traced(const std::string &fragment) { return CountTraceLines(fragment, traceStart_); }
  // Queues a data request the way AppendDCB does: append, then wake the thread.
  void QueueRead(QueuedRequest &request) {
    {
      platform::LockGuard guard(Lock(P()));
      QueueAppend(U()->DataQueue, &request.dcb);
      SignalWork(P());
    }
  }
  uint32_t Passes() { return AtomicLoad(P()->WorkPasses); }
  // Connected, with the first pass (device information) and one pass after it
  // done: the thread now waits for work.
  void ConnectAndSettle() {
    UseUnit();
    Start();
    ASSERT_TRUE(Connected());
    ASSERT_TRUE(WaitUntil([&] { return Passes() >= 2; }));
  }

  std::unique_ptr<plcsim::PlcSimulator> sim_;
  TestPort port_;
  int32_t savedWatchTime_ = 0;
  size_t traceStart_ = 0;
};

TEST_F(ADSThreadTest, ClosingWhileWaitingForUnitsNeverConnects) {
  StartSimulator();
  SetRouter(SimulatorAddress());
  Start();
  platform::SleepMs(150);  // lets the thread reach its wait for units
  ClosePort();
  EXPECT_EQ(sim_->ConnectionCount(), 0);
  EXPECT_EQ(Stat(kStatOkConnAttempts) + Stat(kStatFailedConnAttempts), 0u);
}

TEST_F(ADSThreadTest, ConnectsWhenAUnitIsInUseAndClosesWhileConnected) {
  StartSimulator();
  SetRouter(SimulatorAddress());
  Start();
  UseUnit();
  ASSERT_TRUE(Connected());
  ASSERT_TRUE(sim_->WaitForConnections(1, kGenerousMs));
  EXPECT_NE(AtomicLoad(P()->sdPLC), platform::kNoSocket);
  EXPECT_EQ(AtomicLoad(P()->RcvThreadRunning), 1);
  const std::string resolved = "ADSThread: Resolved address '" + SimulatorAddress() + "' to IP address '" +
                               SimulatorAddress() + "', trying to connect";
  EXPECT_EQ(Traced(resolved), 1);
  EXPECT_EQ(Traced("ADSThread: Connected to device using local endpoint 127.0.0.1:"), 1);
  ClosePort();
  EXPECT_EQ(Traced("ADSThread: Exiting thread (ShutdownThreads: 1, sdPLC: 0xffffffff)"), 1);
  EXPECT_EQ(Stat(kStatOkConnAttempts), 1u);
}

// A connection ended by another thread (as a request time-out or a receive
// failure ends it) leaves its socket shut down but open until the receive
// thread has ended; the connection thread then closes it before the
// disconnected phase begins.
TEST_F(ADSThreadTest, EndedConnectionHasItsSocketClosedByTheConnectionThread) {
  StartSimulator();
  SetRouter(SimulatorAddress());
  WatchTime = 600000;  // one long disconnected phase, no reconnect
  UseUnit();
  Start();
  ASSERT_TRUE(Connected());
  ASSERT_TRUE(sim_->WaitForConnections(1, kGenerousMs));
  const size_t before = TraceSize();
  CloseAndShutdownSocket(P(), &P()->sdPLC);
  ASSERT_TRUE(WaitUntil([&] { return AtomicLoad(P()->ConnectionDown) == 1; }));
  EXPECT_EQ(AtomicLoad(P()->RcvThreadRunning), 0);
  EXPECT_EQ(RetiredSocketCount(P()), 0);
  EXPECT_EQ(CountTraceLines("CloseAndShutdownSocket: Socket 0x", before), 1);
  EXPECT_TRUE(WaitUntil([&] { return sim_->OpenConnections() == 0; }));
  ClosePort();
}

TEST_F(ADSThreadTest, FailedConnectHasItsSocketClosed) {
  StartSimulator();
  sim_->RefuseConnections(true);
  SetRouter(SimulatorAddress());
  WatchTime = 600000;
  UseUnit();
  Start();
  ASSERT_TRUE(
      WaitUntil([&] { return Stat(kStatFailedConnAttempts) == 1 && AtomicLoad(P()->ConnectionDown) == 1; }));
  EXPECT_EQ(RetiredSocketCount(P()), 0);
  ClosePort();
}

TEST_F(ADSThreadTest, ReconnectsAfterTheRouterDropsAndCountsFailedAttempts) {
  StartSimulator();
  SetRouter(SimulatorAddress());
  UseUnit();
  Start();
  ASSERT_TRUE(Connected(1));
  // The driver's connect can complete before the simulator has accepted the
  // connection, and a drop before the accept would find nothing to close.
  ASSERT_TRUE(sim_->WaitForConnections(1, kGenerousMs));
  sim_->DropConnections();
  ASSERT_TRUE(Connected(2));
  EXPECT_TRUE(sim_->WaitForConnections(2, kGenerousMs));
  EXPECT_EQ(Stat(kStatFailedConnAttempts), 0u);

  sim_->RefuseConnections(true);
  sim_->DropConnections();
  ASSERT_TRUE(WaitUntil([&] { return Stat(kStatFailedConnAttempts) >= 2; }));
  EXPECT_EQ(AtomicLoad(P()->ConnectionDown), 1);
  EXPECT_GE(Traced("ADSThread: Failed to connect, WSAError: 10061 (sdConnect: 0x"), 2);

  sim_->RefuseConnections(false);
  ASSERT_TRUE(Connected(3));
  ClosePort();
}

TEST_F(ADSThreadTest, UnresolvableRouterIsTracedAndNotCounted) {
  SetRouter("127.0.0.1:x");
  UseUnit();
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Traced("Failed to Resolve address '127.0.0.1:x'") >= 2; }));
  EXPECT_EQ(AtomicLoad(P()->ConnectionDown), 1);
  ClosePort();
  EXPECT_EQ(Stat(kStatFailedConnAttempts), 0u);
}

// The trace says why a router text is refused; no connect is tried.
TEST_F(ADSThreadTest, ARefusedRouterTextIsTracedWithItsReason) {
  SetRouter("2001:4860:4860::8888");
  UseUnit();
  Start();
  ASSERT_TRUE(WaitUntil([&] {
    return Traced("Failed to Resolve address '2001:4860:4860::8888': IPv6 addresses are not supported") >= 1;
  }));
  ClosePort();
  EXPECT_EQ(Stat(kStatFailedConnAttempts) + Stat(kStatOkConnAttempts), 0u);
  EXPECT_EQ(Traced("trying to connect"), 0);
}

// Leading zeros stay decimal (127.000.000.010 is 127.0.0.10, not 127.0.0.8),
// and blanks around the colon are no part of the address or the port.
TEST_F(ADSThreadTest, LeadingZerosAreDecimalAndBlanksAroundTheColonAreIgnored) {
  plcsim::SimulatorConfig config;
  config.BindAddress = "127.0.0.10";
  sim_ = adstest::StartSimulator(config);
  SetRouter("127.000.000.010 : " + std::to_string(sim_->Port()));
  UseUnit();
  Start();
  ASSERT_TRUE(Connected());
  EXPECT_EQ(Traced("to IP address '127.0.0.10:" + std::to_string(sim_->Port()) + "', trying to connect"), 1);
  ClosePort();
}

TEST_F(ADSThreadTest, DisconnectedPhaseAnswersQueuedDataRequestsWithConnectionFailed) {
  StartSimulator();
  sim_->RefuseConnections(true);
  SetRouter(SimulatorAddress());
  WatchTime = 600000;  // one long disconnected phase
  UseUnit();
  QueuedRequest control, first, second;
  QueueAppend(U()->ControlQueue, &control.dcb);
  QueueAppend(U()->DataQueue, &first.dcb);
  Start();
  ASSERT_TRUE(WaitUntil([&] { return first.Answered(); }));
  EXPECT_EQ(static_cast<int>(first.dcb.DriverError), 23);
  EXPECT_EQ(static_cast<int>(first.dcb.HostStatus), 8200);
  EXPECT_EQ(AtomicLoad(P()->ConnectionDown), 1);

  QueueAppend(U()->DataQueue, &second.dcb);
  ASSERT_TRUE(WaitUntil([&] { return second.Answered(); }));
  EXPECT_EQ(static_cast<int>(second.dcb.DriverError), 23);
  EXPECT_EQ(g_completions, 2);
  EXPECT_FALSE(control.Answered()) << "the control queue belongs to the request timer";
  EXPECT_EQ(
      Traced("DriverError: 23 (Reason: ConnectionFailed), UnitType: 0x00000008, UnitAddress: 0x0000000a"), 2);
  EXPECT_EQ(Stat(kStatFailedConnAttempts), 1u);
  ClosePort();
  QueueRemove(U()->ControlQueue, &control.dcb);
}

TEST_F(ADSThreadTest, WatchTimeZeroRetriesAtOnceWithoutAnsweringRequests) {
  StartSimulator();
  sim_->RefuseConnections(true);
  SetRouter(SimulatorAddress());
  WatchTime = 0;
  UseUnit();
  QueuedRequest request;
  QueueAppend(U()->DataQueue, &request.dcb);
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Stat(kStatFailedConnAttempts) >= 5; }));
  EXPECT_FALSE(request.Answered());
  ClosePort();
  QueueRemove(U()->DataQueue, &request.dcb);
}

// ---- Several router addresses ----------------------------------------------

TEST_F(ADSThreadTest, AnAttemptOverTwoRefusingAddressesCountsOnce) {
  StartSimulator();
  auto second = adstest::StartSimulator();
  sim_->RefuseConnections(true);
  second->RefuseConnections(true);
  const std::string list = SimulatorAddress() + ",127.0.0.1:" + std::to_string(second->Port());
  SetRouter(list);
  WatchTime = 600000;  // one attempt, then one long disconnected phase
  UseUnit();
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Traced("ADSThread: None of the 2 router addresses") == 1; }));
  EXPECT_EQ(Stat(kStatFailedConnAttempts), 1u);
  EXPECT_EQ(Traced("ADSThread: Failed to connect, WSAError: 10061 (sdConnect: 0x"), 2);
  EXPECT_EQ(Traced("ADSThread: None of the 2 router addresses '" + list + "' connected"), 1);
  EXPECT_EQ(RetiredSocketCount(P()), 0) << "each refused socket is closed before the next connect";
  ClosePort();
  EXPECT_EQ(Stat(kStatFailedConnAttempts), 1u);
}

TEST_F(ADSThreadTest, AnUnresolvableEntryIsTracedAndTheNextOneUsed) {
  StartSimulator();
  SetRouter("192.0.2.10: , " + SimulatorAddress());
  UseUnit();
  Start();
  ASSERT_TRUE(Connected());
  // Traced once the connection is set up, just before the work loop starts.
  ASSERT_TRUE(WaitUntil(
      [&] { return Traced("ADSThread: Using router address '" + SimulatorAddress() + "' (2 of 2)") == 1; }));
  EXPECT_EQ(Traced("Failed to Resolve address '192.0.2.10:'"), 1);
  EXPECT_EQ(Stat(kStatFailedConnAttempts), 0u);
  ClosePort();
}

// ---- ReconnectDelay ----------------------------------------------------------

// The pause doubles from ReconnectDelay but never exceeds WatchTime: without
// the bound, ten attempts would need 51 s.
TEST_F(ADSThreadTest, ReconnectDelayDoublesUpToWatchTime) {
  StartSimulator();
  sim_->RefuseConnections(true);
  SetRouter(SimulatorAddress());
  WatchTime = 300;
  P()->ReconnectDelay = 100;
  UseUnit();
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Stat(kStatFailedConnAttempts) >= 10; }));
  ClosePort();
  const std::string trace = adstest::TraceText().substr(traceStart_);
  const std::vector<int64_t> failures =
      testsupport::TraceLineTimes(trace, "ADSThread: Failed to connect, WSAError: 10061");
  ASSERT_GE(failures.size(), 8u);
  // The port never connected, so the pause after its first failed attempt is
  // ReconnectDelay itself.
  const int64_t pauses[] = {100, 200, 300, 300, 300};
  for (size_t k = 1; k <= 5; ++k) EXPECT_GE(failures[k] - failures[k - 1], pauses[k - 1] - 2) << k;
}

struct BindCase {
  const char *address;
  const char *trace;
};

class BindTest : public ADSThreadTest, public ::testing::WithParamInterface<BindCase> {};

TEST_P(BindTest, TracesTheBindAndConnectsAnyway) {
  StartSimulator();
  SetRouter(SimulatorAddress());
  std::snprintf(P()->LocalNetworkAddress, sizeof P()->LocalNetworkAddress, "%s", GetParam().address);
  UseUnit();
  Start();
  ASSERT_TRUE(Connected());
  EXPECT_EQ(Traced(GetParam().trace), 1);
  ClosePort();
}

INSTANTIATE_TEST_SUITE_P(
    LocalNetworkAddress, BindTest,
    ::testing::Values(BindCase{"127.0.0.1", "ADSThread: Bind to LocalNetworkAddress '127.0.0.1' succeeded"},
                      BindCase{"192.0.2.1", "ADSThread: Bind to LocalNetworkAddress '192.0.2.1' failed"},
                      BindCase{"plc.local", "ADSThread: Failed to resolve LocalNetworkAddress 'plc.local'"}));

TEST_F(ADSThreadTest, ClosingDuringABlockingConnectEndsTheThread) {
  FullListener listener;
  ASSERT_NE(listener.Port(), 0);
  SetRouter("127.0.0.1:" + std::to_string(listener.Port()));
  UseUnit();
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Traced("trying to connect") == 1; }));
  platform::SleepMs(300);  // lets the connect start; it must still be waiting
  ASSERT_EQ(Stat(kStatOkConnAttempts) + Stat(kStatFailedConnAttempts), 0u) << "the connect did not block";
  ClosePort();
  EXPECT_EQ(Stat(kStatOkConnAttempts), 0u);
}

// ---- Bounded connects ------------------------------------------------------
// A FullListener answers no connect at all, as a pulled cable or a dead switch:
// without a bound the connect waits the platform's time (minutes).

// A list's connects are bounded (5000 ms without ConnectTimeout): the second
// address is reached.
TEST_F(ADSThreadTest, AListFailsOverFromABlackHoledFirstAddress) {
  FullListener deadRouter;
  ASSERT_NE(deadRouter.Port(), 0);
  StartSimulator();
  const std::string dead = "127.0.0.1:" + std::to_string(deadRouter.Port());
  SetRouter(dead + "," + SimulatorAddress());
  UseUnit();
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Stat(kStatOkConnAttempts) >= 1; }));
  EXPECT_EQ(Traced("ADSThread: Failed to connect 'WSAETIMEDOUT' (sdConnect: 0x"), 1);
  ASSERT_TRUE(WaitUntil(
      [&] { return Traced("ADSThread: Using router address '" + SimulatorAddress() + "' (2 of 2)") == 1; }));
  EXPECT_EQ(Stat(kStatFailedConnAttempts), 0u) << "one attempt, which connected";
  ClosePort();
}

// ConnectTimeout bounds the connect of a single address too, and every
// attempt is counted and traced as timed out.
TEST_F(ADSThreadTest, ConnectTimeoutEndsAConnectThatIsNeverAnswered) {
  FullListener deadRouter;
  ASSERT_NE(deadRouter.Port(), 0);
  SetRouter("127.0.0.1:" + std::to_string(deadRouter.Port()));
  P()->ConnectTimeout = 200;
  UseUnit();
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Stat(kStatFailedConnAttempts) >= 2; }));
  EXPECT_GE(Traced("ADSThread: Failed to connect 'WSAETIMEDOUT' (sdConnect: 0x"), 2);
  ClosePort();
}

// While a connect is pending (here the platform's long wait: one address, no
// ConnectTimeout), queued reads are answered with "ConnectionFailed" as in the
// disconnected phase, not held until the connect ends.
TEST_F(ADSThreadTest, QueuedRequestsAreAnsweredWhileAConnectIsPending) {
  FullListener deadRouter;
  ASSERT_NE(deadRouter.Port(), 0);
  SetRouter("127.0.0.1:" + std::to_string(deadRouter.Port()));
  UseUnit();
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Traced("trying to connect") == 1; }));
  QueuedRequest first, second;
  QueueRead(first);
  ASSERT_TRUE(WaitUntil([&] { return first.Answered(); }));
  EXPECT_EQ(static_cast<int>(first.dcb.DriverError), 23);
  QueueRead(second);
  ASSERT_TRUE(WaitUntil([&] { return second.Answered(); }));
  EXPECT_EQ(static_cast<int>(second.dcb.DriverError), 23);
  EXPECT_EQ(Traced("DriverError: 23 (Reason: ConnectionFailed)"), 2);
  EXPECT_EQ(Stat(kStatOkConnAttempts) + Stat(kStatFailedConnAttempts), 0u) << "the connect is still pending";
  ClosePort();
}

// ---- Waiting for work -----------------------------------------------------

// Delay is ten minutes from the moment the thread waits: a request queued on
// the idle port is still served, so the thread did not sleep Delay after its
// idle pass.
TEST_F(ADSThreadTest, RequestOnAnIdlePortIsServedWithoutWaitingForDelay) {
  StartSimulator();
  SetRouter(SimulatorAddress());
  ConnectAndSettle();
  RelaxedStore(P()->Delay, 600000);
  const size_t before = sim_->RequestCount();
  QueuedRequest read;
  QueueRead(read);
  ASSERT_TRUE(WaitUntil([&] { return read.Answered(); }));
  EXPECT_EQ(static_cast<int>(read.dcb.DriverError), 0);
  EXPECT_EQ(sim_->RequestCount(), before + 1);
  ClosePort();
}

// After a pass that carried out an exchange the thread pauses Delay, however
// much is queued and signalled meanwhile: one request per pass here
// (MaxReadsPerRequest 1), and no second pass during the (long) Delay.
TEST_F(ADSThreadTest, BusyUnitIsServedAtMostOncePerDelay) {
  StartSimulator();
  SetRouter(SimulatorAddress());
  P()->MaxReadsPerRequest = 1;
  ConnectAndSettle();
  RelaxedStore(P()->Delay, 600000);
  QueuedRequest first, second, third;
  QueueRead(first);
  ASSERT_TRUE(WaitUntil([&] { return first.Answered(); }));
  const uint32_t passes = Passes();
  QueueRead(second);
  QueueRead(third);
  platform::SleepMs(500);
  EXPECT_EQ(Passes(), passes) << "a pass ran during Delay";
  EXPECT_FALSE(second.Answered());
  EXPECT_FALSE(third.Answered());
  ClosePort();
  QueueRemove(U()->DataQueue, &second.dcb);
  QueueRemove(U()->DataQueue, &third.dcb);
}

// An idle port at Delay 0 looks at its units about once per periodic check,
// not back to back.
TEST_F(ADSThreadTest, IdlePortAtDelayZeroDoesNotSpin) {
  StartSimulator();
  SetRouter(SimulatorAddress());
  RelaxedStore(P()->Delay, 0);
  ConnectAndSettle();
  const uint32_t before = Passes();
  platform::SleepMs(1000);
  EXPECT_LE(Passes() - before, 3u) << "passes over one idle second";
  ClosePort();
}

}  // namespace
