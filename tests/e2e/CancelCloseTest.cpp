// Cancelling a port, a unit and one DCB, and closing a port in each state.
#include <atomic>
#include <chrono>
#include <thread>

#include "E2eFixture.h"
#include "NVRegionControl.h"
#include "StandInHost.h"

namespace e2e {
namespace {

using testsupport::CompletionTracker;

class Cancels : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    OpenPort();
    units_[0] = OpenUnit("851");
    units_[1] = OpenUnit("852");
  }
  // A held exchange on unit 0 and, behind it, reads on both units.
  void QueueBehindHold() {
    held_ = HoldNextCycle(units_[0]);
    for (int u = 0; u < 2; ++u) {
      for (int i = 0; i < 3; ++i) {
        queued_[u].push_back(Queue({kRead, 8, 10 * i, 16, 1}, units_[u]));
        Session().Call(queued_[u].back()->Dcb());
      }
    }
  }
  static void ExpectCancelled(Request &r) {
    EXPECT_EQ(+r->HostStatus, kCancelled);
    EXPECT_EQ(+r->Busy, 0);
    EXPECT_EQ(CompletionTracker::Count(r.Dcb()), 0);
  }
  // Lets the held answer arrive and the port serve one more read, after which
  // the held exchange is surely over.
  void Settle() {
    auto after = Queue({kRead, 8, 0, 8, 1}, units_[1]);
    Session().Call(after->Dcb());
    ASSERT_TRUE(Done(*after));
    EXPECT_EQ(+(*after)->DriverError, 0);
  }
  void Cancel(int8_t cmd, int16_t unit) {
    Request cancel(cmd, port_, unit);
    Session().Call(cancel.Dcb());
    ASSERT_EQ(CompletionTracker::Count(cancel.Dcb()), 1);
    EXPECT_EQ(+cancel->DriverError, 0);
  }
  int16_t units_[2] = {0, 0};
  std::unique_ptr<Request> held_;
  std::vector<std::unique_ptr<Request>> queued_[2];
};

using CancelOfAWaitingOpen = DriverTest;

// A unit open waits on its unit's control queue while the device information is
// outstanding. Once the host has written 7 into its Cmd the record is on its way
// to the cancel: the request timer leaves it alone instead of answering it as a
// command it does not serve, so the cancel is the record's only hand-back.
TEST_F(CancelOfAWaitingOpen, TheRequestTimerLeavesItToTheCancel) {
  auto open = StartUnitWithUnansweredDeviceInfo();
  __atomic_store_n(&(*open)->Cmd, 7, __ATOMIC_RELAXED);
  // Two more handler calls: at least one whole tick saw the new Cmd.
  const uint64_t calls = standin::TimerHandlerCalls();
  ASSERT_TRUE(Eventually([&] { return standin::TimerHandlerCalls() >= calls + 2; }));
  EXPECT_EQ(CompletionTracker::Count(open->Dcb()), 0);
  Session().Call(open->Dcb());
  EXPECT_EQ(+(*open)->HostStatus, kCancelled);
  EXPECT_EQ(+(*open)->Busy, 0);
  EXPECT_EQ(+(*open)->DriverError, 0);
  EXPECT_EQ(CompletionTracker::Count(open->Dcb()), 0);
}

TEST_F(Cancels, PortCancelTakesBackEverythingIncludingTheExchangeOnTheWire) {
  QueueBehindHold();
  Cancel(11, 0);
  ExpectCancelled(*held_);
  for (auto &list : queued_) {
    for (auto &r : list) ExpectCancelled(*r);
  }
  Settle();
  ExpectCancelled(*held_);
}

TEST_F(Cancels, UnitCancelLeavesTheOtherUnitAlone) {
  QueueBehindHold();
  Cancel(10, units_[0]);
  ExpectCancelled(*held_);
  for (auto &r : queued_[0]) ExpectCancelled(*r);
  for (auto &r : queued_[1]) {
    ASSERT_TRUE(Done(*r));
    EXPECT_EQ(+(*r)->DriverError, 0);
  }
  Settle();
  EXPECT_EQ(CompletionTracker::Count(held_->Dcb()), 0);
}

