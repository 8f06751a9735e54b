// Host callback services: one-shot timers on host timer threads, the
// host clock and its elapsed-time service, timer refusal, unknown services.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "StandInHost.h"

namespace {

using standin::HostCallbackEntry;

// Handlers are plain functions that receive only a port number, so they report through these
// globals. The port indexes g_calls and must stay within 0 to 7; port 7 is kept for the sentinel
// of FlushDueTimers. The values are atomic because handlers run on timer threads while the test
// reads them.
constexpr int kPorts = 8;
std::array<std::atomic<int>, kPorts> g_calls;
std::atomic<int32_t> g_selfReleaseHandle{-1};
std::atomic<bool> g_blockHandler{false};
std::atomic<bool> g_handlerEntered{false};

void ORV_CDECL CountingHandler(int32_t port) {
  ++g_calls[port];
}

// Counts last, so a test that sees the count knows that the release and the ignored arm have both
// returned.
void ORV_CDECL SelfReleasingHandler(int32_t port) {
  HostCallbackEntry(kServiceTimerRelease, g_selfReleaseHandle.load());
  HostCallbackEntry(kServiceTimerArm, g_selfReleaseHandle.load(), 0);  // ignored: released
  ++g_calls[port];
}

// Announces that it has started, then spins until g_blockHandler is false. A test that sets the
// flag must clear it, or the timer thread never gets out.
void ORV_CDECL BlockingHandler(int32_t port) {
  g_handlerEntered = true;
  while (g_blockHandler.load()) std::this_thread::yield();
  ++g_calls[port];
}

// Polls once a millisecond and gives up after 20 seconds. A condition that holds ends the wait at
// once, so the long limit costs time only on failure.
template <typename Condition>
bool WaitFor(Condition condition) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counters are globals and would otherwise carry over from the test before.
    for (auto &c : g_calls) c = 0;
    standin::SetTimerRefusal(false);
  }
  void TearDown() override {
    // May include handles that a test has already released; releasing those again is ignored.
    for (int32_t h : handles_) HostCallbackEntry(kServiceTimerRelease, h);
  }
  int32_t Create(int32_t port, HostTimerHandlerFn handler = CountingHandler) {
    int32_t h = HostCallbackEntry(kServiceTimerCreate, port, handler);
    // A refused timer answers -1 and leaves nothing to release.
    if (h > 0) handles_.push_back(h);
    return h;
  }
  static void Arm(int32_t handle, int32_t periodMs) { HostCallbackEntry(kServiceTimerArm, handle, periodMs); }
  // Every timer runs on a thread of its own: once the clock is past every
  // period the tests use, every timer that was armed has fired, and a
  // sentinel armed now fires too.
  void FlushDueTimers() {
    // 24 hours is beyond the longest period used here, 10 hours.
    standin::AdvanceHostClock(24u * 3600 * 1000);
    int32_t sentinel = Create(7);
    // Taken before arming, because port 7 keeps its count when a test flushes more than once.
    int before = g_calls[7];
    Arm(sentinel, 0);
    ASSERT_TRUE(WaitFor([&] { return g_calls[7] > before; }));
    standin::WaitForDueTimers();
  }
  std::vector<int32_t> handles_;
};

TEST_F(TimerTest, OneShotFiresOnceOnItsPort) {
  int32_t h = Create(1);
  ASSERT_GT(h, 0);
  Arm(h, 10);
  ASSERT_TRUE(WaitFor([] { return g_calls[1] == 1; }));
  FlushDueTimers();
  EXPECT_EQ(g_calls[1], 1);
  Arm(h, 0);  // armed again, it runs again once
  ASSERT_TRUE(WaitFor([] { return g_calls[1] == 2; }));
  FlushDueTimers();
  EXPECT_EQ(g_calls[1], 2);
}

TEST_F(TimerTest, ReArmingMovesTheDueTime) {
  int32_t later = Create(1);
  int32_t sooner = Create(2);
  Arm(later, 10);
  Arm(sooner, 3600 * 1000);
  // The two timers swap places. If the first due time of "later" still counted, port 1 would be
  // called after 10 ms.
  Arm(later, 3600 * 1000);  // moved an hour away
  Arm(sooner, 10);          // moved to now
  ASSERT_TRUE(WaitFor([] { return g_calls[2] == 1; }));
  EXPECT_EQ(g_calls[1], 0);
  FlushDueTimers();
  EXPECT_EQ(g_calls[1], 1);
}

