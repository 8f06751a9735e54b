// A demanding host: completion functions that call Driver again (cancels,
// closes, queueing the same record again) on whatever thread answers, several
// host threads closing and using one port at once, a port reopened on memory
// that was not cleared, and opens of units at the same moment. Every record
// goes back once; no call hangs.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "E2eFixture.h"
#include "NVRegionControl.h"
#include "StandInHost.h"

namespace e2e {
namespace {

using testsupport::CompletionTracker;

constexpr int32_t kVersionType = 0x10000000;
constexpr int32_t kNameType = 0x11000000;

// What a record's completion function does after it has been counted.
struct Reactions {
  std::mutex lock;
  std::map<const DCB *, std::function<void(DCB *)>> byRecord;
};
Reactions &TheReactions() {
  static Reactions *reactions = new Reactions;  // completions may still run at exit
  return *reactions;
}

extern "C" int32_t ORV_CDECL ReactingCompletion(DCB *dcb) {
  testsupport::TrackCompletion(dcb);
  std::function<void(DCB *)> reaction;
  {
    Reactions &r = TheReactions();
    std::lock_guard<std::mutex> hold(r.lock);
    auto it = r.byRecord.find(dcb);
    if (it != r.byRecord.end()) reaction = it->second;
  }
  if (reaction) reaction(dcb);
  return 0;
}

// Gives `request` a completion function that runs `reaction` (once per completion).
void OnCompletion(Request &request, std::function<void(DCB *)> reaction) {
  request->Completion = &ReactingCompletion;
  Reactions &r = TheReactions();
  std::lock_guard<std::mutex> hold(r.lock);
  r.byRecord[request.Dcb()] = std::move(reaction);
}

class Reentrant : public DriverTest {
 protected:
  void TearDown() override {
    DriverTest::TearDown();
    {
      Reactions &r = TheReactions();
      std::lock_guard<std::mutex> hold(r.lock);
      r.byRecord.clear();
    }
    EXPECT_EQ(NVR_QueueFaultCount(), faultsAtStart_) << NVR_LastQueueFault();
  }
  void SetUp() override {
    DriverTest::SetUp();
    faultsAtStart_ = NVR_QueueFaultCount();
  }
  // A control command (7, 10, 11, 12, 2) of this port, sent by a completion function.
  void Command(int8_t cmd, int16_t unit = 0, int16_t port = -1) {
    auto request = std::make_unique<Request>(cmd, port < 0 ? port_ : port, unit);
    DCB *dcb = request->Dcb();
    {
      std::lock_guard<std::mutex> hold(commandsLock_);
      commands_.push_back(std::move(request));
    }
    Session().Call(dcb);
  }
  // A unit open (command 3) not yet sent.
  std::unique_ptr<Request> UnitOpenRequest(const std::string &address) {
    auto r = std::make_unique<Request>(3, port_, -1);
    auto *record = reinterpret_cast<UnitOpenRecord *>(r->Data());
    record->UnitName = r->Keep("Unit" + address);
    record->UnitAddress = r->Keep(address);
    return r;
  }
  static bool HandedBackOnce(Request &r) {
    if (!Eventually([&] { return r.Busy() == 0; })) return false;
    const int count = CompletionTracker::Count(r.Dcb());
    if (count == 1) return r.Busy() == 0;
    return count == 0 && r.Busy() == 0 && r.HostStatus() == kCancelled;
  }
  static void ExpectCancelledOnly(Request &r) {
    // Busy is cleared after HostStatus is written: wait for it before reading.
    ASSERT_TRUE(Eventually([&] { return r.Busy() == 0; }));
    EXPECT_EQ(CompletionTracker::Count(r.Dcb()), 0);
    EXPECT_EQ(r.HostStatus(), kCancelled);
    EXPECT_EQ(r.Busy(), 0);
  }
  // The port was closed: a command for it is refused with 18.
  void ExpectPortClosed(int16_t port) {
    Request probe(2, port);
    Session().Call(probe.Dcb());
    EXPECT_EQ(probe.DriverError(), 18);
    port_ = -1;
  }
  // Waits for the close request a completion function sent.
  bool CloseAnswered() {
    return Eventually([&] {
      std::lock_guard<std::mutex> hold(commandsLock_);
      for (auto &c : commands_) {
        if ((*c)->Cmd == 12 && CompletionTracker::Count(c->Dcb()) == 1) return c->DriverError() == 0;
      }
      return false;
    });
  }

