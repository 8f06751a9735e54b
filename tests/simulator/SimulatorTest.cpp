// The device's answers to each command, its error codes, the sum read and
// what it records.
#include <chrono>
#include <thread>

#include "ExampleData.h"
#include "SimFixture.h"

namespace plcsim_test {
namespace {

using Bytes = std::vector<uint8_t>;

// Joins the parts in the order given, so an expected frame can be written as header, fixed bytes
// and data, each in its own braces.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The 38 header bytes the simulator must send back for a request from
// kClient to kDevice.
Bytes AnswerHeader(uint16_t command, uint32_t invokeId, uint32_t dataLength) {
  // An AMS/TCP frame starts with two zero bytes and a length that counts the 32-byte AMS header
  // plus the data, but not these first 6 bytes. For 24 data bytes the length field holds 56 and
  // the whole frame is 62 bytes.
  Bytes h = {0, 0};
  const Bytes tcpLength = U32s({32 + dataLength});
  h.insert(h.end(), tcpLength.begin(), tcpLength.end());
  // Target and source are swapped against the request. Ports are little-endian: 32905 is 0x8089
  // and goes out as 0x89, 0x80.
  h.insert(h.end(), {192, 168, 0, 9, 1, 1, 0x89, 0x80});  // target: the client (port 32905)
  h.insert(h.end(), {10, 1, 2, 3, 1, 1, 0x53, 0x03});     // source: the device (port 851)
  // Only the low byte of the command is kept, so this helper fits commands below 256. The flags
  // 0x0005 mark an answer to an ADS command.
  h.insert(h.end(), {static_cast<uint8_t>(command), 0, 0x05, 0x00});
  // The zero between data length and invoke id is the AMS header's error code; ADS errors are
  // reported in the payload's result instead.
  const Bytes rest = U32s({dataLength, 0, invokeId});
  h.insert(h.end(), rest.begin(), rest.end());
  return h;
}

class CommandTest : public SimFixture {
 protected:
  // Returns the answer as it came over the wire, so that header bytes are compared too. It uses
  // EXPECT because a gtest ASSERT can't leave a function that returns a value; after a failure the
  // caller still compares what was read.
  Bytes RawExchange(uint16_t command, uint32_t invokeId, const Bytes &payload) {
    EXPECT_TRUE(client.Request(command, invokeId, payload));
    plcsim::AmsFrame frame;
    Bytes raw;
    EXPECT_TRUE(client.ReadFrame(&frame, &raw));
    return raw;
  }
};

TEST_F(CommandTest, DeviceInfoAnswerByteByByte) {
  const Bytes raw = RawExchange(1, 0x12345, {});
  // The 24 data bytes are the result (4), version (1), revision (1), build (2, little-endian) and
  // a 16-byte name field. The 9-character name is filled up with 7 zeros.
  const Bytes expected = Concat({AnswerHeader(1, 0x12345, 24),
                                 {0, 0, 0, 0, 3, 1, 77, 0},
                                 {'P', 'l', 'c', '3', '0', ' ', 'A', 'p', 'p', 0, 0, 0, 0, 0, 0, 0}});
  EXPECT_EQ(raw, expected);
}

TEST(DeviceInfo, NameOfSixteenOrMoreIsCutToSixteenBytes) {
  plcsim::SimulatorConfig config;
  config.TcpPort = 0;
  // With 19 characters only "A" to "P" fit, and the field then has no terminating zero.
  config.DeviceName = "ABCDEFGHIJKLMNOPQRS";
  config.Version = 2, config.Revision = 11, config.Build = 0x1234;
  plcsim::PlcSimulator sim(config);
  ASSERT_TRUE(sim.Start());
  RawClient client;
  ASSERT_TRUE(client.Connect(sim.Port()));
  ASSERT_TRUE(client.Request(1, 1, {}));
  plcsim::AmsFrame frame;
  ASSERT_TRUE(client.ReadFrame(&frame));
  EXPECT_EQ(frame.Payload, Concat({{0, 0, 0, 0, 2, 11, 0x34, 0x12},
                                   Bytes(config.DeviceName.begin(), config.DeviceName.begin() + 16)}));
}

TEST_F(CommandTest, ReadAnswerByteByByte) {
  sim->WriteMemory(0x4020, 100, {0xA1, 0xB2, 0xC3, 0xD4, 0xE5});
  // The read starts one byte into the written data and stops one byte before its end, so a wrong
  // offset or length shows up. The data length 11 is result (4), byte count (4) and 3 bytes.
  const Bytes raw = RawExchange(2, 7, ReadPayload(0x4020, 101, 3));
  EXPECT_EQ(raw, Concat({AnswerHeader(2, 7, 11), {0, 0, 0, 0, 3, 0, 0, 0, 0xB2, 0xC3, 0xD4}}));
}

TEST_F(CommandTest, WriteStoresDataAndAnswersResultOnly) {
  const Bytes raw = RawExchange(3, 8, WritePayload(0xF030, 10, {1, 2, 3}));
  EXPECT_EQ(raw, Concat({AnswerHeader(3, 8, 4), {0, 0, 0, 0}}));
  // Reads one byte more on either side to show that the write didn't spill over.
  EXPECT_EQ(sim->ReadMemory(0xF030, 9, 5), (Bytes{0, 1, 2, 3, 0}));
}

TEST_F(CommandTest, ReadWriteOnAreaWritesThenReadsFromTheSameOffset) {
  sim->WriteMemory(0xF020, 0, {9, 9, 9, 9, 7, 7});
  // Writes 4 bytes but reads 6: the leading 1, 2, 3, 4 prove that the write came first, and the
  // trailing 7, 7 that the rest of the area kept its values.
  const Bytes raw = RawExchange(9, 9, ReadWritePayload(0xF020, 0, 6, {1, 2, 3, 4}));
  EXPECT_EQ(raw, Concat({AnswerHeader(9, 9, 14), {0, 0, 0, 0, 6, 0, 0, 0, 1, 2, 3, 4, 7, 7}}));
}

TEST_F(CommandTest, SumReadAnswersResultsThenBlocksAndZeroFillsAFailedItem) {
  sim->WriteMemory(0x4020, 0, {0x11, 0x22});
  sim->WriteMemory(0xF030, 4, {0x33, 0x44, 0x55, 0x66});
  // The read block is three 4-byte results and then 2 + 3 + 4 data bytes, 21 in all. The failed
  // middle item still takes its 3 bytes, so the third block stays at the offset a client computes
  // from the requested lengths. The overall result remains 0.
  const Bytes raw = RawExchange(9, 10, SumReadPayload({{0x4020, 0, 2}, {0x1234, 0, 3}, {0xF030, 4, 4}}));
  EXPECT_EQ(raw, Concat({AnswerHeader(9, 10, 8 + 21),
                         {0, 0, 0, 0, 21, 0, 0, 0},
                         U32s({0, 1794, 0}),
                         {0x11, 0x22, 0, 0, 0, 0x33, 0x44, 0x55, 0x66}}));
}

TEST_F(CommandTest, SumReadWithoutItemsAnswersNothingButResult) {
  const Bytes raw = RawExchange(9, 11, SumReadPayload({}));
  EXPECT_EQ(raw, Concat({AnswerHeader(9, 11, 8), {0, 0, 0, 0, 0, 0, 0, 0}}));
}

// Entries in order (the third overlaps the first and wins), one result each;
// an entry in an unknown area fails alone.
TEST_F(CommandTest, SumWriteCarriesTheEntriesOutInOrderWithOneResultEach) {
  // Three entries of group, offset and length come first, then their data back to back. 0xB1
  // belongs to the failing entry and must still be skipped, or the third entry would store 0xB1,
  // 0xC1 instead of 0xC1, 0xC2.
  const Bytes request =
      Concat({U32s({0x4020, 0, 2, 0x1234, 0, 1, 0x4020, 1, 2}), {0xA1, 0xA2, 0xB1, 0xC1, 0xC2}});
  // For a sum command the index offset carries the number of entries (3), and the read length is 4
  // bytes of result for each (12).
  const Bytes raw = RawExchange(9, 12, ReadWritePayload(0xF081, 3, 12, request));
  EXPECT_EQ(raw, Concat({AnswerHeader(9, 12, 8 + 12), {0, 0, 0, 0, 12, 0, 0, 0}, U32s({0, 1794, 0})}));
  EXPECT_EQ(sim->ReadMemory(0x4020, 0, 4), (Bytes{0xA1, 0xC1, 0xC2, 0}));
  const plcsim::RecordedRequest recorded = sim->Requests().at(0);
  ASSERT_EQ(recorded.SumEntries.size(), 3u);
  EXPECT_EQ(recorded.SumEntries[2].IndexOffset, 1u);
  EXPECT_EQ(recorded.SumEntries[2].Length, 2u);
}

struct ErrorCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters and
  // digits.
  const char *name;
  uint16_t command;
  Bytes payload;
  int32_t result;
  size_t answerSize;  // 8 for a read-type command, 4 otherwise
};

// Each case runs on a simulator freshly started by SetUp, so memory written by one case can't
// reach another.
class ErrorTest : public SimFixture, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ErrorTest, AnswersTheAdsErrorWithoutTouchingMemory) {
  const ErrorCase &c = GetParam();
  const plcsim::AmsFrame frame = Exchange(c.command, 5, c.payload);
  EXPECT_EQ(frame.StateFlags, 0x0005);
  EXPECT_EQ(frame.InvokeId, 5u);
  ASSERT_EQ(frame.Payload.size(), c.answerSize);
  EXPECT_EQ(ResultOf(frame), c.result);
  if (c.answerSize == 8) {
    // The byte count after the result is zero: a failed read carries no data.
    EXPECT_EQ(Bytes(frame.Payload.begin() + 4, frame.Payload.end()), (Bytes{0, 0, 0, 0}));
  }
  // The failing writes to 0x4020 aim at these last 6 bytes. A write clipped at the end of the area
  // instead of refused would leave traces here, such as 1, 2 at 65534 for WriteBeyondArea.
  EXPECT_EQ(sim->ReadMemory(0x4020, 65530, 6), Bytes(6, 0));
}