TEST_F(TimerTest, ReleasedTimerNeverRunsAndItsHandleIsIgnored) {
  // Compared as a difference, so timers that exist already do not matter.
  int timers = standin::TimerCount();
  int32_t h = Create(1);
  EXPECT_EQ(standin::TimerCount(), timers + 1);
  Arm(h, 1000);
  HostCallbackEntry(kServiceTimerRelease, h);
  EXPECT_EQ(standin::TimerCount(), timers);
  // The handle is stale from here on: arming it, releasing it again and releasing a number not
  // handed out here must all do nothing.
  Arm(h, 0);
  HostCallbackEntry(kServiceTimerRelease, h);
  HostCallbackEntry(kServiceTimerRelease, 30000);
  // Moves the clock past the 1000 ms first armed, so a timer that had survived its release would
  // have fired by now.
  FlushDueTimers();
  EXPECT_EQ(g_calls[1], 0);
}

TEST_F(TimerTest, HandlerMayReleaseItsOwnTimer) {
  int timers = standin::TimerCount();
  int32_t h = Create(3, SelfReleasingHandler);
  // Must be stored before Arm, since the handler may run at once on its own thread and reads it
  // there.
  g_selfReleaseHandle = h;
  Arm(h, 0);
  ASSERT_TRUE(WaitFor([] { return g_calls[3] == 1; }));
  EXPECT_EQ(standin::TimerCount(), timers);
  FlushDueTimers();
  EXPECT_EQ(g_calls[3], 1);
}

TEST_F(TimerTest, ReleaseDoesNotWaitForARunningHandler) {
  int32_t h = Create(4, BlockingHandler);
  g_blockHandler = true;
  g_handlerEntered = false;
  Arm(h, 0);
  ASSERT_TRUE(WaitFor([] { return g_handlerEntered.load(); }));
  std::atomic<bool> released{false};
  // Released from a second thread, so that a release that waits shows up as a failed check and
  // does not hang the test.
  std::thread releaser([&] {
    HostCallbackEntry(kServiceTimerRelease, h);
    released = true;
  });
  // The result is kept and checked later: the handler must be let go and the thread joined first,
  // because destroying a joinable std::thread ends the program.
  bool returned = WaitFor([&] { return released.load(); });
  g_blockHandler = false;  // the handler goes on only now
  releaser.join();
  EXPECT_TRUE(returned) << "release waited for the handler";
  // The handler still runs to its end although its timer has been released.
  ASSERT_TRUE(WaitFor([] { return g_calls[4] == 1; }));
}

TEST_F(TimerTest, RefusalAnswersMinusOne) {
  standin::SetTimerRefusal(true);
  EXPECT_EQ(Create(1), -1);
  standin::SetTimerRefusal(false);
  EXPECT_GT(Create(1), 0);
}

TEST_F(TimerTest, AdvancingTheClockFiresALongTimerNow) {
  int32_t h = Create(5);
  Arm(h, 10 * 3600 * 1000);
  uint64_t calls = standin::TimerHandlerCalls();
  // One millisecond more than the 36,000,000 ms period.
  standin::AdvanceHostClock(10 * 3600 * 1000 + 1);
  ASSERT_TRUE(WaitFor([] { return g_calls[5] == 1; }));
  EXPECT_GT(standin::TimerHandlerCalls(), calls);
}

TEST_F(TimerTest, TimeStampAndElapsedFollowTheClockAcrossTheWrap) {
  uint32_t now = static_cast<uint32_t>(HostCallbackEntry(kServiceTimeStamp));
  uint32_t after = standin::HostNow();
  EXPECT_LE(after - now, 20000u);
  // Move the clock to 1 s before the 32-bit wrap, take a stamp, go 3 s on.
  standin::AdvanceHostClock(0xFFFFFFFFu - standin::HostNow() - 1000u);
  uint32_t stamp = static_cast<uint32_t>(HostCallbackEntry(kServiceTimeStamp));
  standin::AdvanceHostClock(3000);
  EXPECT_LT(standin::HostNow(), stamp);  // wrapped
  uint32_t elapsed = static_cast<uint32_t>(HostCallbackEntry(kServiceElapsed, 0, stamp));
  EXPECT_GE(elapsed, 3000u);
  // The clock also runs on in real time, so 20 seconds are allowed for a slow machine.
  EXPECT_LT(elapsed, 23000u);
}

TEST_F(TimerTest, UnknownServicesAnswerZero) {
  for (int32_t service : {2, 6, 8, 13, 15, 41, -1, 1000}) {
    EXPECT_EQ(HostCallbackEntry(service, 1, 2), 0) << service;
  }
}

TEST_F(TimerTest, ShutdownStopsEverythingAndTimersWorkAgainAfterwards) {
  int32_t h = Create(6);
  Arm(h, 3600 * 1000);
  standin::ShutdownTimers();
  // A second shutdown with nothing left to stop must do no harm.
  standin::ShutdownTimers();
  EXPECT_EQ(standin::TimerCount(), 0);
  // These timers are gone, so TearDown must not release their handles, which might by then name
  // new timers.
  handles_.clear();
  int32_t again = Create(6);
  ASSERT_GT(again, 0);
  Arm(again, 0);
  ASSERT_TRUE(WaitFor([] { return g_calls[6] == 1; }));
}

}  // namespace