  std::mutex commandsLock_;
  std::vector<std::unique_ptr<Request>> commands_;
  int32_t faultsAtStart_ = 0;
};

// ---- Item: cancels from completions while a queue is walked -----------------

struct CancelCase {
  const char *name;
  int8_t cmd;  // 7: the other record itself, 10: its unit, 11: the port
};

class CancelDuringWalk : public Reentrant, public ::testing::WithParamInterface<CancelCase> {
 protected:
  // The completion of `first` cancels `second` the way the case says.
  void CancelFromCompletion(Request &first, Request &second, int16_t unit) {
    const int8_t cmd = GetParam().cmd;
    DCB *other = second.Dcb();
    OnCompletion(first, [this, cmd, other, unit](DCB *) {
      if (cmd == 7) {
        __atomic_store_n(&other->Cmd, 7, __ATOMIC_RELAXED);
        Session().Call(other);
      } else {
        Command(cmd, unit);
      }
    });
  }
};

// Two device-name reads wait on the control queue behind a unit open that holds
// the timer's attention; both are answered by one tick (the watch limit passes
// for all three at once), and the first answer's completion cancels the second.
TEST_P(CancelDuringWalk, RequestTimerNeverAnswersWhatACompletionCancelled) {
  auto open = StartUnitWithUnansweredDeviceInfo();
  const int16_t unit = (*open)->UnitIndex;
  // Two more opens of the same unit wait with it and are answered in one tick.
  auto first = UnitOpenRequest("851");
  auto second = UnitOpenRequest("851");
  CancelFromCompletion(*first, *second, unit);
  Session().Call(first->Dcb());
  Session().Call(second->Dcb());
  standin::AdvanceHostClock(30000);
  ASSERT_TRUE(Done(*first));
  ASSERT_TRUE(Eventually([&] { return open->Busy() == 0; }));
  SleepMs(100);
  EXPECT_EQ(CompletionTracker::Count(first->Dcb()), 1);
  ExpectCancelledOnly(*second);
  keep_.push_back(std::move(open));
}

// Two reads the work cycle refuses (too big for their data area) wait behind a
// held exchange; the next cycle refuses both, and the first refusal's
// completion cancels the second.
TEST_P(CancelDuringWalk, WorkCycleNeverRefusesWhatACompletionCancelled) {
  OpenPort();
  const int16_t unit = OpenUnit();
  auto held = HoldNextCycle(unit);
  auto first = Queue({kRead, 8, 0, 8, 300}, unit, 256);
  auto second = Queue({kRead, 8, 0, 8, 300}, unit, 256);
  auto third = Queue({kRead, 8, 0, 8, 1}, unit);
  CancelFromCompletion(*first, *second, unit);
  for (Request *r : {first.get(), second.get(), third.get()}) Session().Call(r->Dcb());
  ASSERT_TRUE(Done(*first));
  EXPECT_EQ(first->DriverError(), 32);
  ASSERT_TRUE(Eventually([&] { return held->Busy() == 0 && third->Busy() == 0; }));
  SleepMs(100);
  ExpectCancelledOnly(*second);
  EXPECT_TRUE(HandedBackOnce(*third));
  EXPECT_TRUE(HandedBackOnce(*held));
}

INSTANTIATE_TEST_SUITE_P(Cases, CancelDuringWalk,
                         ::testing::Values(CancelCase{"CancelOne", 7}, CancelCase{"CancelUnit", 10},
                                           CancelCase{"CancelPort", 11}),
                         [](const ::testing::TestParamInfo<CancelCase> &info) { return info.param.name; });

// A port or unit cancel while a read is on the wire: the read is on its unit's
// queue and in the batch, and goes back once. A host thread that sees it back
// uses the record again at once; the cancel must not touch it any more.
TEST_P(CancelDuringWalk, CancelDuringAnExchangeHandsTheReadBackOnce) {
  if (GetParam().cmd == 7)
    GTEST_SKIP() << "one DCB: covered by Cancels.OneDcbOnTheWireIsCancelledAndNeverCompleted";
  OpenPort();
  const int16_t unit = OpenUnit();
  auto held = HoldNextCycle(unit);
  std::atomic<bool> reused{false};
  std::thread host([&] {
    if (!Eventually([&] { return held->Busy() == 0; })) return;
    EXPECT_EQ(held->HostStatus(), kCancelled);
    Session().Call(held->Dcb());  // the same record, queued again as a read
    reused = true;
  });
  Command(GetParam().cmd, unit);
  host.join();
  ASSERT_TRUE(reused.load());
  ASSERT_TRUE(Done(*held));
  EXPECT_EQ(held->DriverError(), 0);
  SleepMs(100);
  EXPECT_EQ(CompletionTracker::Count(held->Dcb()), 1);
}

// ---- Item: a host that queues the same read again while disconnected ---------

// Every answer "ConnectionFailed" queues the read again at once, as hosts do;
// each pass of the disconnected phase answers it once, and the close ends the
// phase.
TEST_F(Reentrant, RequeueingHostWhileDisconnectedLetsTheCloseEnd) {
  sim().RefuseConnections(true);
  OpenPort();
  auto open = StartUnit("851");
  ASSERT_TRUE(Done(*open));
  const int16_t unit = (*open)->UnitIndex;
  auto read = Queue({kRead, 8, 0, 8, 1}, unit);
  std::atomic<int> submitted{1};
  OnCompletion(*read, [&submitted](DCB *dcb) {
    submitted.fetch_add(1);
    Session().Call(dcb);
  });
  Session().Call(read->Dcb());
  ASSERT_TRUE(WaitCount(read->Dcb(), 3));
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    Session().ClosePort(port_);
    closed = true;
  });
  const bool returned = Eventually([&] { return closed.load(); });
  if (!returned) {
    closer.detach();
    read.release();  // the driver still holds it
    FAIL() << "the close did not return";
  }
  closer.join();
  port_ = -1;
  // Every submission went back once: answered, or (the last) cancelled.
  const int completions = CompletionTracker::Count(read->Dcb());
  const int cancelled = read->HostStatus() == kCancelled ? 1 : 0;
  EXPECT_EQ(completions + cancelled, submitted.load());
  EXPECT_EQ(read->Busy(), 0);
}

