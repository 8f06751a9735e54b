// Exactly-once under stress: host threads queue reads and writes on several
// units and cancel a share of them, while the simulator drops the connection
// every few hundred requests and answers some requests late.
#include <atomic>
#include <thread>

#include "E2eFixture.h"
#include "NVRegionControl.h"
#include "StandInHost.h"

namespace e2e {
namespace {

using testsupport::CompletionTracker;

#if defined(_WIN32)
constexpr int kPerThread = 1000;
constexpr int kCloseAfter = 100;
#else
constexpr int kPerThread = 3000;
constexpr int kCloseAfter = 250;
#endif
constexpr int kThreads = 4;
constexpr int kUnits = 3;
constexpr int kWindow = 24;

struct Tracked {
  std::unique_ptr<Request> request;
  bool cancelled = false;
  int completionsAtCancel = 0;
};

using Stress = DriverTest;

TEST_F(Stress, EveryDcbIsHandedBackExactlyOnce) {
  PortOptions options;
  options.delay = 2;
  options.traceLevel = "1";
  OpenPort(options);
  int16_t units[kUnits];
  for (int u = 0; u < kUnits; ++u) units[u] = OpenUnit(std::to_string(851 + u));
  sim().CloseAfterRequests(kCloseAfter);

  std::atomic<bool> running{true};
  // Late answers now and then, and a host clock that runs fast so that the
  // disconnected phases (WatchTime) after each drop pass quickly.
  std::thread chaos([&] {
    for (int i = 0; running; ++i) {
      if (i % 5 == 0) {
        plcsim::Fault late;
        late.DelayMs = 15;
        sim().QueueFault(late);
      }
      standin::AdvanceHostClock(6000);
      SleepMs(5);
    }
  });

  std::vector<Tracked> tracked[kThreads];
  std::vector<std::thread> hosts;
  for (int t = 0; t < kThreads; ++t) {
    hosts.emplace_back([&, t] {
      std::vector<Tracked> &mine = tracked[t];
      mine.reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) {
        const int8_t cmd = (i % 3 == 0) ? kWrite : kRead;
        const int16_t bitWidth = (i % 7 == 0) ? 1 : 16;
        Tracked entry;
        entry.request = Queue({cmd, 8, (t * kPerThread + i) % 4000, bitWidth, 1}, units[i % kUnits]);
        Session().Call(entry.request->Dcb());
        mine.push_back(std::move(entry));
        // Cancel a share of the requests, some at once, some a little later.
        if (i % 9 == 4 || i % 9 == 8) {
          Tracked &victim = mine[i % 9 == 4 ? i : i - 3];
          if (!victim.cancelled) {
            __atomic_store_n(&victim.request->Dcb()->Cmd, 7, __ATOMIC_RELAXED);
            Session().Call(victim.request->Dcb());
            victim.cancelled = true;
            victim.completionsAtCancel = CompletionTracker::Count(victim.request->Dcb());
          }
        }
        // At most kWindow requests of a thread outstanding, so the work spreads
        // over several connections.
        if (i >= kWindow) {
          DCB *old = mine[i - kWindow].request->Dcb();
          Eventually([&] { return __atomic_load_n(&old->Busy, __ATOMIC_SEQ_CST) == 0; });
        }
      }
    });
  }
  for (auto &h : hosts) h.join();

  auto allBack = [&] {
    for (auto &list : tracked) {
      for (auto &e : list) {
        if (__atomic_load_n(&e.request->Dcb()->Busy, __ATOMIC_SEQ_CST) != 0) return false;
      }
    }
    return true;
  };
  const bool back = Eventually(allBack, 120000);
  running = false;
  chaos.join();
  sim().CloseAfterRequests(0);
  if (!back) {
    // The driver still holds some of these records: keep every one alive (the
    // port's close hands them back) rather than free memory it may still use.
    for (auto &list : tracked) {
      for (auto &e : list) e.request.release();
    }
    FAIL() << "some requests were never handed back";
  }

  int completed = 0, cancelled = 0;
  for (auto &list : tracked) {
    for (auto &e : list) {
      DCB *dcb = e.request->Dcb();
      const int count = CompletionTracker::Count(dcb);
      ASSERT_LE(count, 1) << "completed twice";
      ASSERT_EQ(+dcb->Busy, 0);
      if (e.cancelled && e.completionsAtCancel == 0) {
        // Cancelled before it was answered: never completed afterwards.
        ASSERT_EQ(count, 0) << "completed after its cancel";
        ASSERT_EQ(+dcb->HostStatus, kCancelled);
        ++cancelled;
      } else {
        ASSERT_EQ(count, 1) << "never answered";
        ASSERT_EQ(CompletionTracker::BusySeen(dcb), 0);
        ++completed;
      }
    }
  }
  EXPECT_GT(completed, 0);
  EXPECT_GT(cancelled, 0);
  EXPECT_GT(sim().ConnectionCount(), 2);
  EXPECT_EQ(NVR_QueueFaultCount(), 0) << NVR_LastQueueFault();
}

}  // namespace
}  // namespace e2e
