// The frame parser and the receive thread's frame handling in memory: streams
// fed whole, split at every byte boundary and byte by byte give the same frames;
// several frames in one read; short length fields, empty and oversized frames;
// the match with an armed request and the time-out rule.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ADSRcvThread.h"
#include "AdsTestSupport.h"
#include "AmsFrameParser.h"
#include "AmsTcp.h"
#include "HostServices.h"
#include "PendingRequest.h"
#include "PlcSimulator.h"
#include "Statistics.h"

using namespace adstest;

namespace {

using Bytes = std::vector<uint8_t>;

// These repeat the fixture's net ids in the simulator's address type and have to stay equal to
// kTargetNetId and kLocalNetId.
const plcsim::AmsAddress kTarget{{5, 6, 7, 8, 1, 1}, kTargetAmsPort};
const plcsim::AmsAddress kLocal{{192, 168, 0, 10, 1, 1}, kLocalAmsPort};

// An answer travels from the PLC to this side, so kLocal is the frame's target and `source` its
// sender. Tests vary source and flags to build frames that must not match a request.
Bytes Answer(uint32_t invokeId, const Bytes &payload, uint16_t command = kAdsCmdRead,
             const plcsim::AmsAddress &source = kTarget, uint16_t flags = kStateFlagsResponse) {
  return plcsim::BuildAmsFrame(kLocal, source, command, flags, 0, invokeId, payload);
}

// The payload of a Read answer: result 0, the length, the data.
Bytes ReadPayload(const Bytes &data, int32_t result = 0) {
  Bytes p;
  // The result is made unsigned before shifting, so negative results give well-defined bytes,
  // lowest first. Four data bytes make a 12-byte payload and, with 6 + 32 header bytes, a 50-byte
  // frame.
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(static_cast<uint32_t>(result) >> (8 * i)));
  const uint32_t n = static_cast<uint32_t>(data.size());
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(n >> (8 * i)));
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A header whose AMS/TCP length is below 32, then nothing of its own.
Bytes ShortHeader(uint32_t length) {
  // Only the lowest length byte is filled, which is enough for lengths below 32. Even with length
  // 4 or 31 no further bytes follow: the next AMS/TCP header starts right behind these six.
  return Bytes{0, 0, static_cast<uint8_t>(length), 0, 0, 0};
}

// A frame that announces `dataLength` bytes and carries them (filler 0xA5).
Bytes Oversized(uint32_t invokeId, uint32_t dataLength) {
  Bytes frame = Answer(invokeId, Bytes(dataLength, 0xA5));
  return frame;
}

// Writes down everything the parser reports.
struct Recorder final : AmsFrameHandler {
  struct Frame {
    AmsHeaderFields fields;
    Bytes data;
    bool operator==(const Frame &o) const {
      // The header fields are compared as raw bytes, so a difference in any field makes the frames
      // unequal.
      return std::memcmp(&fields, &o.fields, sizeof fields) == 0 && data == o.data;
    }
  };
  // Short length fields are recorded here too, so this list can be longer than `frames`.
  std::vector<uint32_t> tcpLengths;
  std::vector<Frame> frames;
  int oversized = 0;
  // Sum of the bytes reported for all pieces, headers and data alike, including data that is
  // passed over and not kept.
  uint64_t pieceBytes = 0;

  bool OnTcpHeader(const uint8_t *, uint32_t tcpLength) override {
    tcpLengths.push_back(tcpLength);
    return true;
  }
  void OnAmsHeader(const uint8_t *, const AmsHeaderFields &) override {}
  void OnOversizedFrame(const AmsHeaderFields &) override { ++oversized; }
  // `soFar` already includes `count`, so the order count <= soFar <= pieceLength has to hold at
  // every report.
  void OnPieceBytes(uint32_t pieceLength, uint32_t count, uint32_t soFar) override {
    EXPECT_LE(soFar, pieceLength);
    EXPECT_LE(count, soFar);
    pieceBytes += count;
  }
  bool OnFrame(const uint8_t *, const AmsHeaderFields &fields, const uint8_t *data, uint32_t kept) override {
    // The data is copied, so the recorded frame does not depend on the parser's buffer after the
    // call. `kept` can be smaller than the announced DataLength when a frame is oversized.
    frames.push_back({fields, Bytes(data, data + kept)});
    return true;
  }
  void OnBufferFailure(uint32_t) override { ADD_FAILURE() << "buffer failure"; }
};

