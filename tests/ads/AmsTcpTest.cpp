// The synchronous request and the receive thread against the PLC simulator on
// loopback: frames on the wire, the frame limit, invoke ids, answers that match
// and answers that do not, time-outs and lost connections.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "ADSRcvThread.h"
#include "AdsCommands.h"
#include "AdsTestSupport.h"
#include "AmsTcp.h"
#include "Statistics.h"

using namespace adstest;

namespace {

constexpr uint32_t kArea = 0x4020;
constexpr int kErrNotSocket = 10038;  // a call on a number that is no open socket

class AmsTcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = StartSimulator();
    port_.ConnectTo(sim_->Port());
  }
  PortContext *P() { return port_.Port(); }
  UnitContext *U() { return port_.Unit(0); }
  int32_t Read(uint32_t length, uint8_t *destination) {
    return AdsSyncReadRequest(P(), U(), kArea, 0, length, destination);
  }
  int32_t Write(uint32_t length) {
    std::vector<uint8_t> data(length, 0x5A);
    return AdsSyncWriteRequest(P(), U(), kArea, 0, length, data.data());
  }

  std::unique_ptr<plcsim::PlcSimulator> sim_;
  TestPort port_;
};

TEST_F(AmsTcpTest, InvokeIdsRunFromOneAndWrapAfter32767) {
  ASSERT_EQ(Write(2), 0);
  ASSERT_EQ(Write(2), 0);
  P()->InvokeId = 32766;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Write(2), 0);
  const auto requests = sim_->Requests();
  ASSERT_EQ(requests.size(), 5u);
  const uint32_t expected[] = {1, 2, 32767, 0, 1};
  for (size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[i].InvokeId, expected[i]) << i;
  EXPECT_EQ(port_.Stat(kStatTxPackets), 5u);
}

TEST_F(AmsTcpTest, FrameOfExactly10240BytesIsSentOneMoreIsRefused) {
  const uint32_t largest = kTxFrameSize - kFrameHeaderSize - 12;
  ASSERT_EQ(Write(largest), 0);
  ASSERT_EQ(sim_->RequestCount(), 1u);
  EXPECT_EQ(sim_->Requests()[0].RawFrame.size(), static_cast<size_t>(kTxFrameSize));

  EXPECT_EQ(Write(largest + 1), kAdsErrParamSize);
  // A header alone that does not fit is refused the same way.
  std::vector<uint8_t> header(kTxFrameSize - kFrameHeaderSize + 1, 0);
  EXPECT_EQ(AdsSyncReqTcp(P(), U(), kAdsCmdWrite, header.data(), static_cast<uint32_t>(header.size()),
                          nullptr, 0, nullptr, 0, nullptr),
            kAdsErrParamSize);
  EXPECT_EQ(sim_->RequestCount(), 1u);

  ASSERT_EQ(Write(4), 0);
  ASSERT_EQ(sim_->RequestCount(), 2u);
  EXPECT_EQ(sim_->Requests()[1].InvokeId, 4u);  // 2 and 3 were consumed by the refused requests
  EXPECT_EQ(port_.Stat(kStatTxPackets), 2u);
}

TEST_F(AmsTcpTest, ResponseInManySegmentsIsAssembled) {
  std::vector<uint8_t> values(64);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint8_t>(i * 3 + 1);
  sim_->WriteMemory(kArea, 0, values);
  plcsim::Fault fault;
  fault.SegmentSize = 5;
  fault.SegmentPauseMs = 2;
  sim_->QueueFault(fault);
  const size_t traceStart = TraceSize();

  std::vector<uint8_t> got(64, 0);
  ASSERT_EQ(Read(64, got.data()), 0);
  EXPECT_EQ(got, values);
  EXPECT_EQ(port_.Stat(kStatRxBytes), kFrameHeaderSize + 8 + 64);
  EXPECT_EQ(port_.Stat(kStatRxPackets), 1u);
  EXPECT_GE(CountTraceLines("AdsTcpRcv: Number of bytes for complete response:", traceStart), 3);
  EXPECT_EQ(CountTraceLines("ADSRcvThread: recv ADS Data (72 bytes): ", traceStart), 1);
}

