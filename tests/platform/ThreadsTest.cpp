// Threads, the recursive lock and the manual-reset event.
#include <gtest/gtest.h>

#include <atomic>

#include "Platform.h"
#include "TestWait.h"

namespace {

// The threads that StartThread started stay joinable until an unload joins
// them; the program joins them at its end as an unload would, so that none of
// them is left unjoined when it exits.
class JoinStartedThreads : public ::testing::Environment {
 public:
  void TearDown() override { platform::WaitForStartedThreads(10000); }
};
::testing::Environment *const kJoinStartedThreads =
    ::testing::AddGlobalTestEnvironment(new JoinStartedThreads);

// Exercises thread start, the recursive lock and the manual-reset event with real threads. A test
// hands StartThread a shared object as a void pointer, the thread casts it back, works on it and
// reports through an event or an atomic, and the test waits for that report with a generous limit.
// Objects a thread may still be inside after its last report are static, and because they survive
// a repeated run they are reset before the thread starts.
TEST(StartThread, RunsTheFunctionWithItsArgument) {
  // Static: the thread may still be inside Set when the wait returns.
  static struct Run {
    platform::ManualEvent done;
    std::atomic<int> value{0};
  } run;
  run.done.Reset();
  run.value = 0;
  ASSERT_TRUE(platform::StartThread(
      [](void *argument) {
        Run *r = static_cast<Run *>(argument);
        r->value = 42;
        r->done.Set();
      },
      &run));
  ASSERT_TRUE(run.done.Wait(kGenerousWaitMs));
  EXPECT_EQ(run.value.load(), 42);
}

TEST(StartThread, RefusesNoFunction) {
  EXPECT_FALSE(platform::StartThread(nullptr, nullptr));
}

// The unload's wait: it ends only once every started thread, also one that
// was started to run at once (ThreadStart::Now) and one that is still inside
// its function, can run no more code of the library; the waiting thread itself
// is left out, as an unload from a driver thread needs.
TEST(WaitForStartedThreads, EndsOnlyOnceEveryStartedThreadHasLeftItsFunction) {
  static struct Parked {
    platform::ManualEvent release;
    std::atomic<int> inside{0};
    std::atomic<int> left{0};
  } parked;
  parked.release.Reset();
  auto park = [](void *argument) {
    Parked *p = static_cast<Parked *>(argument);
    ++p->inside;
    p->release.Wait(kGenerousWaitMs);
    ++p->left;
  };
  ASSERT_TRUE(platform::StartThread(park, &parked, platform::ThreadStart::UntilRunning));
  ASSERT_TRUE(platform::StartThread(park, &parked));
  ASSERT_TRUE(WaitUntil([&] { return parked.inside.load() == 2; }));
  EXPECT_FALSE(platform::WaitForStartedThreads(100)) << "two threads are still inside their function";
  parked.release.Set();
  EXPECT_TRUE(platform::WaitForStartedThreads(kGenerousWaitMs));
  EXPECT_EQ(parked.left.load(), 2);

  static struct Self {
    platform::ManualEvent done;
    std::atomic<bool> waited{false};
  } self;
  self.done.Reset();
  ASSERT_TRUE(platform::StartThread(
      [](void *argument) {
        Self *s = static_cast<Self *>(argument);
        s->waited = platform::WaitForStartedThreads(kGenerousWaitMs);
        s->done.Set();
      },
      &self));
  ASSERT_TRUE(self.done.Wait(kGenerousWaitMs));
  EXPECT_TRUE(self.waited.load()) << "a thread that waits does not wait for itself";
  EXPECT_TRUE(platform::WaitForStartedThreads(kGenerousWaitMs));
}

struct Contender {
  platform::RecursiveLock *lock;
  std::atomic<bool> holds{false};
  platform::ManualEvent release;
  platform::ManualEvent finished;
};

void TakeLockOnce(void *argument) {
  Contender *c = static_cast<Contender *>(argument);
  // Blocks while the test owns the lock, so holds turns true only once the lock has really been
  // obtained. The lock is then kept until the test sets release.
  c->lock->Lock();
  c->holds = true;
  c->release.Wait(kGenerousWaitMs);
  c->lock->Unlock();
  c->finished.Set();
}

TEST(RecursiveLock, OwnerReentersAndOthersWaitForTheLastUnlock) {
  static platform::RecursiveLock lock;
  lock.Lock();
  lock.Lock();  // re-entry by the owner must not deadlock

  static Contender contender;  // outlives the thread's last Set
  contender.lock = &lock;
  contender.holds = false;
  contender.release.Reset();
  contender.finished.Reset();
  ASSERT_TRUE(platform::StartThread(TakeLockOnce, &contender));
  // Gives the contender time to reach Lock. A slow start can only make the next check pass, so the
  // sleep never causes a false failure.
  platform::SleepMs(50);
  EXPECT_FALSE(contender.holds.load());
  lock.Unlock();
  platform::SleepMs(50);
  EXPECT_FALSE(contender.holds.load()) << "released after the first of two unlocks";
  lock.Unlock();
  EXPECT_TRUE(WaitUntil([&] { return contender.holds.load(); }));
  contender.release.Set();
  ASSERT_TRUE(contender.finished.Wait(kGenerousWaitMs));
}

struct Counting {
  platform::RecursiveLock lock;
  long counter = 0;  // guarded by lock, deliberately not atomic
  // Raising this is a thread's last touch of the object, which is why Counting can live on the
  // test's stack.
  std::atomic<int> finished{0};
};

constexpr int kThreads = 4;
constexpr int kIncrements = 20000;

void CountUnderLock(void *argument) {
  Counting *c = static_cast<Counting *>(argument);
  for (int i = 0; i < kIncrements; ++i) {
    // The inner guard is destroyed first and leaves the outer hold in place, so the lock is free
    // only after both are gone.
    platform::LockGuard outer(c->lock);
    platform::LockGuard inner(c->lock);
    // Read and write are separate steps so that a broken lock shows: two threads that both read 5
    // would both store 6, losing one increment.
    long seen = c->counter;
    c->counter = seen + 1;
  }
  c->finished.fetch_add(1);
}

TEST(RecursiveLock, ExcludesOtherThreads) {
  Counting counting;
  for (int i = 0; i < kThreads; ++i) ASSERT_TRUE(platform::StartThread(CountUnderLock, &counting));
  ASSERT_TRUE(WaitUntil([&] { return counting.finished.load() == kThreads; }));
  platform::LockGuard guard(counting.lock);
  // Four threads of 20000 increments must give exactly 80000.
  EXPECT_EQ(counting.counter, static_cast<long>(kThreads) * kIncrements);
}

TEST(ManualEvent, SetBeforeWaitIsNotLostAndStaysSet) {
  platform::ManualEvent event;
  EXPECT_FALSE(event.Wait(0));
  event.Set();
  EXPECT_TRUE(event.Wait(0));
  EXPECT_TRUE(event.Wait(kGenerousWaitMs));
  EXPECT_TRUE(event.Wait(0)) << "a manual-reset event stays set after a wait";
  event.Reset();
  EXPECT_FALSE(event.Wait(0));
}

TEST(ManualEvent, TimedWaitWithoutSetReturnsFalse) {
  platform::ManualEvent event;
  uint64_t start = platform::MonotonicMs();
  EXPECT_FALSE(event.Wait(100));
  // The wait lasts about as long as asked; the tick of some clocks is 16 ms.
  EXPECT_GE(platform::MonotonicMs() - start, 80u);
}

TEST(ManualEvent, SetInAnotherThreadWakesTheWaiter) {
  static platform::ManualEvent event;  // outlives the thread's Set
  event.Reset();
  ASSERT_TRUE(platform::StartThread(
      [](void *argument) {
        platform::SleepMs(50);
        static_cast<platform::ManualEvent *>(argument)->Set();
      },
      &event));
  EXPECT_TRUE(event.Wait(kGenerousWaitMs));
}

}  // namespace
