// Each injected fault as it shows on the wire.
#include "SimFixture.h"

namespace plcsim_test {
namespace {

using Bytes = std::vector<uint8_t>;
using plcsim::AmsFrame;
using plcsim::Fault;

// Memory is seeded before each test, so the answer to SendRead is known in advance. kGoodPayload
// is a 4-byte result of 0, the 4-byte data length 2, then the two bytes seeded below.
class FaultTest : public SimFixture {
 protected:
  // A 2-byte read of 0x4020:0, which holds 0xAB 0xCD.
  void SetUp() override {
    // The base must run first: it creates sim, which the next line writes through.
    SimFixture::SetUp();
    sim->WriteMemory(0x4020, 0, {0xAB, 0xCD});
  }
  bool SendRead(uint32_t invokeId) { return client.Request(2, invokeId, ReadPayload(0x4020, 0, 2)); }
  const Bytes kGoodPayload = {0, 0, 0, 0, 2, 0, 0, 0, 0xAB, 0xCD};
};

// Faults that change one thing in an otherwise complete answer frame.
struct FrameCase {
  const char *name;
  Fault fault;
  uint32_t invokeId;  // expected in the answer to invoke id 100
  uint16_t flags;
  // kDevice's NetId ends in 1, so 1 means the true source and 2 the altered one.
  uint8_t sourceLastNetIdByte;
  Bytes payload;  // empty: the good payload
};

// Lets a table row name just the fields it changes, while the others keep Fault's defaults. It
// takes a plain function pointer, so the lambdas passed in must not capture anything.
Fault Make(void (*set)(Fault &)) {
  Fault f;
  set(f);
  return f;
}

class FrameFaultTest : public FaultTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(FrameFaultTest, AnswerCarriesTheFault) {
  const FrameCase &c = GetParam();
  // The fault has to be in the queue before the request goes out, or the simulator could answer
  // without it.
  sim->QueueFault(c.fault);
  ASSERT_TRUE(SendRead(100));
  AmsFrame frame;
  ASSERT_TRUE(client.ReadFrame(&frame));
  EXPECT_EQ(frame.InvokeId, c.invokeId);
  EXPECT_EQ(frame.StateFlags, c.flags);
  EXPECT_EQ(frame.Source.NetId[5], c.sourceLastNetIdByte);
  // The ports are those of the request with source and target swapped, and no case in the table
  // changes them.
  EXPECT_EQ(frame.Source.Port, 851);
  EXPECT_EQ(frame.Target.Port, 32905);
  // An empty payload in the table stands for the good one, so just the AdsError row spells out its
  // own: 1808 is 0x0710, sent as 10 07 00 00, followed by a data length of 0.
  EXPECT_EQ(frame.Payload, c.payload.empty() ? kGoodPayload : c.payload);
  // The fault was for one request only.
  ASSERT_TRUE(SendRead(101));
  ASSERT_TRUE(client.ReadFrame(&frame));
  EXPECT_EQ(frame.InvokeId, 101u);
  EXPECT_EQ(frame.StateFlags, 0x0005);
  EXPECT_EQ(frame.Payload, kGoodPayload);
}

// The Delay and Segments rows expect an unchanged frame, because ReadFrame waits until all bytes
// are in; their timing has tests of its own below. For InvokeIdDelta the answer carries 100 - 3 =
// 97.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameFaultTest,
    ::testing::Values(
        FrameCase{"None", Fault{}, 100, 5, 1, {}},
        FrameCase{"InvokeIdDelta", Make([](Fault &f) { f.InvokeIdDelta = -3; }), 97, 5, 1, {}},
        FrameCase{"WrongSource", Make([](Fault &f) { f.WrongSource = true; }), 100, 5, 2, {}},
        FrameCase{"StateFlags", Make([](Fault &f) { f.StateFlags = 0x0004; }), 100, 4, 1, {}},
        FrameCase{
            "AdsError", Make([](Fault &f) { f.AdsError = 1808; }), 100, 5, 1, {0x10, 7, 0, 0, 0, 0, 0, 0}},
        FrameCase{"Delay", Make([](Fault &f) { f.DelayMs = 300; }), 100, 5, 1, {}},
        FrameCase{
            "Segments", Make([](Fault &f) { f.SegmentSize = 7, f.SegmentPauseMs = 20; }), 100, 5, 1, {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(FaultTest, ZeroDataLengthSendsHeaderOnly) {
  Fault f;
  f.ZeroDataLength = 1;
  sim->QueueFault(f);
  ASSERT_TRUE(SendRead(5));
  Bytes raw;
  AmsFrame frame;
  ASSERT_TRUE(client.ReadFrame(&frame, &raw));
  // A frame without payload is the 6-byte AMS/TCP header plus the 32-byte AMS header.
  EXPECT_EQ(raw.size(), 38u);
  EXPECT_EQ(frame.TcpLength, 32u);
  EXPECT_EQ(frame.DataLength, 0u);
  EXPECT_EQ(frame.InvokeId, 5u);
}

TEST_F(FaultTest, ShortLengthFieldThenStrayBytesThenTheAnswer) {
  Fault f;
  f.ShortLengthField = true;
  sim->QueueFault(f);
  ASSERT_TRUE(SendRead(6));
  Bytes prefix;
  ASSERT_TRUE(client.ReadExactly(10, &prefix));
  // Two zero bytes, the length 4 in little-endian order, then four zero bytes to match that
  // length. A reader that trusts the length is in step again after 6 + 4 = 10 bytes, which is why
  // the next ReadFrame gets the true answer.
  EXPECT_EQ(prefix, (Bytes{0, 0, 4, 0, 0, 0, 0, 0, 0, 0}));
  AmsFrame frame;
  ASSERT_TRUE(client.ReadFrame(&frame));
  EXPECT_EQ(frame.InvokeId, 6u);
  EXPECT_EQ(frame.Payload, kGoodPayload);
}

TEST_F(FaultTest, HugeDataLengthAnnouncesThenGoesSilent) {
  Fault f;
  f.HugeDataLength = true;
  sim->QueueFault(f);
  ASSERT_TRUE(SendRead(7));
  Bytes header;
  ASSERT_TRUE(client.ReadExactly(38, &header));
  AmsFrame frame;
  EXPECT_FALSE(plcsim::ParseAmsFrame(header, &frame));  // the announced data never comes
  // Header fields sit at fixed places: the TCP length at bytes 2 to 5, the data length at 26 to 29
  // and the invoke id at 34 to 37. The TCP length counts the 32 AMS header bytes as well as the
  // data.
  EXPECT_EQ(Bytes(header.begin() + 2, header.begin() + 6), U32s({32 + 104857600}));
  EXPECT_EQ(Bytes(header.begin() + 26, header.begin() + 30), U32s({104857600}));
  EXPECT_EQ(Bytes(header.begin() + 34, header.begin() + 38), U32s({7}));
  ASSERT_TRUE(SendRead(8));
  // Waiting for the second request to be counted makes the silence below mean that it went
  // unanswered, not that it had yet to arrive.
  ASSERT_TRUE(sim->WaitForRequests(2, kWaitMs));
  EXPECT_TRUE(client.Silent(300));
  // Silent would also return true on a closed connection, so the count shows that this one is
  // still open.
  EXPECT_EQ(sim->OpenConnections(), 1);
}

TEST_F(FaultTest, DropAnswersNothingAndTheNextRequestNormally) {
  Fault f;
  f.Drop = true;
  sim->QueueFault(f);
  ASSERT_TRUE(SendRead(9));
  ASSERT_TRUE(SendRead(10));
  AmsFrame frame;
  // The first frame to arrive already belongs to request 10, so nothing was sent for request 9.
  ASSERT_TRUE(client.ReadFrame(&frame));
  EXPECT_EQ(frame.InvokeId, 10u);
}

TEST_F(FaultTest, DroppedWriteIsStillCarriedOut) {
  Fault f;
  f.Drop = true;
  sim->QueueFault(f);
  ASSERT_TRUE(client.Request(3, 1, WritePayload(0xF030, 0, {4, 5})));
  // A dropped request gives no answer to wait for, so the request count tells that the write has
  // arrived. The read that follows then has to find 4 and 5 in memory.
  ASSERT_TRUE(sim->WaitForRequests(1, kWaitMs));
  ASSERT_TRUE(client.Request(2, 2, ReadPayload(0xF030, 0, 2)));
  AmsFrame frame;
  ASSERT_TRUE(client.ReadFrame(&frame));
  EXPECT_EQ(frame.Payload, (Bytes{0, 0, 0, 0, 2, 0, 0, 0, 4, 5}));
}

TEST_F(FaultTest, AdsErrorLeavesAWriteUndone) {
  Fault f;
  f.AdsError = 1793;
  sim->QueueFault(f);
  const AmsFrame frame = Exchange(3, 1, WritePayload(0xF030, 0, {4, 5}));
  // A write answer is the result alone, so the error takes up the whole payload of 4 bytes. The
  // untouched area still reads as zeros.
  EXPECT_EQ(frame.Payload, U32s({1793}));
  EXPECT_EQ(sim->ReadMemory(0xF030, 0, 2), (Bytes{0, 0}));
}

TEST_F(FaultTest, CloseInsteadOfAnswer) {
  Fault f;
  f.CloseInsteadOfAnswer = true;
  sim->QueueFault(f);
  ASSERT_TRUE(SendRead(11));
  EXPECT_TRUE(client.WaitForClose());
}

TEST_F(FaultTest, DelayHoldsTheAnswerBack) {
  Fault f;
  f.DelayMs = 5000;
  sim->QueueFault(f);
  ASSERT_TRUE(SendRead(12));
  // The 200 ms of silence must begin after the request has arrived, and must end well before the
  // 5000 ms delay does. ReadFrame then waits long enough, up to kWaitMs, to get the late answer.
  ASSERT_TRUE(sim->WaitForRequests(1, kWaitMs));
  EXPECT_TRUE(client.Silent(200));
  AmsFrame frame;
  ASSERT_TRUE(client.ReadFrame(&frame));
  EXPECT_EQ(frame.InvokeId, 12u);
}

TEST_F(FaultTest, SegmentsArriveInPieces) {
  Fault f;
  f.SegmentSize = 16;
  f.SegmentPauseMs = 300;
  sim->QueueFault(f);
  ASSERT_TRUE(SendRead(13));
  Bytes first, all;
  ASSERT_TRUE(client.ReadSome(&first));
  EXPECT_LE(first.size(), 16u);
  all = first;
  int pieces = 1;
  // The whole answer is 38 header bytes + 10 payload bytes = 48, which makes three segments of 16.
  // TCP may join segments that wait together, so the test asks for two or more receives instead of
  // exactly three.
  while (all.size() < 48) {
    Bytes more;
    ASSERT_TRUE(client.ReadSome(&more));
    all.insert(all.end(), more.begin(), more.end());
    ++pieces;
  }
  EXPECT_GE(pieces, 2);
  AmsFrame frame;
  ASSERT_TRUE(plcsim::ParseAmsFrame(all, &frame));
  EXPECT_EQ(frame.Payload, kGoodPayload);
}

TEST_F(FaultTest, SumItemErrorFailsThatItemAlone) {
  Fault f;
  f.SumItemIndex = 1;
  f.SumItemError = 1796;
  sim->QueueFault(f);
  sim->WriteMemory(0xF020, 0, {1, 2, 3});
  const AmsFrame frame = Exchange(9, 1, SumReadPayload({{0xF020, 0, 1}, {0xF020, 1, 1}, {0xF020, 2, 1}}));
  // The data length is 3 results of 4 bytes + 3 data bytes = 15. The failed item keeps its place
  // in the data as a zero, giving 1, 0, 3.
  Bytes expected = {0, 0, 0, 0, 15, 0, 0, 0};
  const Bytes results = U32s({0, 1796, 0});
  expected.insert(expected.end(), results.begin(), results.end());
  expected.insert(expected.end(), {1, 0, 3});
  EXPECT_EQ(frame.Payload, expected);
}

TEST_F(FaultTest, QueuedFaultsGoInOrderAndBeforeTheStandingOne) {
  Fault standing, first, second;
  standing.InvokeIdDelta = 100;
  first.InvokeIdDelta = 1;
  second.InvokeIdDelta = 2;
  sim->SetFault(standing);
  sim->QueueFault(first);
  sim->QueueFault(second);
  // The invoke ids sent are 10, 20, 30 and 40. The queued faults add 1 and 2 to the first two;
  // once the queue is empty the standing fault adds 100 to the others.
  const uint32_t expected[] = {11, 22, 130, 140};
  for (uint32_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(SendRead(10 * (i + 1)));
    AmsFrame frame;
    ASSERT_TRUE(client.ReadFrame(&frame));
    EXPECT_EQ(frame.InvokeId, expected[i]);
  }
  // A default Fault replaces the standing one, so the last exchange gets its own invoke id back.
  sim->SetFault(Fault{});
  EXPECT_EQ(Exchange(2, 50, ReadPayload(0x4020, 0, 2)).InvokeId, 50u);
}

TEST_F(FaultTest, CallbackMayQueueAFaultForTheRequestItSees) {
  sim->OnRequest([this](const plcsim::RecordedRequest &r) {
    // The callback runs before the answer is made, so a fault queued here applies to the very
    // request being seen. Request 1 passes through without one and gets result 0.
    if (r.InvokeId != 2) return;
    Fault f;
    f.AdsError = 1861;
    sim->QueueFault(f);
  });
  EXPECT_EQ(ResultOf(Exchange(2, 1, ReadPayload(0x4020, 0, 2))), 0);
  EXPECT_EQ(ResultOf(Exchange(2, 2, ReadPayload(0x4020, 0, 2))), 1861);
}

}  // namespace
}  // namespace plcsim_test