// Feeds `stream` in pieces that end at the given cut points.
Recorder FeedCut(const Bytes &stream, const std::vector<size_t> &cuts, uint32_t *capacity = nullptr) {
  uint8_t tcp[6], ams[32];
  AmsFrameParser parser(tcp, ams);
  Recorder r;
  size_t at = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(stream.size());
  for (size_t end : ends) {
    EXPECT_TRUE(parser.Feed(stream.data() + at, end - at, r));
    at = end;
  }
  // Read after the last piece, while the parser still exists, so that a test can check how far the
  // data buffer has grown.
  if (capacity != nullptr) *capacity = parser.DataCapacity();
  return r;
}

struct StreamCase {
  const char *name;
  Bytes stream;
  size_t frames;      // complete frames in it
  size_t tcpHeaders;  // AMS/TCP headers read
};

// The two counts differ where a header brings no complete frame. Three short headers and two
// answers give 5 headers but 2 frames. The trailing case ends with a header announcing 40 bytes
// and only two of them, so it has 2 headers and 1 frame. The oversized frame counts as a frame,
// because its end is reported too.
std::vector<StreamCase> StreamCases() {
  return {
      {"OneAnswer", Answer(1, ReadPayload({1, 2, 3, 4})), 1, 1},
      {"ThreeFramesInOneRead",
       Concat({Answer(7, ReadPayload({9})), Answer(8, {}), Answer(9, ReadPayload({1, 2, 3, 4, 5, 6}))}), 3,
       3},
      {"ShortLengthFieldsBetweenFrames",
       Concat({ShortHeader(0), Answer(1, ReadPayload({1})), ShortHeader(4), ShortHeader(31),
               Answer(2, {0, 0, 0, 0})}),
       2, 5},
      {"EmptyFramesOnly", Concat({Answer(1, {}), Answer(2, {}), Answer(3, {})}), 3, 3},
      {"OversizedFrameThenAnswer",
       Concat({Oversized(5, kRxDataKeepLimit + 1000), Answer(6, ReadPayload({7, 7}))}), 2, 2},
      {"TrailingPartialFrame", Concat({Answer(1, ReadPayload({1})), Bytes{0, 0, 40, 0, 0, 0, 1, 2}}), 1, 2},
  };
}

class ParserStreamTest : public ::testing::TestWithParam<StreamCase> {};

// The stream fed in one read is checked against the expected counts and then serves as the
// reference for every split.
TEST_P(ParserStreamTest, EverySplitGivesTheSameFrames) {
  const StreamCase &c = GetParam();
  const Recorder whole = FeedCut(c.stream, {});
  EXPECT_EQ(whole.frames.size(), c.frames);
  EXPECT_EQ(whole.tcpLengths.size(), c.tcpHeaders);
  // Each stream byte must be reported exactly once. A byte lost or counted twice at a piece border
  // would change this sum.
  EXPECT_EQ(whole.pieceBytes, c.stream.size());
  // Both ends are included, so an empty first read and an empty last read are covered along with
  // every real split.
  for (size_t cut = 0; cut <= c.stream.size(); ++cut) {
    const Recorder split = FeedCut(c.stream, {cut});
    ASSERT_EQ(split.frames, whole.frames) << "cut at " << cut;
    ASSERT_EQ(split.tcpLengths, whole.tcpLengths) << "cut at " << cut;
  }
  std::vector<size_t> everyByte;
  // Cuts from 1 to size - 1, plus the end that FeedCut adds, make every read exactly one byte
  // long.
  for (size_t i = 1; i < c.stream.size(); ++i) everyByte.push_back(i);
  const Recorder bytewise = FeedCut(c.stream, everyByte);
  EXPECT_EQ(bytewise.frames, whole.frames);
  EXPECT_EQ(bytewise.pieceBytes, c.stream.size());
}

