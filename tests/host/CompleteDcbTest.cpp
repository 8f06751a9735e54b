// The completion step: host status mapping with the error report, the elapsed
// request time on the host clock, and Busy cleared before the host is called.
#include "HostFixture.h"
#include "NVRegionControl.h"

namespace {

// The int32_t parameter is a DriverError value and exists only in the TEST_P. The TEST_F cases
// share the fixture and must not call GetParam.
class CompleteDcbTest : public HostFixture, public ::testing::WithParamInterface<int32_t> {};

TEST_P(CompleteDcbTest, EveryErrorFailsAndIsReported) {
  NVR_ResetFailedDcbCount();
  Request r;
  r.dcb.Busy = 1;
  // Both status fields start at 9, which no outcome expects, so a pass proves that CompleteDCB
  // wrote them.
  r.dcb.HostStatus = 9;
  r.dcb.HostStatus2 = 9;
  r.dcb.DriverError = GetParam();
  r.dcb.RequestTime = standin::HostNow();
  // 42 is what Request::Completed returns: the completion function's result is passed on.
  EXPECT_EQ(CompleteDCB(&r.dcb), 42);
  EXPECT_EQ(+r.dcb.DriverError, GetParam());
  EXPECT_EQ(+r.dcb.HostStatus, GetParam() == 0 ? kHostStatusOk : kHostStatusFailed);
  EXPECT_EQ(+r.dcb.HostStatus2, 0);
  EXPECT_EQ(NVR_FailedDcbCount(), GetParam() == 0 ? 0 : 1);
  EXPECT_EQ(Request::completions, 1);
  // Taken inside the completion function and preset to -1, so 0 means it ran and saw Busy already
  // cleared.
  EXPECT_EQ(Request::busyInCompletion, 0);
}

INSTANTIATE_TEST_SUITE_P(DriverErrors, CompleteDcbTest,
                         ::testing::Values(0, 15, 16, 17, 18, 21, 22, 23, 24, 26, 30, 32, 33, 35, -1, 12345));

TEST_F(CompleteDcbTest, RequestTimeBecomesTheElapsedTime) {
  Request r;
  r.dcb.RequestTime = standin::HostNow();
  standin::AdvanceHostClock(5000);
  CompleteDCB(&r.dcb);
  EXPECT_GE(+r.dcb.RequestTime, 5000u);
  EXPECT_LT(+r.dcb.RequestTime, 5000u + 600000u);
}

TEST_F(CompleteDcbTest, WithoutCompletionFunctionReturnsZero) {
  Request r;
  r.dcb.Completion = nullptr;
  r.dcb.Busy = 1;
  EXPECT_EQ(CompleteDCB(&r.dcb), 0);
  EXPECT_EQ(+r.dcb.Busy, 0);
}

TEST_F(CompleteDcbTest, WithoutHostCallbackTheTimeFallsBackToZero) {
  HostCallback = nullptr;
  Request r;
  // The time has to become 0, not the wrapped unsigned difference 0 - 1234.
  r.dcb.RequestTime = 1234;
  CompleteDCB(&r.dcb);
  EXPECT_EQ(+r.dcb.RequestTime, 0u);
  EXPECT_EQ(HostTimeStamp(), 0u);
  EXPECT_EQ(HostTimerCreate(1, nullptr), -1);
}

TEST_F(CompleteDcbTest, QueuedTimeLivesAtByte256) {
  Request r;
  SetQueuedTime(&r.dcb, 0x11223344u);
  // Stored little-endian: the low byte 0x44 comes first, the high byte 0x11 last.
  EXPECT_EQ(r.data[256], 0x44);
  EXPECT_EQ(r.data[259], 0x11);
  EXPECT_EQ(GetQueuedTime(&r.dcb), 0x11223344u);
}

}  // namespace
