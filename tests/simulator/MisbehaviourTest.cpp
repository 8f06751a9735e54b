// The faults of a simulator that misbehaves like real routers and devices, as
// they show on the wire: AMS header errors, router error answers, duplicate
// and stale answers, answers from the wrong AMS port, 4-byte error answers,
// oversized frames, a router that serves one NetId only, and chatter.
#include "SimFixture.h"

namespace plcsim_test {
namespace {

using Bytes = std::vector<uint8_t>;
using plcsim::AmsFrame;
using plcsim::Fault;

// Result 0, data length 2, then the two bytes that SetUp stores.
const Bytes kGoodPayload = {0, 0, 0, 0, 2, 0, 0, 0, 0xAB, 0xCD};

class MisbehaviourTest : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    sim->WriteMemory(0x4020, 0, {0xAB, 0xCD});
  }
  bool SendRead(uint32_t invokeId) { return client.Request(2, invokeId, ReadPayload(0x4020, 0, 2)); }
  // Reads the next frame, whoever it is meant for. It uses EXPECT because gtest's ASSERT macros
  // return without a value and cannot stand in a function that returns a frame; after a failed
  // read the test goes on with an unfilled or partial frame.
  AmsFrame Next() {
    AmsFrame frame;
    EXPECT_TRUE(client.ReadFrame(&frame));
    return frame;
  }
};

TEST_F(MisbehaviourTest, AmsErrorCodeRidesOnANormalAnswer) {
  Fault f;
  f.AmsErrorCode = 0x745;
  sim->QueueFault(f);
  ASSERT_TRUE(SendRead(100));
  const AmsFrame frame = Next();
  // The error is in the AMS header, not in the payload, so the payload still shows a successful
  // read.
  EXPECT_EQ(frame.ErrorCode, 0x745u);
  EXPECT_EQ(frame.Payload, kGoodPayload);
}

TEST_F(MisbehaviourTest, RouterErrorAnswersWithoutPayloadAndDoesNotCarryTheRequestOut) {
  Fault f;
  f.RouterError = 6;  // target port not found
  sim->QueueFault(f);
  ASSERT_TRUE(client.Request(3, 7, WritePayload(0x4020, 0, {1, 2})));
  const AmsFrame frame = Next();
  EXPECT_EQ(frame.ErrorCode, 6u);
  EXPECT_EQ(frame.InvokeId, 7u);
  EXPECT_EQ(frame.StateFlags, 0x0005);
  EXPECT_EQ(frame.DataLength, 0u);
  EXPECT_EQ(frame.TcpLength, 32u);
  // The write asked for 1 and 2, so finding the seeded bytes shows that it was not carried out.
  EXPECT_EQ(sim->ReadMemory(0x4020, 0, 2), (Bytes{0xAB, 0xCD}));
}

TEST_F(MisbehaviourTest, DuplicateSendsTheSameAnswerTwice) {
  Fault f;
  f.Duplicate = true;
  sim->QueueFault(f);
  ASSERT_TRUE(SendRead(100));
  // One request was sent, so the second pass can succeed just through the repeated answer.
  for (int i = 0; i < 2; ++i) {
    const AmsFrame frame = Next();
    EXPECT_EQ(frame.InvokeId, 100u);
    EXPECT_EQ(frame.Payload, kGoodPayload);
  }
}

TEST_F(MisbehaviourTest, StaleFirstSendsTheEarlierInvokeIdWithOtherDataFirst) {
  Fault f;
  f.StaleFirst = true;
  sim->QueueFault(f);
  ASSERT_TRUE(SendRead(100));
  const AmsFrame stale = Next();
  // The stale answer takes the invoke id before the one asked for, 100 - 1 = 99. Its payload must
  // differ too, so that a client that mixes up the two is noticed.
  EXPECT_EQ(stale.InvokeId, 99u);
  EXPECT_NE(stale.Payload, kGoodPayload);
  const AmsFrame good = Next();
  EXPECT_EQ(good.InvokeId, 100u);
  EXPECT_EQ(good.Payload, kGoodPayload);
}

TEST_F(MisbehaviourTest, WrongPortAnswersFromTheRightNetIdAndTheNextPort) {
  Fault f;
  f.WrongPort = true;
  sim->QueueFault(f);
  ASSERT_TRUE(SendRead(100));
  const AmsFrame frame = Next();
  // The answer comes from port 851 + 1 = 852, while the NetId stays right; a client that compares
  // the NetId alone would accept it.
  EXPECT_EQ(frame.Source.Port, kDevice.Port + 1);
  EXPECT_EQ(std::memcmp(frame.Source.NetId, kDevice.NetId, 6), 0);
  EXPECT_EQ(frame.Payload, kGoodPayload);
}

TEST_F(MisbehaviourTest, ShortErrorAnswerCarriesTheResultAlone) {
  Fault f;
  f.AdsError = 1808;
  f.ShortErrorAnswer = true;
  sim->QueueFault(f);
  ASSERT_TRUE(SendRead(100));
  // 1808 is 0x0710, low byte first. A full read error would have a 4-byte data length after it,
  // making 8 bytes; here the payload ends after the result.
  EXPECT_EQ(Next().Payload, (Bytes{0x10, 7, 0, 0}));
  // A successful answer is never cut.
  f.AdsError = 0;
  // ShortErrorAnswer is still set; just the error has been cleared.
  sim->QueueFault(f);
  ASSERT_TRUE(SendRead(101));
  EXPECT_EQ(Next().Payload, kGoodPayload);
}