// The case name becomes part of the test name, so it has to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Streams, ParserStreamTest, ::testing::ValuesIn(StreamCases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(AmsFrameParserTest, FramesCarryTheirHeaderFieldsAndData) {
  const Recorder r =
      FeedCut(Concat({Answer(7, ReadPayload({9, 8}), kAdsCmdRead), Answer(8, {}, kAdsCmdWrite)}), {});
  ASSERT_EQ(r.frames.size(), 2u);
  EXPECT_EQ(r.frames[0].fields.InvokeId, 7u);
  EXPECT_EQ(r.frames[0].fields.CommandId, kAdsCmdRead);
  EXPECT_EQ(r.frames[0].fields.StateFlags, kStateFlagsResponse);
  EXPECT_EQ(r.frames[0].data, ReadPayload({9, 8}));
  // An empty payload still yields a frame, with data length 0.
  EXPECT_EQ(r.frames[1].fields.InvokeId, 8u);
  EXPECT_EQ(r.frames[1].fields.DataLength, 0u);
}

TEST(AmsFrameParserTest, OversizedDataIsPassedOverWithoutGrowingTheBuffer) {
  // Far above the keep limit, so nearly all of the data has to be skipped and not stored.
  const uint32_t huge = 3u * 1024 * 1024;
  uint32_t capacity = 0;
  // Fed in reads of the receive thread's size.
  const Bytes stream = Concat({Oversized(5, huge), Answer(6, ReadPayload({1, 2}))});
  std::vector<size_t> cuts;
  for (size_t at = kRxReadSize; at < stream.size(); at += kRxReadSize) cuts.push_back(at);
  const Recorder r = FeedCut(stream, cuts, &capacity);
  EXPECT_EQ(r.oversized, 1);
  ASSERT_EQ(r.frames.size(), 2u);
  // The header keeps the announced length while the data stops at the keep limit. Comparing the
  // two tells a handler that the data was cut.
  EXPECT_EQ(r.frames[0].fields.DataLength, huge);
  EXPECT_EQ(r.frames[0].data.size(), kRxDataKeepLimit);
  // The next answer is found only if the parser counts the skipped bytes to the exact end of the
  // oversized frame.
  EXPECT_EQ(r.frames[1].data, ReadPayload({1, 2})) << "framing kept behind the oversized frame";
  EXPECT_LE(capacity, kRxDataKeepLimit);
}

TEST(AmsFrameParserTest, AnnouncedLengthsUpToTheTopAreOnlyCounted) {
  uint8_t tcp[6], ams[32];
  AmsFrameParser parser(tcp, ams);
  Recorder r;
  Bytes header = Answer(1, {});
  // Offset 26 is the 6-byte AMS/TCP header plus 20 bytes of AMS header: two addresses of 8 bytes,
  // command and flags of 2 each. The AMS/TCP length still says 32, so the test also shows that the
  // data length decides how much data is awaited.
  PutLe32(header.data() + 26, 0xFFFFFFFFu);  // data length
  ASSERT_TRUE(parser.Feed(header.data(), header.size(), r));
  const Bytes chunk(kRxReadSize, 0);
  // 64 reads stay far below the announced size, so the frame remains open: the position advances,
  // the buffer stays within its limit and no frame is reported.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(parser.Feed(chunk.data(), chunk.size(), r));
  EXPECT_TRUE(parser.InFrameData());
  EXPECT_EQ(parser.PieceLength(), 0xFFFFFFFFu);
  EXPECT_EQ(parser.PieceSoFar(), 64u * kRxReadSize);
  EXPECT_LE(parser.DataCapacity(), kRxDataKeepLimit);
  EXPECT_TRUE(r.frames.empty());
}

// ---- The receive thread's handling of frames, in memory -------------------------

class RcvHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_ = port_.Port();
    p_->RspEvent = new platform::ManualEvent();
    // A socket that is never connected stands for the connection: the handler
    // only looks at whether there is one.
    AtomicStore(p_->sdPLC, platform::SocketCreateTcp());
    ASSERT_NE(AtomicLoad(p_->sdPLC), platform::kNoSocket);
  }
  void Arm(uint32_t invokeId, uint8_t *response, uint32_t size) {
    rcvtest::ArmPendingRequest(p_, kTarget.NetId, kTarget.Port, invokeId, response, size);
  }
  // Feeds the stream the way the receive thread does, in reads ending at `cuts`.
  void Receive(const Bytes &stream, const std::vector<size_t> &cuts = {}) {
    AmsFrameParser parser(p_->RxTcpHeader, p_->RxAmsHeader);
    RcvFrameHandler handler(p_);
    size_t at = 0;
    for (size_t k = 0; k <= cuts.size(); ++k) {
      const size_t end = k < cuts.size() ? cuts[k] : stream.size();
      ASSERT_TRUE(ADSRcvBytes(p_, parser, handler, stream.data() + at, end - at));
      at = end;
    }
  }
  TestPort port_;
  PortContext *p_ = nullptr;
};

