// The request timer: unit opens, device texts, the watch limit and the rates.
#include <cstring>

#include "E2eFixture.h"
#include "StandInHost.h"

namespace e2e {
namespace {

constexpr int32_t kVersionType = 0x10000000;
constexpr int32_t kNameType = 0x11000000;

using RequestTimer = DriverTest;

TEST_F(RequestTimer, UnitOpenWhileDisconnectedFailsWithConnectionFailed) {
  sim().RefuseConnections(true);
  OpenPort({}, "127.0.0.1:" + std::to_string(sim().Port()));
  auto open = StartUnit("851");
  ASSERT_TRUE(Done(*open));
  EXPECT_EQ(+(*open)->DriverError, 23);
  EXPECT_EQ(+(*open)->HostStatus, 8200);
  EXPECT_NE(TraceText().find("Reason: ConnectionFailed"), std::string::npos);
}

// Two units: the first one's device information fails, the second one's answer
// is held, so the first unit stays failed while the timer answers its open.
TEST_F(RequestTimer, UnitOpenOfAFailedDeviceFailsWithRequestHasFailed) {
  FailFirstDeviceHoldSecond();
  OpenPort();
  auto first = StartUnit("851");
  auto second = StartUnit("852");
  ASSERT_TRUE(Done(*first));
  EXPECT_EQ(+(*first)->DriverError, 23);
  ASSERT_TRUE(Done(*second));
  EXPECT_EQ(+(*second)->DriverError, 0);
  EXPECT_NE(TraceText().find("Reason: RequestHasFailed"), std::string::npos);
}

// After a failed device-information read the unit is taken as online again on
// a later pass without reading anything: the trace says so, and does not claim
// a read that succeeded.
TEST_F(RequestTimer, RetryAfterAFailedDeviceReadIsTracedAsARetry) {
  // The trace file holds the lines of the program's earlier tests too.
  const size_t before = TraceText().size();
  plcsim::Fault fail;
  fail.AdsError = 1793;
  sim().QueueFault(fail);
  OpenPort();
  auto open = StartUnit("851");
  ASSERT_TRUE(Done(*open));
  EXPECT_EQ(+(*open)->DriverError, 23);
  auto read = Queue({kRead, 8, 0, 8, 1}, (*open)->UnitIndex);
  Session().Call(read->Dcb());
  ASSERT_TRUE(Done(*read));
  EXPECT_EQ(+(*read)->DriverError, 0);
  const std::string trace = TraceText().substr(before);
  EXPECT_NE(trace.find("Could not read Device Info -> Device Unit851 is offline"), std::string::npos);
  EXPECT_NE(trace.find("Device Unit851: trying again after a failed device information read"),
            std::string::npos);
  EXPECT_EQ(trace.find("Read Device info ok -> Device Unit851 is online"), std::string::npos);
}

// The device information request is never answered (and TimeOut is long), so
// the unit open waits until the host clock passes three quarters of WatchTime.
TEST_F(RequestTimer, WaitingUnitOpenFailsAfterTheWatchLimit) {
  auto open = StartUnitWithUnansweredDeviceInfo();
  SleepMs(100);
  EXPECT_EQ(testsupport::CompletionTracker::Count(open->Dcb()), 0);
  // Well below the limit of 22500 ms, then past it.
  standin::AdvanceHostClock(15000);
  SleepMs(200);
  EXPECT_EQ(testsupport::CompletionTracker::Count(open->Dcb()), 0);
  standin::AdvanceHostClock(8000);
  ASSERT_TRUE(Done(*open));
  EXPECT_EQ(+(*open)->DriverError, 21);
  EXPECT_NE(TraceText().find("Reason: WatchtimeTimeout"), std::string::npos);
}

struct TextCase {
  const char *name;
  int32_t unitType;
  int8_t rawType;
  int32_t error;
  const char *text;  // expected data area text when error is 0, else the reason
};

class DeviceTexts : public DriverTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(DeviceTexts, AnsweredFromTheDeviceInformation) {
  const TextCase &c = GetParam();
  OpenPort();
  const int16_t unit = OpenUnit();
  auto read = Queue({kRead, c.unitType, 0, 8, 1}, unit);
  (*read)->RawType = c.rawType;
  std::memset(read->Data(), 0x55, 64);
  Session().Call(read->Dcb());
  ASSERT_TRUE(Done(*read));
  EXPECT_EQ(+(*read)->DriverError, c.error);
  if (c.error == 0) {
    EXPECT_STREQ(reinterpret_cast<const char *>(read->Data()), c.text);
  } else {
    EXPECT_EQ(+read->Data()[0], 0x55);
    EXPECT_NE(TraceText().find(std::string("Reason: ") + c.text), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, DeviceTexts,
    ::testing::Values(TextCase{"Version", kVersionType, 7, 0, "v3.1.0 (Build 77)"},
                      TextCase{"Name", kNameType, 7, 0, "Plc30 App"},
                      TextCase{"VersionNotText", kVersionType, 4, 24, "DeviceVersionBadDataType"},
                      TextCase{"NameNotText", kNameType, 0, 24, "DeviceNameBadDataType"}),
    [](const ::testing::TestParamInfo<TextCase> &info) { return std::string(info.param.name); });

TEST_F(RequestTimer, RatesAfterATenSecondWindow) {
  PortOptions options;
  options.maxReads = 1;
  OpenPort(options);
  const int16_t unit = OpenUnit();
  // Each cycle reads one tag of 10 values. The first window (15 cycles) ends
  // when the clock is moved on; the second (25 cycles) lasts 15 s and is still
  // divided by 10. A read is handed back before its cycle is counted, so the
  // last cycle of a window may be counted in the next one: the counts are
  // chosen so that the quotient is the same either way, while the values are
  // counted before the hand-back and are exact.
  auto cycles = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto read = Queue({kRead, 8, 2 * i, 16, 10}, unit);
      (*read)->RawType = 3;
      Session().Call(read->Dcb());
      ASSERT_TRUE(Done(*read));
      ASSERT_EQ(+(*read)->DriverError, 0);
    }
  };
  cycles(15);
  standin::AdvanceHostClock(10000);
  ASSERT_TRUE(Eventually([&] { return Statistic(3) == 1; })) << Statistic(3);
  EXPECT_EQ(Statistic(2), 15u);
  cycles(25);
  standin::AdvanceHostClock(15000);
  ASSERT_TRUE(Eventually([&] { return Statistic(3) == 2; })) << Statistic(3);
  EXPECT_EQ(Statistic(2), 25u);
}

// With every ControlQueue empty the timer has nothing to answer: at Delay 0 it
// is not run back to back but about five times over an idle second (it waits
// 200 ms, or less when the rate window ends sooner), so that a request queued
// on a ControlQueue meanwhile is still answered soon.
TEST_F(RequestTimer, IdlePortAtDelayZeroTicksRarely) {
  PortOptions options;
  options.delay = 0;
  OpenPort(options);
  OpenUnit();
  SleepMs(100);  // the tick that answered the open has armed the idle period
  const uint64_t before = standin::TimerHandlerCalls();
  SleepMs(1000);
  EXPECT_LE(standin::TimerHandlerCalls() - before, 3u) << "ticks over one idle second";
  // A request on a ControlQueue is still answered by the next tick.
  auto name = Queue({kRead, kNameType, 0, 8, 1});
  (*name)->RawType = 7;
  Session().Call(name->Dcb());
  ASSERT_TRUE(Done(*name));
  EXPECT_EQ(+(*name)->DriverError, 0);
}

// An idle port ticks rarely, yet a device version or name read queued on it
// (or a unit open of a known device) does not wait for the next tick: the
// queueing wakes the connection thread, which answers the control queues. So
// the answer comes with no tick in between; a tick may still fall between by
// chance, so the test looks for one answer without a tick out of three.
TEST_F(RequestTimer, AControlRequestOnAnIdlePortIsAnsweredWithoutWaitingForATick) {
  OpenPort();
  const int16_t unit = OpenUnit();
  SleepMs(100);
  int withoutTick = 0;
  for (int round = 0; round < 3 && withoutTick == 0; ++round) {
    auto name = Queue({kRead, kNameType, 0, 8, 1}, unit);
    (*name)->RawType = 7;
    const uint64_t ticks = standin::TimerHandlerCalls();
    Session().Call(name->Dcb());
    ASSERT_TRUE(Done(*name));
    const bool ticked = standin::TimerHandlerCalls() != ticks;
    EXPECT_EQ(+(*name)->DriverError, 0);
    EXPECT_STREQ(static_cast<const char *>((*name)->DataArea), "Plc30 App");
    auto open = StartUnit("851");
    ASSERT_TRUE(Done(*open));
    EXPECT_EQ(+(*open)->DriverError, 0);
    if (!ticked && standin::TimerHandlerCalls() == ticks) ++withoutTick;
  }
  EXPECT_EQ(withoutTick, 1) << "every answer waited for a tick";
}

}  // namespace
}  // namespace e2e