// A unit cancel hands the record of the exchange on the wire back, and the
// host at once uses it for a read on the other unit. The exchange that ends
// later was the cancelled request's: it must not answer the new one, which is
// served once, on its own unit.
TEST_F(Cancels, ARecordReusedOnAnotherUnitAfterItsCancelIsServedOnce) {
  held_ = HoldNextCycle(units_[0]);
  // Records behind it keep the cancel busy after it has handed the held one back.
  for (int i = 0; i < 3000; ++i) {
    queued_[0].push_back(Queue({kRead, 8, 2 * (i % 100), 16, 1}, units_[0]));
    Session().Call(queued_[0].back()->Dcb());
  }
  DCB *record = held_->Dcb();
  const int16_t other = units_[1];
  std::atomic<bool> watching{false}, reused{false};
  std::thread host([record, other, &watching, &reused] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kWaitMs);
    watching = true;
    while (__atomic_load_n(&record->Busy, __ATOMIC_ACQUIRE) != 0 && std::chrono::steady_clock::now() < end) {
    }
    // Only a record that came back cancelled is used again (on a machine too
    // slow for the hold, the read was simply answered).
    if (record->HostStatus != kCancelled || CompletionTracker::Count(record) != 0) return;
    record->UnitIndex = other;
    Session().Call(record);
    reused = true;
  });
  ASSERT_TRUE(Eventually([&] { return watching.load(); }));
  Cancel(10, units_[0]);
  host.join();
  ASSERT_TRUE(Done(*held_));
  EXPECT_EQ(+(*held_)->DriverError, 0);
  // The held exchange has ended once the other unit is served; then both
  // units are served once more.
  Settle();
  auto last = Queue({kRead, 8, 0, 8, 1}, units_[0]);
  Session().Call(last->Dcb());
  ASSERT_TRUE(Done(*last));
  Settle();
  EXPECT_EQ(CompletionTracker::Count(record), 1) << (reused ? "reused" : "not reused");
  if (reused) {
    for (auto &r : queued_[0]) ExpectCancelled(*r);
  }
}

TEST_F(Cancels, CancelOfAnUnusedUnitOrAnEmptyPortOnlyAnswers) {
  Cancel(10, 3);
  Cancel(10, 200);
  Cancel(11, 0);
}

TEST_F(Cancels, OneDcbOnTheWireIsCancelledAndNeverCompleted) {
  QueueBehindHold();
  __atomic_store_n(&(*held_)->Cmd, 7, __ATOMIC_RELAXED);
  Session().Call(held_->Dcb());
  ExpectCancelled(*held_);
  for (auto &list : queued_) {
    for (auto &r : list) {
      ASSERT_TRUE(Done(*r));
      EXPECT_EQ(+(*r)->DriverError, 0);
    }
  }
  Settle();
  ExpectCancelled(*held_);
}

TEST_F(Cancels, OneQueuedDcbIsCancelledTheOthersServed) {
  QueueBehindHold();
  Request &victim = *queued_[1][1];
  __atomic_store_n(&victim->Cmd, 7, __ATOMIC_RELAXED);
  Session().Call(victim.Dcb());
  ExpectCancelled(victim);
  ASSERT_TRUE(Done(*held_));
  for (auto &list : queued_) {
    for (auto &r : list) {
      if (r.get() != &victim) {
        EXPECT_TRUE(Done(*r));
      }
    }
  }
  Settle();
  ExpectCancelled(victim);
}

// The record of the exchange on the wire stays on its unit's queue until the
// exchange ends, so a unit or port cancel hands it back with that queue. Once
// its Busy flag is clear the record is the host's again and the cancel must not
// write it any more: here the host writes its own mark into the record the
// moment it sees Busy clear, while the cancel is still taking back the many
// records queued behind it.
struct WireCancelCase {
  const char *name;
  int8_t cmd;  // 10: the unit, 11: the port
};

class CancelOfTheExchangeOnTheWire : public DriverTest,
                                     public ::testing::WithParamInterface<WireCancelCase> {};