// A pass of the connection thread that handed records back without an exchange
// (the disconnected phase's "ConnectionFailed", the work cycle's refusals) is
// followed by the pause of Delay, like a pass with exchanges: a host that queues
// the record again from its completion does not start the next pass at once, so
// it is answered at most once per Delay and the thread does not spin.
struct RequeueCase {
  const char *name;
  bool disconnected;  // true: the router refuses; false: the work cycle refuses the read
  int error;          // the answer's driver error
};

class RequeueingHost : public Reentrant, public ::testing::WithParamInterface<RequeueCase> {};

TEST_P(RequeueingHost, IsAnsweredAtMostOncePerDelay) {
  constexpr int kDelayMs = 200;
  PortOptions options;
  options.delay = kDelayMs;
  std::unique_ptr<Request> read;
  if (GetParam().disconnected) {
    sim().RefuseConnections(true);
    OpenPort(options);
    auto open = StartUnit("851");
    ASSERT_TRUE(Done(*open));
    read = Queue({kRead, 8, 0, 8, 1}, (*open)->UnitIndex);
  } else {
    OpenPort(options);
    read = Queue({kRead, 8, 0, 8, 300}, OpenUnit(), 256);  // too big for its data area: 32
  }
  // Shared with the completion function, which may run after this test's end.
  auto requeue = std::make_shared<std::atomic<bool>>(true);
  OnCompletion(*read, [requeue](DCB *dcb) {
    if (requeue->load()) Session().Call(dcb);
  });
  Session().Call(read->Dcb());
  ASSERT_TRUE(WaitCount(read->Dcb(), 2));
  const int before = CompletionTracker::Count(read->Dcb());
  const auto start = std::chrono::steady_clock::now();
  SleepMs(1000);
  const int answers = CompletionTracker::Count(read->Dcb()) - before;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  requeue->store(false);
  // Each pass answers the record once and then pauses Delay; a slow machine only
  // answers less often.
  EXPECT_LE(answers, static_cast<int>(elapsed / kDelayMs) + 2) << "answers over " << elapsed << " ms";
  ASSERT_TRUE(Eventually([&] { return read->Busy() == 0; }));
  EXPECT_EQ(+(*read)->DriverError, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Cases, RequeueingHost,
                         ::testing::Values(RequeueCase{"Disconnected", true, 23},
                                           RequeueCase{"RefusedByTheWorkCycle", false, 32}),
                         [](const ::testing::TestParamInfo<RequeueCase> &info) { return info.param.name; });

// ---- Item: close from inside a completion, on every thread -------------------

struct CloseCase {
  const char *name;
  int trigger;  // 0: the timer answers a unit open, 1: the connection thread answers a read,
                // 2: the caller's own thread refuses a request while an exchange is on the wire
};

class CloseFromCompletion : public Reentrant, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseFromCompletion, ReturnsAndThePortEndsClosed) {
  OpenPort();
  const int16_t port = port_;
  std::unique_ptr<Request> held;
  std::unique_ptr<Request> trigger;
  const int16_t unit = OpenUnit();
  if (GetParam().trigger == 0) {
    trigger = UnitOpenRequest("851");
  } else if (GetParam().trigger == 1) {
    trigger = Queue({kRead, 8, 0, 8, 1}, unit);
  } else {
    held = HoldNextCycle(unit);
    trigger = Queue({20, 8, 0, 8, 1}, unit);  // refused with 15 inside AppendDCB
  }
  std::atomic<bool> returned{false};
  OnCompletion(*trigger, [this, &returned](DCB *) {
    Command(12);
    returned = true;
  });
  Session().Call(trigger->Dcb());
  ASSERT_TRUE(Eventually([&] { return returned.load(); })) << "the close inside the completion hung";
  ASSERT_TRUE(CloseAnswered());
  ExpectPortClosed(port);
  if (held) {
    EXPECT_TRUE(HandedBackOnce(*held));
  }
  EXPECT_TRUE(HandedBackOnce(*trigger));
  keep_.push_back(std::move(trigger));
}

INSTANTIATE_TEST_SUITE_P(Threads, CloseFromCompletion,
                         ::testing::Values(CloseCase{"TimerThread", 0}, CloseCase{"ConnectionThread", 1},
                                           CloseCase{"CallersThread", 2}),
                         [](const ::testing::TestParamInfo<CloseCase> &info) { return info.param.name; });

// ---- Item: close against everything else -------------------------------------

TEST_F(Reentrant, TwoClosesOfOnePortBothReturnTheSecondWithNoEffect) {
  for (int round = 0; round < 20; ++round) {
    OpenPort();
    OpenUnit();
    int32_t results[2] = {-1, -1};
    std::atomic<int> ready{0};
    std::vector<std::thread> closers;
    for (int i = 0; i < 2; ++i) {
      closers.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        results[i] = Session().ClosePort(port_);
      });
    }
    for (auto &t : closers) t.join();
    port_ = -1;
    EXPECT_EQ(std::min(results[0], results[1]), 0);
    EXPECT_EQ(std::max(results[0], results[1]), 18) << "the second close changes nothing";
  }
}