TEST_F(MisbehaviourTest, OversizedFramesBeforeOrAsTheAnswer) {
  Fault f;
  f.OversizedFrameBefore = 100000;
  sim->QueueFault(f);
  ASSERT_TRUE(SendRead(100));
  AmsFrame big = Next();
  // The large frame is an extra one with the chatter invoke id, so the real answer must still
  // follow it.
  EXPECT_EQ(big.InvokeId, plcsim::kChatterInvokeId);
  EXPECT_EQ(big.DataLength, 100000u);
  EXPECT_EQ(Next().Payload, kGoodPayload);

  Fault g;
  g.OversizedAnswer = 70000;
  sim->QueueFault(g);
  ASSERT_TRUE(SendRead(101));
  big = Next();
  EXPECT_EQ(big.InvokeId, 101u);
  EXPECT_EQ(big.DataLength, 70000u);
  // Here the answer itself is enlarged: it keeps its invoke id, and the good payload forms its
  // first 10 of 70000 bytes.
  EXPECT_EQ(Bytes(big.Payload.begin(), big.Payload.begin() + 10), kGoodPayload);
}

// Builds its own simulator because SimFixture starts one with a default config before the test
// body runs. Port 0 lets the system choose a free port, which sim.Port() then reports.
TEST(OwnNetIdOnly, OtherTargetsGetTheRoutersErrorAnswer) {
  plcsim::SimulatorConfig config;
  config.TcpPort = 0;
  config.OwnNetIdOnly = true;
  std::memcpy(config.NetId, kDevice.NetId, 6);
  plcsim::PlcSimulator sim(config);
  ASSERT_TRUE(sim.Start());
  RawClient client;
  ASSERT_TRUE(client.Connect(sim.Port()));
  ASSERT_TRUE(client.Request(2, 1, ReadPayload(0x4020, 0, 2)));
  AmsFrame frame;
  ASSERT_TRUE(client.ReadFrame(&frame));
  EXPECT_EQ(frame.ErrorCode, 0u);
  EXPECT_EQ(ResultOf(frame), 0);

  plcsim::AmsAddress other = kDevice;
  other.NetId[0] = 99;
  // RawClient::Request writes to kDevice only, so a frame for another target is built by hand.
  ASSERT_TRUE(client.Send(plcsim::BuildAmsFrame(other, kClient, 2, 4, 0, 2, ReadPayload(0x4020, 0, 2))));
  ASSERT_TRUE(client.ReadFrame(&frame));
  EXPECT_EQ(frame.InvokeId, 2u);
  EXPECT_EQ(frame.ErrorCode, plcsim::kRouterTargetNotFound);
  EXPECT_EQ(frame.DataLength, 0u);
  // The error answer names the NetId that was asked for, 99.1.2.3.1.1, as its source, not the
  // simulator's own.
  EXPECT_EQ(std::memcmp(frame.Source.NetId, other.NetId, 6), 0);
}

TEST_F(MisbehaviourTest, UnsolicitedFramesArriveWithoutRequests) {
  sim->SetChatter({plcsim::ChatterKind::Unsolicited, 10});
  for (int i = 0; i < 3; ++i) {
    const AmsFrame frame = Next();
    EXPECT_EQ(frame.InvokeId, plcsim::kChatterInvokeId);
    EXPECT_EQ(frame.StateFlags, 0x0005);
  }
  // Requests are still answered in between.
  ASSERT_TRUE(SendRead(100));
  AmsFrame frame;
  // Chatter frames may come before the answer, so frames are read and passed over until the invoke
  // id matches.
  do {
    ASSERT_TRUE(client.ReadFrame(&frame));
  } while (frame.InvokeId != 100u);
  EXPECT_EQ(frame.Payload, kGoodPayload);
  sim->SetChatter({});
}

TEST_F(MisbehaviourTest, ZeroLengthFramesAreSixZeroBytes) {
  sim->SetChatter({plcsim::ChatterKind::ZeroLength, 10});
  Bytes bytes;
  // 18 bytes are three such frames of 6 bytes, each a bare AMS/TCP header with length 0.
  ASSERT_TRUE(client.ReadExactly(18, &bytes));
  EXPECT_EQ(bytes, Bytes(18, 0));
  sim->SetChatter({});
}

TEST_F(MisbehaviourTest, SlowSenderSendsAByteAtATime) {
  sim->SetChatter({plcsim::ChatterKind::SlowSender, 20});
  for (int i = 0; i < 3; ++i) {
    Bytes bytes;
    ASSERT_TRUE(client.ReadSome(&bytes));
    // Each receive must return one byte. This relies on the gap between bytes being long enough
    // that two are not waiting at once.
    EXPECT_EQ(bytes.size(), 1u);
  }
  sim->SetChatter({});
}

}  // namespace
}  // namespace plcsim_test