// The first offset outside an area; a read of 4 at kEnd - 3 is one byte too long.
const uint32_t kEnd = 65536;
// The results are 1793 for an unknown command, 1794 for an unknown group, 1795 for a range outside
// the area and 1797 for lengths that don't fit together. Some cases aim at 32-bit overflow: offset
// 0xFFFFFFFF plus 2 wraps to 1, and a count of 0x40000000 times 12 or times 4 wraps to 0, which
// would match the empty payload and the read length 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorTest,
    ::testing::Values(
        ErrorCase{"ReadUnknownGroup", 2, ReadPayload(0x4021, 0, 4), 1794, 8},
        ErrorCase{"ReadBeyondArea", 2, ReadPayload(0x4020, kEnd - 3, 4), 1795, 8},
        ErrorCase{"ReadOffsetWrapsAround", 2, ReadPayload(0x4020, 0xFFFFFFFF, 2), 1795, 8},
        ErrorCase{"ReadHugeLength", 2, ReadPayload(0x4020, 0, 0xFFFFFFFF), 1795, 8},
        ErrorCase{"ReadPayloadShort", 2, U32s({0x4020, 0}), 1797, 8},
        ErrorCase{"WriteUnknownGroup", 3, WritePayload(0x1000, 0, {1}), 1794, 4},
        ErrorCase{"WriteBeyondArea", 3, WritePayload(0x4020, kEnd - 2, {1, 2, 3}), 1795, 4},
        ErrorCase{"WriteLengthFieldTooLong", 3, Concat({U32s({0x4020, kEnd - 6, 9}), {1, 2, 3}}), 1797, 4},
        ErrorCase{"ReadWriteBeyondArea", 9, ReadWritePayload(0x4020, kEnd - 2, 2, {1, 2, 3}), 1795, 8},
        ErrorCase{"ReadWriteUnknownGroup", 9, ReadWritePayload(0x5000, 0, 2, {}), 1794, 8},
        ErrorCase{"SumReadWriteLengthNot12n", 9, ReadWritePayload(0xF080, 2, 10, U32s({0x4020, 0, 1})), 1797,
                  8},
        ErrorCase{"SumReadReadLengthWrong", 9, ReadWritePayload(0xF080, 1, 9, U32s({0x4020, 0, 4})), 1797, 8},
        ErrorCase{"SumReadHugeCount", 9, ReadWritePayload(0xF080, 0x40000000, 0, {}), 1797, 8},
        ErrorCase{"SumWriteReadLengthNot4n", 9,
                  ReadWritePayload(0xF081, 1, 5, Concat({U32s({0x4020, kEnd - 1, 1}), {1}})), 1797, 8},
        ErrorCase{"SumWriteDataShort", 9,
                  ReadWritePayload(0xF081, 1, 4, Concat({U32s({0x4020, kEnd - 2, 2}), {1}})), 1797, 8},
        ErrorCase{"SumWriteHugeCount", 9, ReadWritePayload(0xF081, 0x40000000, 0, {}), 1797, 8},
        ErrorCase{"UnknownCommand", 5, {}, 1793, 4}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SimFixture, RecordsEveryFieldOfEachRequest) {
  const Bytes payload = SumReadPayload({{0x4020, 2, 2}, {0xF020, 0, 1}});
  // Built here rather than by Request, to have the exact bytes for the RawFrame comparison below.
  const Bytes sent = plcsim::BuildAmsFrame(kDevice, kClient, 9, 0x0004, 0, 31, payload);
  ASSERT_TRUE(client.Send(sent));
  ASSERT_TRUE(client.Request(3, 32, WritePayload(0xF030, 6, {5, 6})));
  ASSERT_TRUE(client.Request(2, 33, ReadPayload(0x4020, 8, 16)));
  // The answers are never read, so this wait is what ensures that all three requests are recorded
  // before they are looked at.
  ASSERT_TRUE(sim->WaitForRequests(3, kWaitMs));
  const auto requests = sim->Requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto &sum = requests[0];
  EXPECT_EQ(sum.Connection, 1);
  EXPECT_EQ(sum.CommandId, 9);
  EXPECT_EQ(sum.StateFlags, 0x0004);
  EXPECT_EQ(sum.InvokeId, 31u);
  EXPECT_EQ(Bytes(sum.Target.NetId, sum.Target.NetId + 6), Bytes(kDevice.NetId, kDevice.NetId + 6));
  EXPECT_EQ(sum.Target.Port, 851);
  EXPECT_EQ(Bytes(sum.Source.NetId, sum.Source.NetId + 6), Bytes(kClient.NetId, kClient.NetId + 6));
  EXPECT_EQ(sum.Source.Port, 32905);
  EXPECT_EQ(sum.IndexGroup, 0xF080u);
  EXPECT_EQ(sum.IndexOffset, 2u);
  // Two results of 4 bytes plus 2 + 1 data bytes; the write length is two entries of 12 bytes.
  EXPECT_EQ(sum.ReadLength, 11u);
  EXPECT_EQ(sum.WriteLength, 24u);
  ASSERT_EQ(sum.SumEntries.size(), 2u);
  EXPECT_EQ(sum.SumEntries[1].IndexGroup, 0xF020u);
  EXPECT_EQ(sum.SumEntries[0].IndexOffset, 2u);
  EXPECT_EQ(sum.SumEntries[0].Length, 2u);
  EXPECT_EQ(sum.RawFrame, sent);
  EXPECT_EQ(requests[1].InvokeId, 32u);
  EXPECT_EQ(requests[1].WriteLength, 2u);
  EXPECT_EQ(requests[1].WriteData, (Bytes{5, 6}));
  EXPECT_EQ(requests[2].InvokeId, 33u);
  EXPECT_EQ(requests[2].IndexOffset, 8u);
  EXPECT_EQ(requests[2].ReadLength, 16u);
  sim->ClearRequests();
  EXPECT_EQ(sim->RequestCount(), 0u);
}