// A close sent from a completion on the connection thread returns at once and
// ends later. A second close of the port from a host thread (and a third from
// the same completion) is answered 18, "no open port", only once the driver no
// longer touches the port memory: the host may free it at once, and then no
// thread of the port may still run (AddressSanitizer watches the freed memory).
TEST_F(Reentrant, SecondCloseIsRefusedOnlyOnceTheFirstHasEnded) {
  OpenPort();
  const int16_t unit = OpenUnit();
  const int16_t port = port_;
  auto read = Queue({kRead, 8, 0, 8, 1}, unit);
  std::atomic<bool> closeSent{false};
  std::atomic<bool> completionReturned{false};
  OnCompletion(*read, [&](DCB *) {
    Command(12);
    Command(12);
    closeSent = true;
    // The connection thread stays in the port for a while after the close returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    completionReturned = true;
  });
  Session().Call(read->Dcb());
  ASSERT_TRUE(Eventually([&] { return closeSent.load(); }));
  EXPECT_EQ(Session().ClosePort(port), 18);
  EXPECT_TRUE(completionReturned.load()) << "18 came while the port's connection thread still ran";
  port_ = -1;
  memory_.reset();  // the host frees the port memory once told that the port is gone
  ASSERT_TRUE(CloseAnswered());
  std::lock_guard<std::mutex> hold(commandsLock_);
  ASSERT_EQ(commands_.size(), 2u);
  for (auto &close : commands_) EXPECT_EQ(CompletionTracker::Count(close->Dcb()), 1);
  EXPECT_EQ(commands_[0]->DriverError(), 0);
  EXPECT_EQ(commands_[1]->DriverError(), 18);
}

// A request timer run is still under way (the host's arm service takes its
// time) when the port closes and the port's threads end: the run must not be
// the one that finishes the close. The timer would be released from a run of
// its own handler (a host whose release waits for the running handler never
// returns), and the host's timer thread would still be on its way back through
// the driver once the close is answered and the host may unload.
TEST_F(Reentrant, ATimerRunUnderWayNeverFinishesTheClose) {
  OpenPort();
  OpenUnit();
  const uint64_t before = standin::TimerReleasesFromItsOwnRun();
  standin::SetTimerArmDelay(300);
  const bool delayed = Eventually([] { return standin::TimerArmsDelayed() > 0; });
  const int32_t closed = delayed ? Session().ClosePort(port_) : -1;
  standin::SetTimerArmDelay(0);
  ASSERT_TRUE(delayed) << "no run armed its timer";
  EXPECT_EQ(closed, 0);
  port_ = -1;
  ASSERT_TRUE(Eventually([] { return standin::TimerArmsDelayed() == 0; }));
  EXPECT_EQ(standin::TimerReleasesFromItsOwnRun(), before)
      << "the timer was released from a run of its handler";
}

// Host threads keep reading, cancelling and asking for statistics while another
// closes the port: each record is served, refused with 18 or cancelled, once.
TEST_F(Reentrant, CommandsRacingACloseAreServedRefusedOrCancelledOnce) {
  for (int round = 0; round < 10; ++round) {
    OpenPort();
    const int16_t unit = OpenUnit();
    const int16_t port = port_;
    std::atomic<bool> stop{false};
    std::vector<std::vector<std::unique_ptr<Request>>> made(4);
    std::vector<std::vector<int>> submitted(4);
    std::vector<std::thread> hosts;
    for (int t = 0; t < 4; ++t) {
      hosts.emplace_back([&, t] {
        for (int i = 0; !stop.load() || i < 20; ++i) {
          const int8_t cmds[] = {kRead, kWrite, 7, 10, 11, 14, 3};
          const int8_t cmd = cmds[(i + t) % 7];
          auto r = std::make_unique<Request>(cmd == 7 ? kRead : cmd, port, unit);
          (*r)->UnitType = 8;
          (*r)->BitWidth = 16;
          (*r)->UnitCount = 1;
          if (cmd == 3) {
            auto *record = reinterpret_cast<UnitOpenRecord *>(r->Data());
            record->UnitName = r->Keep("U");
            record->UnitAddress = r->Keep("851");
          }
          Session().Call(r->Dcb());
          // The cancel is a request of its own: for a closed port it is
          // answered with 18 like any other, so the record may come back twice.
          int submissions = 1;
          if (cmd == 7) {
            __atomic_store_n(&(*r)->Cmd, 7, __ATOMIC_RELAXED);
            Session().Call(r->Dcb());
            submissions = 2;
          }
          submitted[t].push_back(submissions);
          made[t].push_back(std::move(r));
          if (i > 2000) break;
        }
      });
    }
    SleepMs(5 + round);
    EXPECT_EQ(Session().ClosePort(port), 0);
    port_ = -1;
    stop = true;
    for (auto &h : hosts) h.join();
    for (size_t t = 0; t < made.size(); ++t) {
      for (size_t i = 0; i < made[t].size(); ++i) {
        Request *r = made[t][i].get();
        ASSERT_TRUE(Eventually([&] { return r->Busy() == 0; })) << "a record was stranded";
        ASSERT_LE(CompletionTracker::Count(r->Dcb()), submitted[t][i]);
        if (CompletionTracker::Count(r->Dcb()) == 0) {
          ASSERT_EQ(r->HostStatus(), kCancelled);
        }
      }
    }
  }
}

