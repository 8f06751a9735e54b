// The transport against a router and device that misbehave: the real request
// layer and receive thread over loopback TCP against the simulator's fault
// modes. What must hold: the AMS header's error code is traced and never
// becomes a result; a router's error answer and an answer of the wrong size
// fail with 1797; a stale, duplicate or wrong-source answer is never taken;
// oversized frames cost no memory and keep the stream's framing; a chattering
// peer never holds a request beyond its time-out.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ADSRcvThread.h"
#include "AdsCommands.h"
#include "AdsTestSupport.h"
#include "AmsTcp.h"
#include "Statistics.h"

using namespace adstest;

namespace {

constexpr uint32_t kArea = 0x4020;
using Bytes = std::vector<uint8_t>;

class MisbehavingRouterTest : public ::testing::Test {
 protected:
  void Start(plcsim::SimulatorConfig config = {}) {
    sim_ = StartSimulator(config);
    port_.ConnectTo(sim_->Port());
  }
  void SetUp() override { Start(); }
  PortContext *P() { return port_.Port(); }
  // Writes `values` to the device, then reads them back through the driver.
  int32_t ReadBack(const Bytes &values, Bytes *got) {
    sim_->WriteMemory(kArea, 0, values);
    got->assign(values.size(), 0xEE);
    return AdsSyncReadRequest(P(), port_.Unit(0), kArea, 0, static_cast<uint32_t>(values.size()),
                              got->data());
  }
  std::unique_ptr<plcsim::PlcSimulator> sim_;
  TestPort port_;
};

plcsim::Fault With(void (*set)(plcsim::Fault &)) {
  plcsim::Fault f;
  set(f);
  return f;
}

TEST_F(MisbehavingRouterTest, AmsHeaderErrorIsTracedOnlyTheAnswerCounts) {
  sim_->QueueFault(With([](plcsim::Fault &f) { f.AmsErrorCode = 1861; }));
  const size_t traceStart = TraceSize();
  Bytes got;
  EXPECT_EQ(ReadBack({1, 2, 3, 4}, &got), 0);
  EXPECT_EQ(got, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(CountTraceLines("/Err:1861/", traceStart), 1);
}

TEST_F(MisbehavingRouterTest, RouterErrorAnswerIsASizeFailureAndTheConnectionGoesOn) {
  sim_->QueueFault(With([](plcsim::Fault &f) { f.RouterError = 6; }));
  Bytes got;
  EXPECT_EQ(ReadBack({1, 2, 3, 4}, &got), kAdsErrParamSize);
  EXPECT_EQ(got, Bytes(4, 0xEE)) << "nothing copied";
  EXPECT_EQ(ReadBack({5, 6}, &got), 0);
  EXPECT_EQ(got, (Bytes{5, 6}));
}

TEST_F(MisbehavingRouterTest, RouterThatServesAnotherNetIdOnlyFailsEveryRequest) {
  plcsim::SimulatorConfig config;
  config.OwnNetIdOnly = true;
  std::memcpy(config.NetId, kTargetNetId, 6);
  config.NetId[0] = static_cast<uint8_t>(kTargetNetId[0] + 1);
  sim_.reset();
  port_.Disconnect();
  Start(config);
  Bytes got;
  EXPECT_EQ(ReadBack({1, 2}, &got), kAdsErrParamSize);
  EXPECT_EQ(AdsSyncWriteRequest(P(), port_.Unit(0), kArea, 0, 2, got.data()), kAdsErrParamSize);
  EXPECT_EQ(sim_->ReadMemory(kArea, 0, 2), (Bytes{1, 2})) << "the write never reached the device";
  EXPECT_EQ(port_.Stat(kStatRequestTimeouts), 0u);
}

TEST_F(MisbehavingRouterTest, ShortErrorAnswerToAReadReturnsTheDevicesCode) {
  sim_->QueueFault(With([](plcsim::Fault &f) { f.AdsError = 1808, f.ShortErrorAnswer = true; }));
  Bytes got;
  EXPECT_EQ(ReadBack({1, 2, 3, 4}, &got), 1808);
  EXPECT_EQ(got, Bytes(4, 0xEE));
}

TEST_F(MisbehavingRouterTest, OversizedAnswerFailsWithSizeErrorAndTheStreamStaysInStep) {
  sim_->QueueFault(With([](plcsim::Fault &f) { f.OversizedAnswer = 3u * 1024 * 1024; }));
  const size_t traceStart = TraceSize();
  Bytes got;
  EXPECT_EQ(ReadBack({1, 2, 3, 4}, &got), kAdsErrParamSize);
  EXPECT_EQ(got, Bytes(4, 0xEE));
  EXPECT_EQ(ReadBack({7, 8}, &got), 0);
  EXPECT_EQ(got, (Bytes{7, 8}));
  EXPECT_EQ(CountTraceLines("ADSRcvThread: Frame announces 3145728 data bytes", traceStart), 1);
}

// Answers that must never be taken for the request's own, each followed by the
// real answer (or by none).
struct NotTakenCase {
  const char *name;
  plcsim::Fault fault;
  int32_t result;  // of the read
  uint32_t framesPerRead;
};

std::vector<NotTakenCase> NotTakenCases() {
  return {
      {"StaleAnswerFirst", With([](plcsim::Fault &f) { f.StaleFirst = true; }), 0, 2},
      {"DuplicateAnswer", With([](plcsim::Fault &f) { f.Duplicate = true; }), 0, 2},
      {"OversizedUnrelatedFrameFirst", With([](plcsim::Fault &f) { f.OversizedFrameBefore = 2u << 20; }), 0,
       2},
      {"WrongAmsPort", With([](plcsim::Fault &f) { f.WrongPort = true; }), kAdsErrTimeout, 1},
  };
}

class NotTakenTest : public MisbehavingRouterTest, public ::testing::WithParamInterface<NotTakenCase> {};

TEST_P(NotTakenTest, OnlyTheRealAnswerIsTaken) {
  const NotTakenCase &c = GetParam();
  P()->TimeOut = 500;
  // Every read gets the fault; the values differ from read to read, so a
  // late duplicate of one read's answer would show in the next.
  sim_->SetFault(c.fault);
  for (uint8_t round = 1; round <= 3; ++round) {
    const Bytes values = {round, static_cast<uint8_t>(round * 2), static_cast<uint8_t>(round * 3), 0x40};
    Bytes got;
    const int32_t result = ReadBack(values, &got);
    EXPECT_EQ(result, c.result) << "round " << int{round};
    if (result == 0) {
      EXPECT_EQ(got, values) << "round " << int{round};
    } else {
      EXPECT_EQ(got, Bytes(4, 0xEE)) << "nothing may be copied from an answer not taken";
      break;  // the time-out ended the connection
    }
  }
  sim_->SetFault({});
  if (c.result == 0) {
    EXPECT_TRUE(WaitUntil([&] { return port_.Stat(kStatRxPackets) == 3 * c.framesPerRead; }));
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, NotTakenTest, ::testing::ValuesIn(NotTakenCases()),
                         [](const auto &info) { return std::string(info.param.name); });

// A peer that keeps talking: answers are still taken, and a request whose own
// answer never comes ends with a time-out although bytes keep arriving far
// more often than TimeOut.
class ChatterTest : public MisbehavingRouterTest,
                    public ::testing::WithParamInterface<plcsim::ChatterKind> {};

TEST_P(ChatterTest, AnswersAreTakenAndSilenceOfTheOwnAnswerTimesOut) {
  sim_->SetChatter({GetParam(), 20});
  if (GetParam() != plcsim::ChatterKind::SlowSender) {
    Bytes got;
    EXPECT_EQ(ReadBack({1, 2, 3}, &got), 0);
    EXPECT_EQ(got, (Bytes{1, 2, 3}));
  }
  P()->TimeOut = 400;
  sim_->QueueFault(With([](plcsim::Fault &f) { f.Drop = true; }));
  const uint64_t start = platform::MonotonicMs();
  Bytes got;
  EXPECT_EQ(ReadBack({4, 5}, &got), kAdsErrTimeout);
  EXPECT_LT(platform::MonotonicMs() - start, uint64_t{kGenerousMs}) << "the chatter held the request";
  EXPECT_EQ(port_.Stat(kStatRequestTimeouts), 1u);
  EXPECT_GE(port_.Stat(kStatRxBytes), 1u);
  sim_->SetChatter({});
}

INSTANTIATE_TEST_SUITE_P(Kinds, ChatterTest,
                         ::testing::Values(plcsim::ChatterKind::Unsolicited, plcsim::ChatterKind::ZeroLength,
                                           plcsim::ChatterKind::SlowSender),
                         [](const auto &info) { return std::string(plcsim::ChatterName(info.param)); });

TEST_F(MisbehavingRouterTest, TheDriversOwnFramesPassTheSimulatorsInputChecks) {
  Bytes got;
  EXPECT_EQ(ReadBack({1, 2}, &got), 0);
  EXPECT_EQ(AdsSyncWriteRequest(P(), port_.Unit(0), kArea, 0, 2, got.data()), 0);
  uint8_t info[24];
  EXPECT_EQ(
      AdsSyncReqTcp(P(), port_.Unit(0), kAdsCmdReadDeviceInfo, nullptr, 0, nullptr, 0, info, 20, nullptr), 0);
  EXPECT_EQ(sim_->RejectedFrames(), 0);
}

}  // namespace