// Each lookalike differs from the armed request in one point: invoke id, sender port, sender net
// id or state flags. Each carries different data, so a wrong match would show in `got`. The
// matching answer comes last, behind a zero-length header.
TEST_F(RcvHandlerTest, OnlyTheMatchingAnswerIsTakenAtEverySplit) {
  plcsim::AmsAddress otherPort = kTarget;
  otherPort.Port = static_cast<uint16_t>(kTarget.Port + 1);
  plcsim::AmsAddress otherNet = kTarget;
  otherNet.NetId[5] = 9;
  const Bytes stream = Concat({Answer(41, ReadPayload({0xBA, 0xD0, 0, 0})),  // stale invoke id
                               Answer(42, ReadPayload({1, 1, 1, 1}), kAdsCmdRead, otherPort),
                               Answer(42, ReadPayload({2, 2, 2, 2}), kAdsCmdRead, otherNet),
                               Answer(42, ReadPayload({3, 3, 3, 3}), kAdsCmdRead, kTarget, 0x0004),
                               ShortHeader(0), Answer(42, ReadPayload({0x11, 0x22, 0x33, 0x44}))});
  for (size_t cut = 0; cut <= stream.size(); cut += 7) {
    uint8_t got[4] = {};
    // An answer completes the request, so every pass arms it again with a fresh buffer.
    Arm(42, got, sizeof got);
    Receive(stream, {cut});
    // Everything ran on this thread, so the event must already be set; a zero wait only asks for
    // its state.
    ASSERT_TRUE(p_->RspEvent->Wait(0)) << cut;
    EXPECT_EQ(p_->RspResult, 0);
    EXPECT_EQ(p_->RspBytes, 4u);
    const uint8_t expected[4] = {0x11, 0x22, 0x33, 0x44};
    ASSERT_EQ(std::memcmp(got, expected, 4), 0) << "cut at " << cut;
  }
  // Five frames count as packets in each pass, the short header does not. The stream has 5 * 50 +
  // 6 = 256 bytes, so cuts 0, 7, ... 252 make 256 / 7 + 1 = 37 passes and 185 packets.
  EXPECT_EQ(port_.Stat(kStatRxPackets), 5u * (stream.size() / 7 + 1));
}

TEST_F(RcvHandlerTest, MatchedOversizedAnswerIsASizeFailureAndCopiesNothing) {
  uint8_t got[8];
  // Filled with a marker, so that bytes copied into the buffer would show.
  std::memset(got, 0xEE, sizeof got);
  Arm(3, got, sizeof got);
  // The small frame behind the oversized one proves that framing goes on; both count as received
  // packets.
  const Bytes stream = Concat({Answer(3, ReadPayload(Bytes(kRxDataKeepLimit * 4, 0x5A))), Answer(4, {})});
  Receive(stream, {100, 20000, 40000});
  ASSERT_TRUE(p_->RspEvent->Wait(0));
  EXPECT_EQ(p_->RspResult, 0);
  // RspResult is the result sent by the PLC and stays 0. The failure shows in RspBytes, which
  // reports the announced length and so exceeds the 8 bytes asked for.
  EXPECT_EQ(p_->RspBytes, kRxDataKeepLimit * 4);
  EXPECT_EQ(got[0], 0xEE);
  EXPECT_EQ(port_.Stat(kStatRxPackets), 2u);
}

// Whether the request's clock (LastTxRxTime) moves when bytes arrive in two
// reads, the first ending after `cut` bytes.
struct ClockCase {
  const char *name;
  Bytes stream;
  size_t cut;
  bool moves;
};

plcsim::AmsAddress OtherNet() {
  plcsim::AmsAddress other = kTarget;
  other.NetId[5] = 9;
  return other;
}