// A cancel (command 7) of a queued record that lands while the close is
// finishing (the port can no longer be held, but its queues are still being
// drained) is answered only after the drain has handed the record back: once
// the cancel has returned, nothing writes the record any more.
TEST_F(Reentrant, CancelLandingWhileTheCloseFinishesIsAnsweredAfterTheDrain) {
  for (int round = 0; round < 5; ++round) {
    PortOptions options;
    options.timeOut = 600000;
    OpenPort(options);
    const int16_t unit = OpenUnit();
    const int16_t port = port_;
    plcsim::Fault drop;
    drop.Drop = true;
    auto held = HoldNextCycle(unit, drop);
    // Many records for the finishing close to drain; the victim is the last.
    std::vector<std::unique_ptr<Request>> behind;
    for (int i = 0; i < 6000; ++i) {
      behind.push_back(Queue({kRead, 8, 2 * (i % 100), 16, 1}, unit));
      Session().Call(behind.back()->Dcb());
    }
    Request &victim = *behind.back();
    std::thread closer([port] { Session().ClosePort(port); });
    // The port is refused as soon as it can no longer be held. The probe holds
    // the port only for a moment now and then, so that the thread that lets go
    // last (and finishes the close) is one of the port's own.
    Request probe(2, port);
    ASSERT_TRUE(Eventually([&] {
      for (int i = 0; i < 50; ++i) {
        Session().Call(probe.Dcb());
        if (probe.DriverError() == 18) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      return false;
    }));
    __atomic_store_n(&victim->Cmd, 7, __ATOMIC_RELAXED);
    Session().Call(victim.Dcb());
    const int16_t status = victim.HostStatus();
    closer.join();
    port_ = -1;
    EXPECT_EQ(victim.DriverError(), 18);
    EXPECT_EQ(victim.HostStatus(), status) << "the close wrote the record after the cancel had returned";
    EXPECT_EQ(CompletionTracker::Count(victim.Dcb()), 1);
    EXPECT_EQ(victim.Busy(), 0);
  }
}

// ---- Item: reopen on memory that was not cleared -----------------------------

TEST_F(Reentrant, ReopenOnTheSameMemoryStartsClean) {
  OpenPort();
  OpenUnit();
  ClosePort();
  // The same port memory and unit array again, as the close left them.
  OpenPort({}, "", /*keepMemory=*/true);
  const int16_t unit = OpenUnit();
  auto read = Queue({kRead, 8, 0, 8, 4}, unit);
  Session().Call(read->Dcb());
  ASSERT_TRUE(Done(*read));
  EXPECT_EQ(read->DriverError(), 0);
}

// ---- Items: unload with a port open; trace limits rewritten while ports trace --

// A second instance of the driver, loaded from a copy of its file so that its
// unload really unloads it, with the ports P1 and P2 registered and P1 open
// with one unit. P1's parameters are the fixture's (written by OpenPort); P2
// has no router address, so its opens fail after reading its trace settings.
class SecondInstance {
 public:
  // withUnit false: P1 is opened and nothing more, so the unload can follow the
  // open at once.
  explicit SecondInstance(const std::string &copy, bool withUnit = true) {
    std::string error;
    loaded_ = library_.Load(copy, ParameterFilePath(), &error);
    EXPECT_TRUE(loaded_) << error;
    if (!loaded_) return;
    host_ = std::make_unique<testsupport::HostSession>(library_.Entry());
    host_->Initialise();
    host_->DriverInfo();
    registration_.Board("B1").Port("P1", "B1", "AMS5.1.2.3.1.1").Port("P2", "B1", "AMS5.9.9.9.1.1");
    EXPECT_EQ(host_->Register(registration_.Record()), 0);
    memory_ = std::make_unique<testsupport::PortMemory>(host_->NewPortMemory(2));
    open_ = host_->OpenPort("P1", *memory_);
    EXPECT_EQ(open_->DriverError(), 0);
    if (!withUnit) return;
    unit_ = host_->OpenUnit(open_->PortIndex(), "U", "851");
    EXPECT_TRUE(testsupport::CompletionTracker::WaitFor(unit_->Dcb()));
  }
  static std::string CopyOfTheDriver(const testsupport::TempFolder &folder) {
    const std::string copy = folder.File("Second" + standin::DefaultDriverFileName());
    std::filesystem::copy_file(standin::ExecutableFolder() + standin::DefaultDriverFileName(), copy,
                               std::filesystem::copy_options::overwrite_existing);
    return copy;
  }
  bool Loaded() const { return loaded_ && open_ && open_->DriverError() == 0; }
  const testsupport::HostSession &Host() const { return *host_; }
  // A read of P1's unit, sent.
  std::unique_ptr<Request> Read() {
    auto r = std::make_unique<Request>(kRead, open_->PortIndex(), unit_->UnitIndex());
    (*r)->UnitType = 8;
    (*r)->BitWidth = 16;
    (*r)->UnitCount = 1;
    host_->Call(r->Dcb());
    return r;
  }
  void Unload() { library_.Unload(); }
  int16_t PortIndex() const { return open_->PortIndex(); }
  // A read of P1's unit whose completion closes P1 (the close returns at once
  // and ends later) and then says so; onCloseBack runs when the close comes back.
  std::unique_ptr<Request> ReadThatCloses(std::unique_ptr<Request> *close, std::atomic<bool> *closeSent,
                                          std::function<void(DCB *)> onCloseBack = nullptr) {
    auto r = std::make_unique<Request>(kRead, open_->PortIndex(), unit_->UnitIndex());
    (*r)->UnitType = 8;
    (*r)->BitWidth = 16;
    (*r)->UnitCount = 1;
    *close = std::make_unique<Request>(12, open_->PortIndex());
    if (onCloseBack) OnCompletion(**close, std::move(onCloseBack));
    DCB *closeDcb = (*close)->Dcb();
    const testsupport::HostSession *host = host_.get();
    OnCompletion(*r, [host, closeDcb, closeSent](DCB *) {
      host->Call(closeDcb);
      closeSent->store(true);
    });
    host_->Call(r->Dcb());
    return r;
  }

 private:
  standin::DriverLibrary library_;
  bool loaded_ = false;
  std::unique_ptr<testsupport::HostSession> host_;
  testsupport::RegistrationBuilder registration_;
  std::unique_ptr<testsupport::PortMemory> memory_;
  std::unique_ptr<Request> open_;
  std::unique_ptr<Request> unit_;
};

// The host unloads the instance with P1 open, reads in flight and every trace
// line on. The unload closes the port first: no thread of it runs on (or
// traces into freed state), and what was queued goes back cancelled.
TEST_F(Reentrant, UnloadWithAPortOpenStopsItsThreadsFirst) {
  OpenPort();  // writes the port's parameters; this instance's port stays as it is
  testsupport::TempFolder folder;
  const std::string copy = SecondInstance::CopyOfTheDriver(folder);
  for (int round = 0; round < 3; ++round) {
    SecondInstance second(copy);
    ASSERT_TRUE(second.Loaded());
    plcsim::Fault hold;
    hold.DelayMs = kHoldMs;
    sim().QueueFault(hold);
    std::vector<std::unique_ptr<Request>> reads;
    for (int i = 0; i < 20; ++i) reads.push_back(second.Read());
    second.Unload();
    for (auto &r : reads) EXPECT_TRUE(HandedBackOnce(*r));
  }
  // This instance's port has no unit, so it never connected.
  EXPECT_TRUE(Eventually([&] { return sim().OpenConnections() == 0; }));
}

// The host unloads right after a port open. On Windows the unload runs under
// the loader lock, where a thread just created cannot start: the open has
// waited for its connection thread to run, so the unload can stop it and
// ends without leaving it to start in the unloaded library.
TEST_F(Reentrant, UnloadRightAfterAPortOpenStopsItsNewThread) {
  OpenPort();
  testsupport::TempFolder folder;
  const std::string copy = SecondInstance::CopyOfTheDriver(folder);
  for (int round = 0; round < 3; ++round) {
    SecondInstance second(copy, /*withUnit=*/false);
    ASSERT_TRUE(second.Loaded());
    second.Unload();
  }
  // The instance of the fixture still works.
  const int16_t unit = OpenUnit();
  auto read = Queue({kRead, 8, 0, 8, 1}, unit);
  Session().Call(read->Dcb());
  ASSERT_TRUE(Done(*read));
  EXPECT_EQ(read->DriverError(), 0);
}

// The host unloads as soon as its Driver calls have returned, while a close
// sent from a completion is still under way: the unload waits for that close,
// the close request goes back once before the unload returns, and no thread of
// the port runs on in the unloaded library.
TEST_F(Reentrant, UnloadRightAfterACloseFromACompletionWaitsForThatClose) {
  OpenPort();
  testsupport::TempFolder folder;
  const std::string copy = SecondInstance::CopyOfTheDriver(folder);
  for (int round = 0; round < 5; ++round) {
    SecondInstance second(copy);
    ASSERT_TRUE(second.Loaded());
    std::unique_ptr<Request> close;
    std::atomic<bool> closeSent{false};
    auto read = second.ReadThatCloses(&close, &closeSent);
    ASSERT_TRUE(Eventually([&] { return closeSent.load(); }));
    second.Unload();
    EXPECT_EQ(CompletionTracker::Count(close->Dcb()), 1) << "round " << round;
    EXPECT_EQ(close->DriverError(), 0);
    EXPECT_EQ(CompletionTracker::Count(read->Dcb()), 1);
  }
}

// The host unloads the moment the close request comes back, while the
// close's completion function (on the thread that finished the close) is still
// on its way out: that thread must not run library code once the library is
// gone, so the unload waits for it.
TEST_F(Reentrant, UnloadTheMomentTheCloseComesBackLeavesNoThreadInTheLibrary) {
  OpenPort();
  testsupport::TempFolder folder;
  const std::string copy = SecondInstance::CopyOfTheDriver(folder);
  for (int round = 0; round < 3; ++round) {
    SecondInstance second(copy);
    ASSERT_TRUE(second.Loaded());
    std::unique_ptr<Request> close;
    std::atomic<bool> closeSent{false};
    std::atomic<bool> closeBack{false};
    std::atomic<bool> completionReturned{false};
    auto read = second.ReadThatCloses(&close, &closeSent, [&](DCB *) {
      closeBack = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      completionReturned = true;
    });
    ASSERT_TRUE(Eventually([&] { return closeBack.load(); }));
    second.Unload();
    // The library may stay mapped after the unload (the platform's choice),
    // so what is checked is that the unload waited for the thread.
    EXPECT_TRUE(completionReturned.load()) << "the unload returned while a driver thread was in a completion";
    EXPECT_EQ(CompletionTracker::Count(close->Dcb()), 1);
    EXPECT_EQ(close->DriverError(), 0);
  }
}

// Every port open reads the driver-wide trace limits again while the threads
// of the ports already open trace (with every line on).
TEST_F(Reentrant, TraceLimitsRewrittenWhileAPortTraces) {
  OpenPort();
  testsupport::TempFolder folder;
  SecondInstance second(SecondInstance::CopyOfTheDriver(folder));
  ASSERT_TRUE(second.Loaded());
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      auto r = second.Read();
      EXPECT_TRUE(Done(*r));
    }
  });
  for (int i = 0; i < 30; ++i) {
    testsupport::PortMemory memory = second.Host().NewPortMemory(1);
    auto open = second.Host().OpenPort("P2", memory);
    EXPECT_EQ(open->DriverError(), 30);
  }
  stop = true;
  reader.join();
  second.Unload();
}