TEST_F(AmsTcpTest, DataTricklingInKeepsTheRequestAlivePastTimeOut) {
  // 40 pieces 100 ms apart: four seconds in all, never more than 100 ms of silence.
  P()->TimeOut = 2000;
  const uint32_t length = 40 * 8 - kFrameHeaderSize - 8;
  plcsim::Fault fault;
  fault.SegmentSize = 8;
  fault.SegmentPauseMs = 100;
  sim_->QueueFault(fault);
  std::vector<uint8_t> got(length);
  const uint64_t start = platform::MonotonicMs();
  EXPECT_EQ(Read(length, got.data()), 0);
  EXPECT_GE(platform::MonotonicMs() - start, uint64_t{P()->TimeOut});
  EXPECT_EQ(port_.Stat(kStatRequestTimeouts), 0u);
}

// The answer's own header bytes keep the request alive while they arrive: in
// 5-byte pieces 250 ms apart its 38 header bytes take 1750 ms, longer than
// TimeOut, though no silence comes near it. Every byte the device sent is
// received and counted.
TEST_F(AmsTcpTest, HeaderTricklingInKeepsTheRequestAlivePastTimeOut) {
  P()->TimeOut = 1200;
  std::vector<uint8_t> values(64);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint8_t>(200 - i);
  sim_->WriteMemory(kArea, 0, values);
  plcsim::Fault fault;
  fault.SegmentSize = 5;
  fault.SegmentPauseMs = 250;
  sim_->QueueFault(fault);
  std::vector<uint8_t> got(64, 0);
  ASSERT_EQ(Read(64, got.data()), 0);
  EXPECT_EQ(got, values);
  EXPECT_EQ(port_.Stat(kStatRequestTimeouts), 0u);
  EXPECT_EQ(port_.Stat(kStatRxBytes), kFrameHeaderSize + 8 + 64);
  EXPECT_EQ(port_.Stat(kStatRxPackets), 1u);
}

TEST_F(AmsTcpTest, SilenceForTimeOutEndsTheRequestAndTheConnection) {
  P()->TimeOut = 200;
  plcsim::Fault fault;
  fault.Drop = true;
  sim_->QueueFault(fault);
  const size_t traceStart = TraceSize();
  uint8_t got[8];
  EXPECT_EQ(Read(8, got), kAdsErrTimeout);
  EXPECT_EQ(port_.Stat(kStatRequestTimeouts), 1u);
  EXPECT_EQ(P()->Statistics.TimeoutCount, 1u);
  EXPECT_EQ(AtomicLoad(P()->sdPLC), platform::kNoSocket);
  EXPECT_TRUE(port_.ReceiveThreadEnded());
  EXPECT_EQ(CountTraceLines("AdsSyncReqTcp: Timed out waiting for 8 bytes", traceStart), 1);
  EXPECT_EQ(P()->RspBuffer, nullptr);
}

// Answers that do not match the request are read, counted and dropped; the
// request then times out.
struct MismatchCase {
  const char *name;
  plcsim::Fault fault;
};

plcsim::Fault StaleInvokeId() {
  plcsim::Fault f;
  f.InvokeIdDelta = -1;
  return f;
}
plcsim::Fault WrongSource() {
  plcsim::Fault f;
  f.WrongSource = true;
  return f;
}
plcsim::Fault Flags(int32_t flags) {
  plcsim::Fault f;
  f.StateFlags = flags;
  return f;
}

class MismatchTest : public AmsTcpTest, public ::testing::WithParamInterface<MismatchCase> {};

