// Device notifications in memory: the check of a notification payload, and
// the receive thread's handling of Device Notification frames against a port's
// notification table (samples from the unit's own address only; unknown
// handles, wrong sizes and overrunning counts dropped and never copied; a
// sample without data ends its notification; a write makes samples stale).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ADSRcvThread.h"
#include "AdsTestSupport.h"
#include "AmsFrameParser.h"
#include "AmsTcp.h"
#include "CADSSymbol.h"
#include "NotificationStream.h"
#include "Notifications.h"
#include "PendingRequest.h"
#include "PlcSimulator.h"
#include "ReadRangeItem.h"
#include "Statistics.h"

using namespace adstest;

namespace {

using Bytes = std::vector<uint8_t>;

// Unit 0's notifications take samples from this address only. Frames built with another net id or
// port as source must be dropped.
const plcsim::AmsAddress kTarget{{5, 6, 7, 8, 1, 1}, kTargetAmsPort};
const plcsim::AmsAddress kLocal{{192, 168, 0, 10, 1, 1}, kLocalAmsPort};

// Appends the value low byte first, the order used on the wire: 0x4020 becomes 20 40 00 00.
void Put32(Bytes &b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

struct Sample {
  uint32_t handle;
  Bytes data;
  uint32_t size;  // as announced; normally data.size()
};
Sample S(uint32_t handle, Bytes data) {
  // The size is taken before the move. Read after it, in the initializer's third place, it would
  // come from a vector whose bytes are already gone.
  const uint32_t n = static_cast<uint32_t>(data.size());
  return Sample{handle, std::move(data), n};
}

// A payload of stamps of samples; `lengthDelta` is added to the length field.
Bytes Payload(const std::vector<std::vector<Sample>> &stamps, int lengthDelta = 0,
              uint32_t stampCountDelta = 0) {
  // The body is built first because the length field in front counts everything behind itself. One
  // stamp with one 2-byte sample gives 4 (stamp count) + 12 (time and sample count) + 8 (handle
  // and size) + 2 = 26, so the payload is 30 bytes long.
  Bytes body;
  // Raising only the announced count, not the stamps written, makes a payload that promises more
  // stamps than it holds.
  Put32(body, static_cast<uint32_t>(stamps.size()) + stampCountDelta);
  uint64_t time = 132000000000000000ull;
  for (const auto &stamp : stamps) {
    // The 64-bit time goes out as two halves, low half first. Each stamp is 10000 later than the
    // one before.
    Put32(body, static_cast<uint32_t>(time));
    Put32(body, static_cast<uint32_t>(time >> 32));
    time += 10000;
    Put32(body, static_cast<uint32_t>(stamp.size()));
    for (const Sample &s : stamp) {
      Put32(body, s.handle);
      Put32(body, s.size);
      body.insert(body.end(), s.data.begin(), s.data.end());
    }
  }
  Bytes p;
  // The sum is done in signed int so that a negative delta can shorten the announced length while
  // the bytes themselves stay complete.
  Put32(p, static_cast<uint32_t>(static_cast<int>(body.size()) + lengthDelta));
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// ---- The payload check ------------------------------------------------------------

struct StreamCase {
  const char *name;
  Bytes payload;
  NotificationStreamStatus status;
  // Compared only when the status is Ok. The failing cases carry 0, which is also the number of
  // samples that may be visited.
  uint32_t samples;
};

// Most cases vary the 30-byte payload whose length field is 26. A delta of 1 announces 27 with 26
// present. A delta of -1 leaves one byte for a 2-byte sample. A delta of -14 leaves 12, and after
// the 4-byte stamp count only 8 remain for a 12-byte stamp head.
std::vector<StreamCase> StreamCases() {
  Bytes bigCount = Payload({{S(1, {1, 2})}});
  // Offset 16 is 4 (length) + 4 (stamp count) + 8 (time), the low byte of the sample count, which
  // goes from 1 to 255.
  bigCount[16] = 0xFF;  // the first stamp's sample count
  Bytes hugeSize = Payload({{S(1, {1, 2})}});
  // Offset 27 is the top byte of the size, behind the 8-byte head, the 12-byte stamp head and the
  // 4-byte handle. The size becomes 0x80000002, which would be negative if handled as a signed
  // number.
  hugeSize[8 + 12 + 4 + 3] = 0x80;  // the sample's size
  return {
      {"OneSample", Payload({{S(1, {1, 2})}}), NotificationStreamStatus::Ok, 1},
      {"StampsAndSamples", Payload({{S(1, {1, 2}), S(2, {3, 4, 5, 6})}, {}, {S(1, {7, 8})}}),
       NotificationStreamStatus::Ok, 3},
      {"NoStamps", Payload({}), NotificationStreamStatus::Ok, 0},
      {"SampleWithoutData", Payload({{S(9, {})}}), NotificationStreamStatus::Ok, 1},
      {"Empty", Bytes{}, NotificationStreamStatus::ShortHead, 0},
      {"SevenBytes", Bytes(7, 0), NotificationStreamStatus::ShortHead, 0},
      {"LengthTooSmallForCount", Bytes{3, 0, 0, 0, 0, 0, 0, 0}, NotificationStreamStatus::ShortHead, 0},
      {"LengthBeyondPayload", Payload({{S(1, {1, 2})}}, 1), NotificationStreamStatus::LengthOverrun, 0},
      {"LengthShortOfSample", Payload({{S(1, {1, 2})}}, -1), NotificationStreamStatus::SampleOverrun, 0},
      {"LengthShortOfStampHead", Payload({{S(1, {1, 2})}}, -14), NotificationStreamStatus::StampOverrun, 0},
      {"StampCountBeyond", Payload({{S(1, {1, 2})}}, 0, 1), NotificationStreamStatus::StampOverrun, 0},
      {"StampCountHuge", Payload({{S(1, {1, 2})}}, 0, 0xFFFFFFF0u), NotificationStreamStatus::StampOverrun,
       0},
      {"SampleCountHuge", bigCount, NotificationStreamStatus::StampOverrun, 0},
      {"SampleSizeHuge", hugeSize, NotificationStreamStatus::SampleOverrun, 0},
      {"ExactLength", Payload({{S(1, {1, 2})}}, 0), NotificationStreamStatus::Ok, 1},
  };
}

class StreamCheckTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamCheckTest, CountsAreHeldAgainstTheBytes) {
  const StreamCase &c = GetParam();
  uint32_t samples = 12345;
  EXPECT_EQ(CheckNotificationStream(c.payload.data(), static_cast<uint32_t>(c.payload.size()), &samples),
            c.status);
  if (c.status == NotificationStreamStatus::Ok) {
    EXPECT_EQ(samples, c.samples);
  }
  uint32_t visited = 0;
  EXPECT_EQ(ForEachNotificationSample(c.payload.data(), static_cast<uint32_t>(c.payload.size()),
                                      [&](const NotificationSample &s) {
                                        ++visited;
                                        // Every sample lies inside the payload.
                                        EXPECT_LE(s.Data + s.Size, c.payload.data() + c.payload.size());
                                      }),
            c.status);
  // A bad payload yields no visit at all, even when its first sample is intact, as in
  // StampCountBeyond. The whole payload has to be checked before the first callback, or a receiver
  // would act on half a frame.
  EXPECT_EQ(visited, c.status == NotificationStreamStatus::Ok ? c.samples : 0u);
}

INSTANTIATE_TEST_SUITE_P(Payloads, StreamCheckTest, ::testing::ValuesIn(StreamCases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The first payload is checked over its own 30 bytes, with the extra byte beyond them. The second
// has a length field of 27 and 31 bytes, so 4 + 27 fits exactly, yet the single stamp ends at 30
// and one announced byte belongs to nothing. Both calls also show that the sample count may be
// omitted with a null pointer.
TEST(NotificationStreamTest, BytesBehindTheAnnouncedLengthAreOutsideTheStream) {
  Bytes p = Payload({{S(1, {1, 2})}});
  const uint32_t announced = static_cast<uint32_t>(p.size());
  p.push_back(0xEE);  // behind the length: the frame's, not the stream's
  EXPECT_EQ(CheckNotificationStream(p.data(), announced, nullptr), NotificationStreamStatus::Ok);
  // Inside the announced length, a byte left after the last stamp is an error.
  Bytes q = Payload({{S(1, {1, 2})}}, 1);
  q.push_back(0xEE);
  EXPECT_EQ(CheckNotificationStream(q.data(), static_cast<uint32_t>(q.size()), nullptr),
            NotificationStreamStatus::TrailingBytes);
}

TEST(NotificationStreamTest, AddRequestIsFortyBytesWithZeroReserve) {
  uint8_t r[kAddNotificationRequestSize];
  // The fill value makes a reserve byte that was not written show up as 0xCC in the comparison.
  std::memset(r, 0xCC, sizeof r);
  PutAddNotificationRequest(r, 0x4020, 20, 8, kNotifyOnChange, 0, 100);
  const Bytes expected = {0x20, 0x40, 0, 0, 20, 0, 0, 0, 8, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0,
                          100,  0,    0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(r, r + sizeof r), expected);
}

// ---- Frames of the device against the port's table --------------------------------

const CADSSymbol kWord = ReadRangeItem(0x4020, 10, 2);
const CADSSymbol kDword = ReadRangeItem(0x4020, 20, 4);
// The same area, offset and size as kWord, but placed on unit 1 below, so that a lookup ignoring
// the unit would return the wrong sample.
const CADSSymbol kOtherUnitWord = ReadRangeItem(0x4020, 10, 2);

// Feeds built frames straight into the parser and handler, with no receive thread and no
// simulator. The table starts with three notifications: handles 7 (2 bytes) and 8 (4 bytes) on
// unit 0, and 9 (2 bytes) on unit 1.
class NotificationFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_ = port_.Port();
    p_->RspEvent = new platform::ManualEvent();
    AtomicStore(p_->sdPLC, platform::SocketCreateTcp());
    ASSERT_NE(AtomicLoad(p_->sdPLC), platform::kNoSocket);
    // Unit 1 gets its own AMS port so that a frame's source address tells the two units apart.
    port_.Unit(1)->TargetAmsPort = kTargetAmsPort + 1;
    p_->UseNotifications = 1;
    p_->MaxNotifications = 500;
    ASSERT_TRUE(CreateNotifications(p_));
    ASSERT_TRUE(PlaceNotification(p_, port_.Unit(0), kWord, 7));
    ASSERT_TRUE(PlaceNotification(p_, port_.Unit(0), kDword, 8));
    ASSERT_TRUE(PlaceNotification(p_, port_.Unit(1), kOtherUnitWord, 9));
  }
  void TearDown() override { FreeNotifications(p_); }

  // The defaults build a valid notification: flags 4, which mark a command and not a response, and
  // invoke id 0.
  Bytes Frame(const Bytes &payload, const plcsim::AmsAddress &source = kTarget, uint16_t flags = 4,
              uint16_t command = kAdsCmdDeviceNotification) {
    return plcsim::BuildAmsFrame(kLocal, source, command, flags, 0, 0, payload);
  }
  // Passes the stream on in pieces of the given size, the last one shorter if need be; 0 means all
  // at once. Parser and handler are new on each call, so a frame must be complete within one call.
  // A failed ASSERT leaves only this helper, and the calling test goes on.
  void Receive(const Bytes &stream, size_t piece = 0) {
    AmsFrameParser parser(p_->RxTcpHeader, p_->RxAmsHeader);
    RcvFrameHandler handler(p_);
    if (piece == 0) piece = stream.size();
    for (size_t at = 0; at < stream.size(); at += piece) {
      ASSERT_TRUE(ADSRcvBytes(p_, parser, handler, stream.data() + at, std::min(piece, stream.size() - at)));
    }
  }
  // The fresh sample of a range, or empty.
  Bytes SampleOf(const CADSSymbol &item, int unit = 0) {
    // An empty result can't be mistaken for a sample, since the ranges used here are 2 or 4 bytes
    // long.
    Bytes out(item.ByteSize);
    if (!FreshNotificationSample(p_, port_.Unit(unit), item, out.data())) return {};
    return out;
  }

  TestPort port_;
  PortContext *p_ = nullptr;
};

TEST_F(NotificationFrameTest, SamplesOfTheUnitsOwnAddressArriveAtEverySplit) {
  const Bytes stream = Frame(Payload({{S(7, {1, 2}), S(8, {3, 4, 5, 6})}, {S(7, {9, 10})}}));
  // The frame has 38 header bytes and 64 payload bytes. Pieces of 37 split it into 37, 37 and 28,
  // so the first piece ends one byte before the header is complete.
  for (size_t piece : {size_t{0}, size_t{1}, size_t{5}, size_t{37}}) {
    SCOPED_TRACE(piece);
    Receive(stream, piece);
    EXPECT_EQ(SampleOf(kWord), (Bytes{9, 10}));  // the later stamp's sample wins
    EXPECT_EQ(SampleOf(kDword), (Bytes{3, 4, 5, 6}));
    EXPECT_EQ(SampleOf(kOtherUnitWord, 1), Bytes{});
  }
  EXPECT_EQ(LiveNotifications(p_), 3);
}

// No case may leave a fresh sample, and the table is shared, so a sample copied by one case would
// show in the following ones too. In OverrunAfterGoodSample the intact sample for handle 7 must be
// dropped along with the cut one.
TEST_F(NotificationFrameTest, ForeignAndMalformedSamplesAreDroppedUncopied) {
  plcsim::AmsAddress otherNet = kTarget;
  otherNet.NetId[5] = 9;
  plcsim::AmsAddress unitOne = kTarget;
  unitOne.Port = kTargetAmsPort + 1;
  struct Case {
    const char *name;
    Bytes stream;
  } cases[] = {
      {"OtherNetId", Frame(Payload({{S(7, {1, 2})}}), otherNet)},
      {"OtherUnitsAddress", Frame(Payload({{S(7, {1, 2})}}), unitOne)},
      {"UnknownHandle", Frame(Payload({{S(77, {1, 2})}}))},
      {"WrongSize", Frame(Payload({{S(7, {1, 2, 3})}}))},
      {"ShortSize", Frame(Payload({{S(8, {1, 2})}}))},
      {"OverrunAfterGoodSample", Frame(Payload({{S(7, {1, 2}), S(8, {3, 4, 5, 6})}}, -1))},
      {"StampCountOverrun", Frame(Payload({{S(7, {1, 2})}}, 0, 1))},
      {"ResponseFlags", Frame(Payload({{S(7, {1, 2})}}), kTarget, kStateFlagsResponse)},
      {"OtherCommand", Frame(Payload({{S(7, {1, 2})}}), kTarget, 4, kAdsCmdRead)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const size_t traceFrom = TraceSize();
    const uint32_t packets = port_.Stat(kStatRxPackets);
    Receive(c.stream);
    EXPECT_EQ(port_.Stat(kStatRxPackets), packets + 1);  // read in full and counted
    EXPECT_EQ(SampleOf(kWord), Bytes{});
    EXPECT_EQ(SampleOf(kDword), Bytes{});
    EXPECT_EQ(SampleOf(kOtherUnitWord, 1), Bytes{});
    const std::string name = c.name;
    // These two frames are not device notifications by their flags or command, so no notification
    // trace is asked of them.
    if (name != "ResponseFlags" && name != "OtherCommand") {
      EXPECT_EQ(CountTraceLines("ADSRcvThread: Device notification", traceFrom), 1);
    }
  }
  EXPECT_EQ(LiveNotifications(p_), 3);
}

// A size of 0 removes the entry for handle 7 and its stored sample, taking the live count from 3
// to 2, while handle 8 keeps its data.
TEST_F(NotificationFrameTest, SampleWithoutDataEndsItsNotification) {
  Receive(Frame(Payload({{S(7, {1, 2}), S(8, {3, 4, 5, 6})}})));
  Receive(Frame(Payload({{S(7, {})}})));
  EXPECT_EQ(SampleOf(kWord), Bytes{});
  EXPECT_EQ(SampleOf(kDword), (Bytes{3, 4, 5, 6}));
  EXPECT_EQ(LiveNotifications(p_), 2);
  // Its handle is unknown from now on.
  const size_t traceFrom = TraceSize();
  Receive(Frame(Payload({{S(7, {5, 6})}})));
  EXPECT_EQ(SampleOf(kWord), Bytes{});
  EXPECT_EQ(CountTraceLines("unknown handles dropped", traceFrom), 1);
}

TEST_F(NotificationFrameTest, WriteToOverlappingBytesMakesTheSampleStaleUntilANewOne) {
  Receive(Frame(Payload({{S(7, {1, 2}), S(8, {3, 4, 5, 6})}})));
  // Byte 11 is the last of kWord's bytes 10 to 11, so an overlap of one byte is enough to make the
  // whole sample stale.
  CADSSymbol write = ReadRangeItem(0x4020, 11, 1);  // the second byte of kWord
  write.Command = 5;
  NoteCompletedItem(p_, port_.Unit(0), write, 5, 0);
  EXPECT_EQ(SampleOf(kWord), Bytes{});
  EXPECT_EQ(SampleOf(kDword), (Bytes{3, 4, 5, 6}));
  // Writes elsewhere (another area, other bytes, another unit) leave it alone.
  for (const auto &[unit, item] : {std::pair<int, CADSSymbol>{0, ReadRangeItem(0xF030, 20, 4)},
                                   {0, ReadRangeItem(0x4020, 24, 2)},
                                   {0, ReadRangeItem(0x4020, 16, 4)},
                                   {1, ReadRangeItem(0x4020, 20, 4)}}) {
    NoteCompletedItem(p_, port_.Unit(unit), item, 5, 0);
  }
  EXPECT_EQ(SampleOf(kDword), (Bytes{3, 4, 5, 6}));
  // Staleness doesn't end the notification: the next sample for the same handle is fresh again.
  Receive(Frame(Payload({{S(7, {0x11, 0x22})}})));
  EXPECT_EQ(SampleOf(kWord), (Bytes{0x11, 0x22}));
}

TEST_F(NotificationFrameTest, EndOfTheConnectionEndsEveryNotification) {
  Receive(Frame(Payload({{S(7, {1, 2}), S(8, {3, 4, 5, 6})}})));
  EndNotifications(p_);
  EXPECT_EQ(LiveNotifications(p_), 0);
  EXPECT_EQ(SampleOf(kWord), Bytes{});
  // The handles are forgotten with the connection, so a late frame carrying handle 7 finds no
  // entry.
  Receive(Frame(Payload({{S(7, {1, 2})}})));
  EXPECT_EQ(SampleOf(kWord), Bytes{});
}

// With UseNotifications 0 a Device Notification frame is what it is today: a
// frame that answers nothing, counted and dropped, also while a request with
// the frame's invoke id waits.
TEST(NotificationOffTest, DeviceFrameIsCountedAndDroppedAsBefore) {
  TestPort port;
  PortContext *p = port.Port();
  p->RspEvent = new platform::ManualEvent();
  AtomicStore(p->sdPLC, platform::SocketCreateTcp());
  ASSERT_EQ(p->Notifications, nullptr);
  uint8_t response[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  // The waiting request has the frame's source address and invoke id 0, so only the flags and
  // command are left to show that the frame is no answer to it.
  rcvtest::ArmPendingRequest(p, kTarget.NetId, kTarget.Port, 0, response, sizeof response);
  const Bytes stream =
      plcsim::BuildAmsFrame(kLocal, kTarget, kAdsCmdDeviceNotification, 4, 0, 0, Payload({{S(7, {1, 2})}}));
  AmsFrameParser parser(p->RxTcpHeader, p->RxAmsHeader);
  RcvFrameHandler handler(p);
  ASSERT_TRUE(ADSRcvBytes(p, parser, handler, stream.data(), stream.size()));
  EXPECT_EQ(port.Stat(kStatRxPackets), 1u);
  // A wait of 0 ms only polls the event. It must still be unset, as setting it would wake the
  // requester without an answer.
  EXPECT_FALSE(p->RspEvent->Wait(0));
  EXPECT_EQ(response[0], 0xAA);
}

}  // namespace