// ---- Item: unit addresses -----------------------------------------------------

struct AddressCase {
  const char *name;
  const char *address;
  int32_t error;
};

class UnitAddress : public Reentrant, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(UnitAddress, OnlyDigitsUpTo65535OpenAUnit) {
  OpenPort();
  auto open = StartUnit(GetParam().address);
  ASSERT_TRUE(Done(*open));
  EXPECT_EQ(open->DriverError(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnitAddress,
    ::testing::Values(AddressCase{"Plain", "851", 0}, AddressCase{"LeadingBlank", " 851", 0},
                      AddressCase{"Largest", "65535", 0}, AddressCase{"Plus", "+851", 22},
                      AddressCase{"Minus", "-1", 22}, AddressCase{"Above", "65536", 22},
                      AddressCase{"FarAbove", "99999999999", 22}, AddressCase{"Letters", "abc", 22}),
    [](const ::testing::TestParamInfo<AddressCase> &info) { return info.param.name; });

// ---- Item: the device's version and name while it cannot be reached ----------

struct UnreachableCase {
  const char *name;
  int32_t unitType;
  bool disconnected;  // else: the device's information read fails
  const char *reason;
};

class DeviceTextUnreachable : public Reentrant, public ::testing::WithParamInterface<UnreachableCase> {};

TEST_P(DeviceTextUnreachable, FailsLikeAUnitOpen) {
  const UnreachableCase &c = GetParam();
  if (c.disconnected) {
    sim().RefuseConnections(true);
  } else {
    // The first unit's device information fails; the second one's is held, so
    // the first unit stays failed meanwhile.
    FailFirstDeviceHoldSecond();
  }
  OpenPort();
  auto open = StartUnit("851");
  auto other = StartUnit("852");
  ASSERT_TRUE(Done(*open));
  EXPECT_EQ(open->DriverError(), 23);
  auto text = Queue({kRead, c.unitType, 0, 8, 1}, (*open)->UnitIndex);
  (*text)->RawType = 7;
  Session().Call(text->Dcb());
  ASSERT_TRUE(Done(*text));
  EXPECT_EQ(text->DriverError(), 23);
  EXPECT_NE(TraceText().find(std::string("Reason: ") + c.reason), std::string::npos);
  keep_.push_back(std::move(other));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceTextUnreachable,
    ::testing::Values(UnreachableCase{"VersionDisconnected", kVersionType, true, "ConnectionFailed"},
                      UnreachableCase{"NameDisconnected", kNameType, true, "ConnectionFailed"},
                      UnreachableCase{"VersionDeviceFailed", kVersionType, false, "RequestHasFailed"},
                      UnreachableCase{"NameDeviceFailed", kNameType, false, "RequestHasFailed"}),
    [](const ::testing::TestParamInfo<UnreachableCase> &info) { return info.param.name; });

// ---- Item: unit opens at the same moment ---------------------------------------

TEST_F(Reentrant, UnitOpensAtOnceTakeOneRecordPerAdsPort) {
  for (int round = 0; round < 30; ++round) {
    OpenPort();
    constexpr int kThreads = 4;  // the fixture's unit array has 4 records
    std::vector<std::unique_ptr<Request>> opens(2 * kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < 2 * kThreads; ++t) {
      hosts.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < 2 * kThreads) {
        }
        // Two threads per ADS port.
        opens[t] = StartUnit(std::to_string(851 + t % kThreads));
      });
    }
    for (auto &h : hosts) h.join();
    std::map<int16_t, int> portOfIndex;
    for (int t = 0; t < 2 * kThreads; ++t) {
      ASSERT_TRUE(Done(*opens[t]));
      ASSERT_EQ(opens[t]->DriverError(), 0);
      const int16_t index = opens[t]->UnitIndex();
      auto found = portOfIndex.find(index);
      if (found == portOfIndex.end()) {
        portOfIndex[index] = t % kThreads;
      } else {
        ASSERT_EQ(found->second, t % kThreads) << "two ADS ports share unit " << index;
      }
    }
    EXPECT_EQ(portOfIndex.size(), static_cast<size_t>(kThreads));
    ClosePort();
  }
}