std::vector<ClockCase> ClockCases() {
  const Bytes answer = Answer(5, ReadPayload({1, 2, 3, 4}));
  return {
      {"OwnAnswerStreamingIn", answer, kFrameHeaderSize + 3, true},
      // The header of the own answer, as far as it is in, may be the answer.
      {"OwnAnswerHeaderOnlyPartly", answer, 20, true},
      {"OwnAnswerTcpHeaderOnlyPartly", answer, 3, true},
      {"OwnAnswerAllButTheLastHeaderByte", answer, kFrameHeaderSize - 1, true},
      {"OtherInvokeIdHeaderPartly", Answer(4, ReadPayload({1, 2, 3, 4})), kFrameHeaderSize - 1, false},
      {"OtherSourceHeaderPartly", Answer(5, ReadPayload({1, 2, 3, 4}), kAdsCmdRead, OtherNet()), 20, false},
      {"RequestFlagsHeaderPartly", Answer(5, ReadPayload({1, 2, 3, 4}), kAdsCmdRead, kTarget, 0x0004), 25,
       false},
      {"HeaderOfAnAnswerTooLongForTheRequest", Answer(5, ReadPayload(Bytes(4000, 1))), 5, false},
      {"UnrelatedFrameStreamingIn", Answer(4, ReadPayload({1, 2, 3, 4})), kFrameHeaderSize + 3, false},
      {"ZeroLengthFrames", Concat({ShortHeader(0), ShortHeader(0), ShortHeader(0)}), 9, false},
      {"AnswerTooLongForTheRequest", Answer(5, ReadPayload(Bytes(4000, 1))), kFrameHeaderSize + 100, false},
  };
}

// RcvHandlerTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class RcvClockTest : public RcvHandlerTest, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(RcvClockTest, OnlyTheOwnAnswerKeepsTheRequestAlive) {
  const ClockCase &c = GetParam();
  uint8_t got[4];
  Arm(5, got, sizeof got);
  // Far enough back that a fresh time stamp cannot equal it by chance. The unsigned subtraction
  // may wrap, which does no harm because the test only compares for equality.
  const uint32_t sent = HostTimeStamp() - 100000;  // sent long ago
  AtomicStore(p_->LastTxRxTime, sent);
  AmsFrameParser parser(p_->RxTcpHeader, p_->RxAmsHeader);
  RcvFrameHandler handler(p_);
  // Only the first read is fed. The rest of the stream would complete the answer and hide what the
  // partial read did to the clock.
  ASSERT_TRUE(ADSRcvBytes(p_, parser, handler, c.stream.data(), c.cut));
  EXPECT_EQ(AtomicLoad(p_->LastTxRxTime) != sent, c.moves);
}

// A header that agreed with the answer while it arrived but turned out to be
// another frame's uses up what headers may do for the request: after it only
// the answer's own data moves the clock, so frames that keep looking like the
// answer cannot hold the request for ever.
TEST_F(RcvHandlerTest, AHeaderThatWasNoAnswerEndsTheHeaderRuleForTheRequest) {
  uint8_t got[4];
  Arm(5, got, sizeof got);
  AmsFrameParser parser(p_->RxTcpHeader, p_->RxAmsHeader);
  RcvFrameHandler handler(p_);
  const Bytes lookalike = Answer(4, ReadPayload({9, 9, 9, 9}));
  const Bytes answer = Answer(5, ReadPayload({1, 2, 3, 4}));
  const Bytes stream = Concat({lookalike, answer, lookalike});
  const size_t cuts[] = {20, lookalike.size() + 20, lookalike.size() + kFrameHeaderSize + 2,
                         stream.size() - 10};
  const bool moves[] = {true, false, true, false};
  size_t at = 0;
  for (size_t i = 0; i < 4; ++i) {
    const uint32_t sent = HostTimeStamp() - 100000;
    AtomicStore(p_->LastTxRxTime, sent);
    ASSERT_TRUE(ADSRcvBytes(p_, parser, handler, stream.data() + at, cuts[i] - at));
    EXPECT_EQ(AtomicLoad(p_->LastTxRxTime) != sent, moves[i]) << "read " << i;
    at = cuts[i];
  }
  ASSERT_TRUE(p_->RspEvent->Wait(0));
  EXPECT_EQ(p_->RspBytes, 4u);
}

INSTANTIATE_TEST_SUITE_P(Streams, RcvClockTest, ::testing::ValuesIn(ClockCases()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
