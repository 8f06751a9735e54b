// Reads through Driver against a router and device that misbehave: answers
// that are stale, duplicated or from the wrong AMS port are never taken for
// the read's own, a router's error answer fails the read and the port goes on,
// and a peer that chatters never holds a read beyond TimeOut.
#include "E2eFixture.h"

namespace e2e {
namespace {

// The statistics block's "Request timeouts" counter.
constexpr int kRequestTimeouts = 10;

class MisbehavingPeer : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    options_.timeOut = 400;
    OpenPort(options_);
    unit_ = OpenUnit();
  }
  // Writes `value` to the device and reads it back as one 16-bit word at
  // offset 40: the read's DriverError, and the value read when it is 0.
  int32_t ReadWord(uint16_t value, uint16_t *got) {
    sim().WriteMemory(kMemory, 80, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)});
    auto read = Queue({kRead, 8, 40, 16, 1}, unit_);
    Session().Call(read->Dcb());
    EXPECT_TRUE(Done(*read));
    // Handed back once, and only once.
    SleepMs(20);
    EXPECT_EQ(testsupport::CompletionTracker::Count(read->Dcb()), 1);
    *got = static_cast<uint16_t>(read->Data()[0] | (read->Data()[1] << 8));
    return (*read)->DriverError;
  }
  PortOptions options_;
  int16_t unit_ = 0;
};

plcsim::Fault With(void (*set)(plcsim::Fault &)) {
  plcsim::Fault f;
  set(f);
  return f;
}

struct AnswerCase {
  const char *name;
  plcsim::Fault fault;
};

class WrongAnswers : public MisbehavingPeer, public ::testing::WithParamInterface<AnswerCase> {};

// Each read's value differs from the one before, so an answer taken from an
// earlier exchange would show.
TEST_P(WrongAnswers, EveryReadGetsItsOwnValue) {
  sim().SetFault(GetParam().fault);
  for (uint16_t value = 0x1111; value < 0x1111 * 6; value = static_cast<uint16_t>(value + 0x1111)) {
    uint16_t got = 0;
    ASSERT_EQ(ReadWord(value, &got), 0);
    EXPECT_EQ(got, value);
  }
  sim().SetFault({});
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WrongAnswers,
    ::testing::Values(AnswerCase{"StaleAnswerFirst", With([](plcsim::Fault &f) { f.StaleFirst = true; })},
                      AnswerCase{"Duplicate", With([](plcsim::Fault &f) { f.Duplicate = true; })},
                      AnswerCase{"AmsHeaderError", With([](plcsim::Fault &f) { f.AmsErrorCode = 0x745; })},
                      AnswerCase{"OversizedFrameFirst",
                                 With([](plcsim::Fault &f) { f.OversizedFrameBefore = 1u << 20; })}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(MisbehavingPeer, RouterErrorFailsTheReadAndThePortGoesOn) {
  sim().QueueFault(With([](plcsim::Fault &f) { f.RouterError = 6; }));
  uint16_t got = 0;
  EXPECT_EQ(ReadWord(0x1234, &got), 32);
  EXPECT_EQ(ReadWord(0x4321, &got), 0);
  EXPECT_EQ(got, 0x4321);
}

TEST_F(MisbehavingPeer, AnswerFromTheWrongAmsPortIsNeverTaken) {
  sim().QueueFault(With([](plcsim::Fault &f) { f.WrongPort = true; }));
  uint16_t got = 0;
  EXPECT_EQ(ReadWord(0x1234, &got), 32);
  EXPECT_EQ(Statistic(kRequestTimeouts), 1u) << "the read ended by time-out";
}

// The statistics block's "Rx bytes" and "Rx packets".
constexpr int kRxBytes = 5;
constexpr int kRxPackets = 7;

// A 64-byte read answered in 5-byte pieces 250 ms apart, with TimeOut 1200:
// the answer takes more than five seconds and its header alone 1750 ms, but
// no silence comes near TimeOut, so the read succeeds, and "Rx bytes" counts
// every byte the device sent.
TEST_F(MisbehavingPeer, AnAnswerInSlowPiecesStillArrives) {
  ClosePort();
  options_.timeOut = 1200;
  OpenPort(options_);
  unit_ = OpenUnit();
  std::vector<uint8_t> values(64);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint8_t>(7 * i + 3);
  sim().WriteMemory(kMemory, 0, values);
  const uint32_t rxBytes = Statistic(kRxBytes), rxPackets = Statistic(kRxPackets);
  plcsim::Fault slow;
  slow.SegmentSize = 5;
  slow.SegmentPauseMs = 250;
  sim().QueueFault(slow);
  auto read = Queue({kRead, 8, 0, 8, 64}, unit_);
  Session().Call(read->Dcb());
  ASSERT_TRUE(WaitCount(read->Dcb(), 1, 60000));
  EXPECT_EQ(static_cast<int>((*read)->DriverError), 0);
  EXPECT_EQ(std::vector<uint8_t>(read->Data(), read->Data() + 64), values);
  EXPECT_EQ(Statistic(kRequestTimeouts), 0u);
  EXPECT_EQ(Statistic(kRxBytes) - rxBytes, 38u + 8u + 64u) << "the header, the read's head and the data";
  EXPECT_EQ(Statistic(kRxPackets) - rxPackets, 1u);
}

class Chattering : public MisbehavingPeer, public ::testing::WithParamInterface<plcsim::ChatterKind> {};

// Bytes arrive every 20 ms, far more often than TimeOut (400 ms), but none of
// them belongs to the read's answer, which never comes: the read fails by
// time-out and is handed back once.
TEST_P(Chattering, AReadWithoutAnswerEndsByTimeOut) {
  sim().SetChatter({GetParam(), 20});
  sim().QueueFault(With([](plcsim::Fault &f) { f.Drop = true; }));
  uint16_t got = 0;
  EXPECT_EQ(ReadWord(0x1234, &got), 32);
  EXPECT_EQ(Statistic(kRequestTimeouts), 1u);
  sim().SetChatter({});
}

INSTANTIATE_TEST_SUITE_P(Kinds, Chattering,
                         ::testing::Values(plcsim::ChatterKind::Unsolicited, plcsim::ChatterKind::ZeroLength,
                                           plcsim::ChatterKind::SlowSender),
                         [](const auto &info) { return std::string(plcsim::ChatterName(info.param)); });

}  // namespace
}  // namespace e2e
