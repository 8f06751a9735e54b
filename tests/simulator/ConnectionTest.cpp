// Connections: several at once, closing after n requests, refusing and
// accepting again, dropping, hostile clients, starting and stopping.
#include <chrono>
#include <thread>

#include "SimFixture.h"

namespace plcsim_test {
namespace {

using Bytes = std::vector<uint8_t>;
using plcsim::AmsFrame;

// Exercises the simulator's connections with raw TCP clients, from normal reads through cut or
// false frames to stopping it under load. ReadAnswers is the common probe: one small read that
// must come back with its own invoke id and result 0. State that changes on the simulator's side
// some time after a client acts is awaited, by PollUntil here or by the simulator's own wait
// calls. The Lifecycle tests make their own simulators instead of using the fixture's.
bool PollUntil(const std::function<bool()> &condition) {
  for (int i = 0; i < kWaitMs / 10; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more look after the last sleep, so a change during it is not missed.
  return condition();
}

// False as well when the answer belongs to another request, which would show answers being mixed
// up.
bool ReadAnswers(RawClient &client, uint32_t invokeId) {
  if (!client.Request(2, invokeId, ReadPayload(0x4020, 0, 4))) return false;
  AmsFrame frame;
  return client.ReadFrame(&frame) && frame.InvokeId == invokeId && ResultOf(frame) == 0;
}

using ConnectionTest = SimFixture;

TEST_F(ConnectionTest, SeveralConnectionsAreServedAndNumbered) {
  RawClient second, third;
  ASSERT_TRUE(second.Connect(sim->Port()));
  ASSERT_TRUE(third.Connect(sim->Port()));
  // A TCP connect can succeed before the simulator has accepted it, so the count is awaited before
  // it is compared.
  ASSERT_TRUE(sim->WaitForConnections(3, kWaitMs));
  EXPECT_EQ(sim->OpenConnections(), 3);
  // A delayed answer on one connection does not hold up the others.
  plcsim::Fault slow;
  slow.DelayMs = 2000;
  sim->QueueFault(slow);
  ASSERT_TRUE(client.Request(2, 1, ReadPayload(0x4020, 0, 4)));
  // The fault must have been used up by this request before the others send theirs, or one of them
  // could get the delay.
  ASSERT_TRUE(sim->WaitForRequests(1, kWaitMs));
  EXPECT_TRUE(ReadAnswers(third, 3));
  EXPECT_TRUE(ReadAnswers(second, 2));
  AmsFrame frame;
  ASSERT_TRUE(client.ReadFrame(&frame));
  EXPECT_EQ(frame.InvokeId, 1u);
  const auto requests = sim->Requests();
  ASSERT_EQ(requests.size(), 3u);
  // Connections are numbered from 1 as they come in, the fixture's client first. Requests are
  // listed as they arrive, so the delayed one leads, followed by third and second.
  EXPECT_EQ(requests[0].Connection, 1);
  EXPECT_EQ(requests[1].Connection, 3);
  EXPECT_EQ(requests[2].Connection, 2);
  third.Close();
  EXPECT_TRUE(PollUntil([&] { return sim->OpenConnections() == 2; }));
  // Counts every connection so far, so closing one does not lower it.
  EXPECT_EQ(sim->ConnectionCount(), 3);
}

TEST_F(ConnectionTest, CloseAfterRequestsAnswersThenClosesEachConnection) {
  // The limit holds for each connection by itself: next gets two answers of its own after client
  // has used up its two.
  sim->CloseAfterRequests(2);
  EXPECT_TRUE(ReadAnswers(client, 1));
  EXPECT_TRUE(ReadAnswers(client, 2));
  EXPECT_TRUE(client.WaitForClose());
  RawClient next;
  ASSERT_TRUE(next.Connect(sim->Port()));
  EXPECT_TRUE(ReadAnswers(next, 3));
  EXPECT_TRUE(ReadAnswers(next, 4));
  EXPECT_TRUE(next.WaitForClose());
  // Zero lifts the limit; last then gets four answers on one connection.
  sim->CloseAfterRequests(0);
  RawClient last;
  ASSERT_TRUE(last.Connect(sim->Port()));
  for (uint32_t i = 5; i < 9; ++i) EXPECT_TRUE(ReadAnswers(last, i));
}

TEST_F(ConnectionTest, RefuseThenAcceptAgainOnTheSamePort) {
  const uint16_t port = sim->Port();
  sim->RefuseConnections(true);
  RawClient refused;
  EXPECT_FALSE(refused.Connect(port));
  EXPECT_TRUE(ReadAnswers(client, 1));  // open connections stay
  sim->RefuseConnections(false);
  EXPECT_EQ(sim->Port(), port);
  RawClient accepted;
  ASSERT_TRUE(accepted.Connect(port));
  EXPECT_TRUE(ReadAnswers(accepted, 2));
  sim->RefuseConnections(false);  // twice is harmless
  RawClient again;
  ASSERT_TRUE(again.Connect(port));
  EXPECT_TRUE(ReadAnswers(again, 3));
}

TEST_F(ConnectionTest, DropConnectionsClosesEveryOpenConnection) {
  RawClient second;
  ASSERT_TRUE(second.Connect(sim->Port()));
  // Both must be accepted first, or the drop could miss one that is still waiting.
  ASSERT_TRUE(sim->WaitForConnections(2, kWaitMs));
  sim->DropConnections();
  EXPECT_TRUE(client.WaitForClose());
  EXPECT_TRUE(second.WaitForClose());
  EXPECT_TRUE(PollUntil([&] { return sim->OpenConnections() == 0; }));
  RawClient third;
  ASSERT_TRUE(third.Connect(sim->Port()));
  EXPECT_TRUE(ReadAnswers(third, 1));
}

// Hostile byte sequences: each must end that connection at most, never the
// simulator.
struct HostileCase {
  // Where closedBySimulator is false, the bytes are a beginning that could still be completed, so
  // the simulator has no reason to close and the client does it.
  const char *name;
  Bytes bytes;
  bool closedBySimulator;  // false: the client closes after sending
};

class HostileTest : public SimFixture, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileTest, SimulatorSurvives) {
  const HostileCase &c = GetParam();
  ASSERT_TRUE(client.Send(c.bytes));
  if (c.closedBySimulator) {
    EXPECT_TRUE(client.WaitForClose());
  } else {
    client.Close();
  }
  EXPECT_TRUE(PollUntil([&] { return sim->OpenConnections() == 0; }));
  // None of these byte sequences may be recorded as a request.
  EXPECT_EQ(sim->RequestCount(), 0u);
  RawClient next;
  ASSERT_TRUE(next.Connect(sim->Port()));
  EXPECT_TRUE(ReadAnswers(next, 1));
}

// The six bytes before an AMS frame: two zero bytes and the length as 32 bits.
Bytes Header(uint32_t length) {
  Bytes h = {0, 0};
  const Bytes l = U32s({length});
  h.insert(h.end(), l.begin(), l.end());
  return h;
}

Bytes Concat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileTest,
    ::testing::Values(HostileCase{"MaximalLength", Header(0xFFFFFFFF), true},
                      HostileCase{"JustAbove16MiB", Header(16 * 1024 * 1024 + 1), true},
                      HostileCase{"LengthBelowAmsHeader", Concat(Header(4), Bytes(4, 0)), true},
                      HostileCase{"LengthZero", Header(0), true},
                      HostileCase{"PartialHeaderThenClose", {0, 0, 40}, false},
                      HostileCase{"ShortFrameThenClose", Concat(Header(100), Bytes(20, 7)), false}),
    [](const auto &info) { return std::string(info.param.name); });

// The AMS header's data length must agree with the AMS/TCP length: a frame
// where they differ (either way) closes the connection unanswered.
TEST_F(ConnectionTest, DataLengthThatDisagreesWithTheFrameLengthClosesTheConnection) {
  for (uint8_t dataLength : {12, 0, 3}) {
    RawClient c;
    ASSERT_TRUE(c.Connect(sim->Port()));
    Bytes frame = plcsim::BuildAmsFrame(kDevice, kClient, 2, 4, 0, 3, U32s({0x4020}));
    // Byte 26 is the low byte of the AMS data length: 6 bytes of TCP header plus 20 bytes into the
    // AMS header. The payload is 4 bytes, so 12 claims too much while 0 and 3 claim too little.
    frame[26] = dataLength;
    ASSERT_TRUE(c.Send(frame));
    EXPECT_TRUE(c.WaitForClose()) << int{dataLength};
  }
  EXPECT_EQ(sim->RejectedFrames(), 3);
  EXPECT_EQ(sim->RequestCount(), 0u);
  // The fixture's own connection was open all along and must not suffer from the three that were
  // closed.
  EXPECT_TRUE(ReadAnswers(client, 1));
}

TEST(Lifecycle, StartAndStopManyTimesWithBusyConnections) {
  for (int i = 0; i < 10; ++i) {
    plcsim::SimulatorConfig config;
    // Port 0 lets the system pick a free port, which Port() then reports.
    config.TcpPort = 0;
    plcsim::PlcSimulator sim(config);
    ASSERT_TRUE(sim.Start());
    RawClient delayed, muted, idle;
    ASSERT_TRUE(delayed.Connect(sim.Port()));
    ASSERT_TRUE(muted.Connect(sim.Port()));
    ASSERT_TRUE(idle.Connect(sim.Port()));
    plcsim::Fault slow, huge;
    // Far longer than the test should run, so Stop finds this answer still pending.
    slow.DelayMs = 60000;
    huge.HugeDataLength = true;
    sim.QueueFault(slow);
    ASSERT_TRUE(delayed.Request(2, 1, ReadPayload(0x4020, 0, 4)));
    // Each fault goes to the next request, so the first must be taken before the second is queued.
    ASSERT_TRUE(sim.WaitForRequests(1, kWaitMs));
    sim.QueueFault(huge);
    ASSERT_TRUE(muted.Request(2, 2, ReadPayload(0x4020, 0, 4)));
    ASSERT_TRUE(sim.WaitForRequests(2, kWaitMs));
    // Makes sure that idle, which sends nothing, has been accepted too before Stop.
    ASSERT_TRUE(sim.WaitForConnections(3, kWaitMs));
    sim.Stop();
    EXPECT_EQ(sim.OpenConnections(), 0);
    EXPECT_TRUE(idle.WaitForClose());
    sim.Stop();  // twice is harmless
  }
}

TEST(Lifecycle, RestartsAfterStop) {
  plcsim::SimulatorConfig config;
  config.TcpPort = 0;
  plcsim::PlcSimulator sim(config);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(sim.Start());
    RawClient client;
    // The port is asked for after every start, because port 0 may give a different one each time.
    ASSERT_TRUE(client.Connect(sim.Port()));
    EXPECT_TRUE(ReadAnswers(client, static_cast<uint32_t>(i)));
    sim.Stop();
  }
}

TEST(Lifecycle, StartFailsClearly) {
  plcsim::SimulatorConfig bad;
  bad.BindAddress = "not-an-address";
  std::string error;
  EXPECT_FALSE(plcsim::PlcSimulator(bad).Start(&error));
  EXPECT_NE(error.find("not-an-address"), std::string::npos);

  plcsim::SimulatorConfig first;
  first.TcpPort = 0;
  // Has to stay alive and started to the end of the test, since it keeps the port occupied.
  plcsim::PlcSimulator holder(first);
  ASSERT_TRUE(holder.Start());
  plcsim::SimulatorConfig same;
  same.TcpPort = holder.Port();
  // Emptied so that the message of the first failure cannot pass for that of the second.
  error.clear();
  EXPECT_FALSE(plcsim::PlcSimulator(same).Start(&error));
  EXPECT_NE(error.find(std::to_string(holder.Port())), std::string::npos);
}

}  // namespace
}  // namespace plcsim_test