TEST_P(CancelOfTheExchangeOnTheWire, LeavesTheRecordAloneOnceHandedBack) {
  PortOptions options;
  options.timeOut = 600000;
  OpenPort(options);
  const int16_t unit = OpenUnit();
  plcsim::Fault drop;
  drop.Drop = true;
  auto held = HoldNextCycle(unit, drop);
  std::vector<std::unique_ptr<Request>> behind;
  for (int i = 0; i < 1000; ++i) {
    behind.push_back(Queue({kRead, 8, 2 * (i % 100), 16, 1}, unit));
    Session().Call(behind.back()->Dcb());
  }
  constexpr int16_t kHostMark = 0x0555;
  DCB *record = held->Dcb();
  std::atomic<bool> watching{false};
  std::thread host([record, &watching] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kWaitMs);
    watching = true;
    while (__atomic_load_n(&record->Busy, __ATOMIC_ACQUIRE) != 0 && std::chrono::steady_clock::now() < end) {
    }
    // The record is the host's once Busy is clear: a plain write.
    record->HostStatus = kHostMark;
  });
  ASSERT_TRUE(Eventually([&] { return watching.load(); }));
  Request cancel(GetParam().cmd, port_, unit);
  Session().Call(cancel.Dcb());
  host.join();
  EXPECT_EQ(CompletionTracker::Count(cancel.Dcb()), 1);
  EXPECT_EQ(+(*held)->Busy, 0);
  EXPECT_EQ(+record->HostStatus, kHostMark) << "the cancel wrote the record after handing it back";
  EXPECT_EQ(CompletionTracker::Count(record), 0);
  for (auto &r : behind) {
    EXPECT_EQ(+(*r)->HostStatus, kCancelled);
    EXPECT_EQ(CompletionTracker::Count(r->Dcb()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CancelOfTheExchangeOnTheWire,
                         ::testing::Values(WireCancelCase{"Unit", 10}, WireCancelCase{"Port", 11}),
                         [](const ::testing::TestParamInfo<WireCancelCase> &info) {
                           return info.param.name;
                         });

using Close = DriverTest;

TEST_F(Close, BeforeAnyUnitWasOpened) {
  OpenPort();
  ClosePort();
  EXPECT_EQ(sim().ConnectionCount(), 0);
}

TEST_F(Close, WhileDisconnected) {
  sim().RefuseConnections(true);
  OpenPort();
  auto open = StartUnit("851");
  ASSERT_TRUE(Done(*open));
  ClosePort();
}

TEST_F(Close, WhileConnectedAndIdle) {
  OpenPort();
  OpenUnit();
  ASSERT_EQ(sim().OpenConnections(), 1);
  ClosePort();
  EXPECT_TRUE(Eventually([&] { return sim().OpenConnections() == 0; }));
}

// What is still queued or on the wire when the port closes goes back cancelled.
TEST_F(Close, WhileAnExchangeIsOnTheWire) {
  OpenPort();
  const int16_t unit = OpenUnit();
  auto held = HoldNextCycle(unit);
  auto queued = Queue({kRead, 8, 0, 8, 1}, unit);
  Session().Call(queued->Dcb());
  ClosePort();
  for (Request *r : {held.get(), queued.get()}) {
    EXPECT_EQ(+r->Dcb()->Busy, 0);
    EXPECT_LE(CompletionTracker::Count(r->Dcb()), 1);
    if (CompletionTracker::Count(r->Dcb()) == 0) {
      EXPECT_EQ(+r->Dcb()->HostStatus, kCancelled);
    }
  }
}

// The port can be opened again after a close, and serves reads.
TEST_F(Close, ReopenAfterClose) {
  OpenPort();
  OpenUnit();
  ClosePort();
  OpenPort();
  const int16_t unit = OpenUnit();
  auto read = Queue({kRead, 8, 0, 8, 4}, unit);
  Session().Call(read->Dcb());
  ASSERT_TRUE(Done(*read));
  EXPECT_EQ(+(*read)->DriverError, 0);
  EXPECT_EQ(NVR_QueueFaultCount(), 0);
}

}  // namespace
}  // namespace e2e