TEST_P(MismatchTest, AnswerIsDroppedAndTheRequestTimesOut) {
  sim_->WriteMemory(kArea, 0, {1, 2, 3, 4});
  P()->TimeOut = 300;
  sim_->QueueFault(GetParam().fault);
  uint8_t got[4] = {};
  EXPECT_EQ(Read(4, got), kAdsErrTimeout);
  EXPECT_EQ(port_.Stat(kStatRxPackets), 1u);
  const uint8_t zero[4] = {};
  EXPECT_EQ(std::memcmp(got, zero, 4), 0) << "nothing may be copied from a dropped answer";
}

INSTANTIATE_TEST_SUITE_P(Answers, MismatchTest,
                         ::testing::Values(MismatchCase{"StaleInvokeId", StaleInvokeId()},
                                           MismatchCase{"WrongSource", WrongSource()},
                                           MismatchCase{"RequestFlags", Flags(0x0004)},
                                           MismatchCase{"ExtraFlagBits", Flags(0x0105)}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(AmsTcpTest, ShortLengthFieldIsTracedAndNothingMoreOfItIsRead) {
  P()->TimeOut = 300;
  plcsim::Fault fault;
  fault.ShortLengthField = true;
  sim_->QueueFault(fault);
  const size_t traceStart = TraceSize();
  uint8_t got[8] = {};
  // The four bytes behind the short header shift the stream, so the real answer
  // is not recognised.
  EXPECT_NE(Read(8, got), 0);
  EXPECT_EQ(CountTraceLines("ADSRcvThread: recv AMSTCPHEADER (Len:4)", traceStart), 1);
}

TEST_F(AmsTcpTest, MatchedAnswerWithoutDataIsASizeError) {
  plcsim::Fault fault;
  fault.ZeroDataLength = 1;
  sim_->QueueFault(fault);
  EXPECT_EQ(Write(4), kAdsErrParamSize);
  // The connection stays usable.
  EXPECT_EQ(Write(4), 0);
}

TEST_F(AmsTcpTest, DeviceErrorIsReturnedAndNothingIsCopied) {
  plcsim::Fault fault;
  fault.AdsError = 1794;
  sim_->QueueFault(fault);
  uint8_t got[4] = {9, 9, 9, 9};
  EXPECT_EQ(Read(4, got), 1794);
  EXPECT_EQ(got[0], 9);
}

// The read asks the device for `asked` bytes while the requester expects `expected`.
struct SizeCase {
  uint32_t asked, expected;
  bool copied;
};

class SizeMismatchTest : public AmsTcpTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SizeMismatchTest, ReturnsSizeErrorAndTellsTheBytesDelivered) {
  const SizeCase c = GetParam();
  sim_->WriteMemory(kArea, 0, {1, 2, 3, 4, 5, 6, 7, 8});
  uint8_t header[12] = {0x20, 0x40, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(c.asked), 0, 0, 0};
  std::vector<uint8_t> got(c.expected + 8, 0xEE);
  uint32_t delivered = 99;
  EXPECT_EQ(AdsSyncReqTcp(P(), U(), kAdsCmdRead, header, sizeof header, nullptr, 0, got.data(), c.expected,
                          &delivered),
            kAdsErrParamSize);
  EXPECT_EQ(delivered, c.asked);
  EXPECT_EQ(got[0], c.copied ? 1 : 0xEE);
  EXPECT_EQ(got[c.expected], 0xEE) << "nothing may land behind the destination";
}

INSTANTIATE_TEST_SUITE_P(Sizes, SizeMismatchTest,
                         ::testing::Values(SizeCase{4, 8, true}, SizeCase{8, 4, false},
                                           SizeCase{8, 0, false}));

// A frame that announces 100 MiB is neither allocated nor stored: its data
// would be passed over in bounded pieces. It never arrives, and an answer
// announced far beyond what the request takes does not keep the request
// alive, so the request times out after TimeOut.
TEST_F(AmsTcpTest, OversizeAnnouncementIsNotAllocatedAndDoesNotHoldTheRequest) {
  P()->TimeOut = 500;
  plcsim::Fault fault;
  fault.HugeDataLength = true;
  sim_->QueueFault(fault);
  const size_t traceStart = TraceSize();
  uint8_t got[8];
  EXPECT_EQ(Read(8, got), kAdsErrTimeout);
  EXPECT_TRUE(port_.ReceiveThreadEnded());
  EXPECT_EQ(CountTraceLines("ADSRcvThread: Frame announces 104857600 data bytes", traceStart), 1);
  EXPECT_EQ(CountTraceLines("ADSRcv: Refused to allocate", traceStart), 0);
  EXPECT_EQ(port_.Stat(kStatRequestTimeouts), 1u);
}

TEST(ADSRcvTest, GrowsOnlyAndRefusesTheLimit) {
  uint8_t *buffer = nullptr;
  uint32_t capacity = 0;
  ASSERT_TRUE(ADSRcv(buffer, capacity, 100));
  EXPECT_EQ(capacity, 100u);
  uint8_t *first = buffer;
  EXPECT_TRUE(ADSRcv(buffer, capacity, 50));
  EXPECT_EQ(buffer, first);
  EXPECT_EQ(capacity, 100u);
  EXPECT_FALSE(ADSRcv(buffer, capacity, kMaxRxDataLength));
  EXPECT_FALSE(ADSRcv(buffer, capacity, 0xFFFFFFFFu));
  EXPECT_EQ(capacity, 100u);
  EXPECT_EQ(buffer, first);
  std::free(buffer);
}

TEST_F(AmsTcpTest, PeerCloseWhileWaitingIsAFailureNotAnEarlierResult) {
  ASSERT_EQ(Write(4), 0);  // leaves result 0 from a handled answer
  plcsim::Fault fault;
  fault.CloseInsteadOfAnswer = true;
  sim_->QueueFault(fault);
  const size_t traceStart = TraceSize();
  EXPECT_EQ(Write(4), kAdsErrDevice);
  EXPECT_TRUE(port_.ReceiveThreadEnded());
  EXPECT_EQ(AtomicLoad(P()->sdPLC), platform::kNoSocket);
  EXPECT_EQ(CountTraceLines("ADSThread: recv failed (socket was closed - router table bad or timeout?)",
                            traceStart),
            1);
  EXPECT_EQ(CountTraceLines("ADSThread: Excpected 6 but got only 0 bytes", traceStart), 1);
  // Without a socket every request fails at once and sends nothing.
  EXPECT_EQ(AdsSyncReqTcp(P(), U(), kAdsCmdWrite, nullptr, 0, nullptr, 0, nullptr, 0, nullptr),
            kAdsErrDevice);
  EXPECT_EQ(sim_->RequestCount(), 2u);
}

TEST_F(AmsTcpTest, ClosingThePortEndsAWaitingRequest) {
  P()->TimeOut = 60000;
  plcsim::Fault fault;
  fault.Drop = true;
  sim_->QueueFault(fault);
  std::atomic<int32_t> result{-1};
  std::thread requester([&] {
    uint8_t got[4];
    result = Read(4, got);
  });
  ASSERT_TRUE(sim_->WaitForRequests(1, kGenerousMs));
  {
    platform::LockGuard guard(Lock(P()));
    AtomicStore(P()->ShutdownThreads, 1);
    CloseAndShutdownSocket(P(), &P()->sdPLC);
  }
  EXPECT_TRUE(WaitUntil([&] { return result != -1; }));
  requester.join();
  EXPECT_EQ(result, kAdsErrDevice);
  EXPECT_TRUE(port_.ReceiveThreadEnded());
}

TEST(AdsTcpSendTest, SendFailureClosesTheSocketAndFails) {
  TestPort port;
  PortContext *p = port.Port();
  p->RspEvent = new platform::ManualEvent();
  // A socket that was never connected: every send on it fails.
  AtomicStore(p->sdPLC, platform::SocketCreateTcp());
  ASSERT_NE(p->sdPLC, platform::kNoSocket);
  const size_t traceStart = TraceSize();
  EXPECT_EQ(
      AdsSyncReqTcp(p, port.Unit(0), kAdsCmdReadDeviceInfo, nullptr, 0, nullptr, 0, nullptr, 0, nullptr),
      kAdsErrDevice);
  EXPECT_EQ(AtomicLoad(p->sdPLC), platform::kNoSocket);
  EXPECT_EQ(CountTraceLines("CloseAndShutdownSocket: Socket 0x", traceStart), 1);
  EXPECT_EQ(port.Stat(kStatTxPackets), 0u);
  EXPECT_EQ(p->RspBuffer, nullptr);
}

TEST(CloseAndShutdownSocketTest, ClosesOnceAndClearsTheField) {
  TestPort port;
  PortContext *p = port.Port();
  const platform::SocketHandle s = platform::SocketCreateTcp();
  ASSERT_NE(s, platform::kNoSocket);
  AtomicStore(p->sdConnect, s);
  const size_t traceStart = TraceSize();
  CloseAndShutdownSocket(p, &p->sdConnect);
  EXPECT_EQ(AtomicLoad(p->sdConnect), platform::kNoSocket);
  CloseAndShutdownSocket(p, &p->sdConnect);
  EXPECT_EQ(CountTraceLines("CloseAndShutdownSocket: Socket 0x", traceStart), 1);
  EXPECT_EQ(RetiredSocketCount(p), 1);
}

// The socket stays open, shut down, until the connection thread closes the
// retired sockets: another thread that read the field just before may still
// call on it, and must not reach a new socket that got the same number.
TEST(CloseAndShutdownSocketTest, RetiresTheSocketUntilTheConnectionThreadClosesIt) {
  TestPort port;
  PortContext *p = port.Port();
  const platform::SocketHandle s = platform::SocketCreateTcp();
  ASSERT_NE(s, platform::kNoSocket);
  AtomicStore(p->sdPLC, s);
  CloseAndShutdownSocket(p, &p->sdPLC);
  ASSERT_EQ(RetiredSocketCount(p), 1);
  char byte = 0;
  EXPECT_EQ(platform::SocketSend(s, &byte, 1), -1);
  EXPECT_NE(platform::SocketLastError(), kErrNotSocket) << "closed before the connection thread closed it";
  CloseRetiredSockets(p);
  EXPECT_EQ(RetiredSocketCount(p), 0);
  EXPECT_EQ(platform::SocketSend(s, &byte, 1), -1);
  EXPECT_EQ(platform::SocketLastError(), kErrNotSocket);
}

// Retiring more sockets than the list holds without the connection thread
// closes the oldest ones; none is lost.
TEST(CloseAndShutdownSocketTest, AFullListClosesItsOldestEntry) {
  TestPort port;
  PortContext *p = port.Port();
  std::vector<platform::SocketHandle> sockets;
  for (int i = 0; i < kMaxRetiredSockets + 1; ++i) {
    sockets.push_back(platform::SocketCreateTcp());
    ASSERT_NE(sockets.back(), platform::kNoSocket);
    AtomicStore(p->sdPLC, sockets.back());
    CloseAndShutdownSocket(p, &p->sdPLC);
  }
  EXPECT_EQ(RetiredSocketCount(p), kMaxRetiredSockets);
  char byte = 0;
  EXPECT_EQ(platform::SocketSend(sockets.front(), &byte, 1), -1);
  EXPECT_EQ(platform::SocketLastError(), kErrNotSocket);
  EXPECT_EQ(p->RetiredSockets[0], sockets[1]);
  EXPECT_EQ(p->RetiredSockets[kMaxRetiredSockets - 1], sockets.back());
}

}  // namespace