// ---- Item: host trace function changed while the port traces ------------------

std::atomic<int> HostLines{0};
extern "C" void ORV_CDECL CountingTrace(const char *, const void *, int32_t) {
  HostLines.fetch_add(1);
}

TEST_F(Reentrant, HostTraceFunctionChangesWhileThePortTraces) {
  PortOptions options;
  options.delay = 1;
  OpenPort(options);
  const int16_t unit = OpenUnit();
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    for (int i = 0; !stop.load(); ++i) {
      Request set(15, port_, static_cast<int16_t>(i % 3));
      set->Completion = reinterpret_cast<DcbCompletionFn>(
          reinterpret_cast<void (*)()>(i % 2 == 0 ? &CountingTrace : nullptr));
      Session().Call(set.Dcb());
    }
  });
  for (int i = 0; i < 200; ++i) {
    auto read = Queue({kRead, 8, 0, 8, 1}, unit);
    Session().Call(read->Dcb());
    ASSERT_TRUE(Done(*read));
  }
  stop = true;
  changer.join();
  EXPECT_GT(HostLines.load(), 0);
}

// ---- Item: the request timer on hosts whose timers work in other legal ways ---

// A host timer model for the port that the test opens, restored afterwards.
class HostTimers : public Reentrant {
 protected:
  void SetUp() override {
    Reentrant::SetUp();
    modelBefore_ = standin::CurrentTimerModel();
  }
  void TearDown() override {
    Reentrant::TearDown();
    standin::SetTimerModel(modelBefore_);
  }
  // A device-name read of the unit, sent; its answer comes from the timer.
  std::unique_ptr<Request> SendNameRead(int16_t unit) {
    auto name = Queue({kRead, kNameType, 0, 8, 1}, unit);
    (*name)->RawType = 7;
    Session().Call(name->Dcb());
    return name;
  }
  // A device-name read queued and answered, one after the other, on an idle port.
  void NameReads(int16_t unit, int n) {
    for (int i = 0; i < n; ++i) {
      SleepMs(30);
      auto name = SendNameRead(unit);
      ASSERT_TRUE(Done(*name));
      ASSERT_EQ(name->DriverError(), 0);
    }
  }
  standin::TimerModel modelBefore_ = standin::TimerModel::Replace;
};