// Only requests are answered: other state flags are recorded, counted as
// rejected and passed over, and the connection goes on.
TEST_F(SimFixture, FrameWithOtherStateFlagsIsRecordedButNotAnswered) {
  // 0x0104 contains the request flag 0x0004 plus another bit, so the field has to be compared as a
  // whole.
  for (uint16_t flags : {0x0001, 0x0005, 0x0104}) {
    ASSERT_TRUE(
        client.Send(plcsim::BuildAmsFrame(kDevice, kClient, 2, flags, 0, 4, ReadPayload(0x4020, 0, 2))));
  }
  ASSERT_TRUE(client.Request(2, 5, ReadPayload(0x4020, 0, 2)));
  plcsim::AmsFrame frame;
  ASSERT_TRUE(client.ReadFrame(&frame));
  // The frames before carry invoke id 4, so an answer to one of them would arrive first and show
  // here.
  EXPECT_EQ(frame.InvokeId, 5u) << "the frames before were answered";
  EXPECT_EQ(frame.StateFlags, 0x0005);
  EXPECT_EQ(ResultOf(frame), 0);
  EXPECT_EQ(sim->Requests().at(0).StateFlags, 0x0001);
  EXPECT_EQ(sim->RejectedFrames(), 3);
}

TEST_F(SimFixture, OnRequestSeesTheRequestBeforeTheAnswer) {
  // The callback writes the invoke id to the byte being read, so the answer holds 42 only if the
  // callback has finished before the read is carried out. It calls back into the simulator, which
  // therefore must allow WriteMemory at this point.
  sim->OnRequest([this](const plcsim::RecordedRequest &r) {
    sim->WriteMemory(0x4020, 0, {static_cast<uint8_t>(r.InvokeId)});
  });
  const plcsim::AmsFrame frame = Exchange(2, 42, ReadPayload(0x4020, 0, 1));
  EXPECT_EQ(frame.Payload, (Bytes{0, 0, 0, 0, 1, 0, 0, 0, 42}));
}

