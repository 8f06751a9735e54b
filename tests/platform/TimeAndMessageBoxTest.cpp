// Local time, the monotonic clock and the message box sink.
#include <gtest/gtest.h>

#include <string>

#include "Platform.h"

namespace {

TEST(GetLocalTime, FieldsAreInRange) {
  platform::LocalTime t = platform::GetLocalTime();
  EXPECT_GE(t.Year, 2020u);
  EXPECT_GE(t.Month, 1u);
  EXPECT_LE(t.Month, 12u);
  EXPECT_GE(t.Day, 1u);
  EXPECT_LE(t.Day, 31u);
  EXPECT_LT(t.Hour, 24u);
  EXPECT_LT(t.Minute, 60u);
  EXPECT_LT(t.Second, 61u);
  EXPECT_LT(t.Millisecond, 1000u);
}

TEST(MonotonicMs, AdvancesAcrossASleep) {
  uint64_t before = platform::MonotonicMs();
  platform::SleepMs(100);
  uint64_t after = platform::MonotonicMs();
  EXPECT_GE(after - before, 80u);  // some clocks tick in 16 ms steps
}

std::string g_seen;
int g_calls = 0;
void RecordingSink(const char *text) {
  g_seen = text;
  ++g_calls;
}

TEST(MessageBox, SinkReplacesTheBoxUntilCleared) {
  g_seen.clear();
  g_calls = 0;
  platform::SetMessageBoxSink(RecordingSink);
  platform::ShowMessageBox("Port 3: connection failed");
  EXPECT_EQ(g_seen, "Port 3: connection failed");
  EXPECT_EQ(g_calls, 1);

  platform::SetMessageBoxSink(nullptr);
  ::testing::internal::CaptureStderr();
  // The default: a box on Windows (returns at once without a display), the
  // text and a newline on standard error elsewhere.
  platform::ShowMessageBox("shown by the default");
  std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_calls, 1) << "the cleared sink is not called again";
#ifndef _WIN32
  EXPECT_EQ(written, "shown by the default\n");
#endif
}

}  // namespace