// The timer is armed at the open and at the end of each tick only: never while
// an arm of it is still pending, whatever the host threads queue on the
// control queues meanwhile, and never once the close has released it.
TEST_F(HostTimers, NoArmIsMadeWhileOneIsPending) {
  const uint64_t before = standin::TimerArmsWhilePending();
  OpenPort();
  const int16_t unit = OpenUnit();
  SleepMs(300);  // idle: the last tick armed the idle period
  NameReads(unit, 5);
  ClosePort();
  EXPECT_EQ(standin::TimerArmsWhilePending() - before, 0u);
}

// A host that runs each handler under a per-timer lock that its arm service
// also takes. A completion on the connection thread (under PortLock) takes
// longer than an idle period, so a tick begins meanwhile and waits for
// PortLock holding the timer's lock; the completion then queues a device-name
// read. Nothing may arm the timer there: the read is answered by that tick.
TEST_F(HostTimers, LockedTimerRunsNeverDeadlockAQueueingHost) {
  standin::SetTimerModel(standin::TimerModel::LockedRuns);
  OpenPort();
  const int16_t unit = OpenUnit();
  SleepMs(300);
  auto read = Queue({kRead, 8, 0, 8, 1}, unit);
  std::unique_ptr<Request> name;
  std::atomic<bool> queued{false};
  OnCompletion(*read, [&](DCB *) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    name = SendNameRead(unit);
    queued = true;
  });
  Session().Call(read->Dcb());
  const bool answered =
      Eventually([&] { return queued.load() && CompletionTracker::Count(name->Dcb()) == 1; });
  if (!answered) {
    // The connection thread and the timer thread wait for each other for good:
    // the program cannot tear the port down.
    ADD_FAILURE() << "the device-name read queued from the completion was never answered (deadlock)";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  EXPECT_EQ(name->DriverError(), 0);
  keep_.push_back(std::move(name));
}

// A host on which every arm schedules a run of its own: the port keeps one
// chain of ticks, so an idle port ticks as often after many device-name reads
// as before them.
TEST_F(HostTimers, TimerThatRunsEveryArmKeepsOneChainOfTicks) {
  standin::SetTimerModel(standin::TimerModel::RunPerArm);
  OpenPort();
  const int16_t unit = OpenUnit();
  NameReads(unit, 20);
  SleepMs(300);
  const uint64_t before = standin::TimerHandlerCalls();
  SleepMs(2000);
  const uint64_t ticks = standin::TimerHandlerCalls() - before;
  // One chain ticks at most every 200 ms while idle; each extra chain would add
  // at least two ticks over the two seconds.
  EXPECT_LE(ticks, 14u) << "ticks over two idle seconds";
  EXPECT_GE(ticks, 1u);
}

}  // namespace
}  // namespace e2e