TEST(Memory, OutsideTheAreasThrows) {
  plcsim::PlcSimulator sim;
  // One byte past the end throws, while the same two bytes at 65534 fit exactly. Memory can be
  // used without Start.
  EXPECT_THROW(sim.WriteMemory(0x4020, 65535, {1, 2}), std::out_of_range);
  EXPECT_THROW(sim.ReadMemory(0x9000, 0, 1), std::out_of_range);
  sim.WriteMemory(0x4020, 65534, {1, 2});
  EXPECT_EQ(sim.ReadMemory(0x4020, 65534, 2), (Bytes{1, 2}));
}

TEST(ExampleData, ValuesOfATick) {
  struct Case {
    uint32_t tick;
    uint16_t counter;
    int16_t wave;
    uint8_t bit, inputs;
  };
  // The counter is the tick modulo 65536, so 65552 gives 16. The wave is a triangle of period 80
  // that rises by 50 a tick from -1000 to 1000 at tick 40 and falls again: 65552 modulo 80 is 32,
  // and -1000 + 32 * 50 is 600. The bit is 1 shifted by the tick modulo 8.
  const Case cases[] = {{0, 0, -1000, 0x01, 0x55}, {9, 9, -550, 0x02, 0xAA},   {40, 40, 1000, 0x01, 0x55},
                        {60, 60, 0, 0x10, 0x55},   {79, 79, -950, 0x80, 0xAA}, {65552, 16, 600, 0x01, 0x55}};
  for (const Case &c : cases) {
    plcsim::DeviceMemory memory(64);
    plcsim::ExampleData::Apply(memory, c.tick, 1234);
    uint8_t b[48];
    ASSERT_EQ(memory.Read(0x4020, 0, 48, b), 0);
    SCOPED_TRACE(c.tick);
    EXPECT_EQ(b[0] | (b[1] << 8), c.counter);
    // The cast restores the sign: -1000 is stored as 0xFC18, which would otherwise compare as
    // 64536.
    EXPECT_EQ(static_cast<int16_t>(b[2] | (b[3] << 8)), c.wave);
    EXPECT_EQ(b[4] | (b[5] << 8), 1234);
    EXPECT_EQ(b[8], c.bit);
    EXPECT_STREQ(reinterpret_cast<const char *>(b + 16), "Hello from PLC");
    // The write word at offset 32 belongs to clients, so the example data must leave it zero.
    EXPECT_EQ(Bytes(b + 32, b + 36), Bytes(4, 0));
    // Reuses the buffer, so the checks on area 0x4020 have to come before this.
    ASSERT_EQ(memory.Read(0xF020, 0, 1, b), 0);
    EXPECT_EQ(b[0], c.inputs);
  }
}

TEST(ExampleData, MovesWhileRunningAndLeavesTheWriteWordAlone) {
  plcsim::PlcSimulator sim;
  sim.WriteMemory(0x4020, 32, {1, 2, 3, 4});
  sim.StartExampleData(5);
  bool moved = false;
  for (int i = 0; i < 2000 && !moved; ++i) {
    // Waits for the counter to get past 1, so that a single update isn't taken for running data.
    // The loop gives up after 2000 sleeps of 10 ms, about 20 seconds.
    moved = sim.ReadMemory(0x4020, 0, 2) != Bytes{0, 0} && sim.ReadMemory(0x4020, 0, 2) != Bytes{1, 0};
    if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  sim.StopExampleData();
  EXPECT_TRUE(moved);
  EXPECT_EQ(sim.ReadMemory(0x4020, 32, 4), (Bytes{1, 2, 3, 4}));
}

}  // namespace
}  // namespace plcsim_test
