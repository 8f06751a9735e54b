// orvante-soak: minutes of mixed traffic through Driver against the PLC
// simulator with its faults switched on at random, then many port open/close
// cycles, checking that every request record is handed back exactly once and
// that resident memory and open file descriptors stay flat.
//
//   orvante-soak [--seconds S] [--cycles N] [--unloads U] [--seed X]
//
// Phase 1 (S seconds): two host threads per port. The first keeps reads,
// writes and unit opens in flight, cancels single records (command 7), a unit's
// (10) or a port's (11) requests, and closes and reopens its port, half the
// time on the same memory as the close left it. The second keeps records in
// flight whose completion functions call Driver again: they queue the same
// record again, cancel the unit's or the port's requests, or close the port
// (on whatever thread answered them), and it sometimes closes the port at the
// same moment as the first thread. Another thread queues simulator faults
// (a slow sender among them), makes the peer chatter for a while (unsolicited
// frames, zero-length frames, a slow sender), closes connections after a few
// requests and drops them.
// The host's timers change their model at random now and then (every arm
// replaces the due time; a per-timer lock over runs and arms; a run per arm),
// so the ports reopened meanwhile get timers of every model.
// Phase 2 (N cycles): open a port, open a unit, read, close; memory and
// descriptors are measured after a warm-up and at the end.
// Phase 3 (U unloads): a second copy of the driver is loaded, a port opened, a
// read sent whose completion closes the port (the close returns at once and
// ends later), and the copy is unloaded right after: as soon as the close has
// been sent, or as soon as it has come back. The close and the read must both
// be back exactly once when the unload returns, and the unload must have
// waited for the close's completion function to return.
// Prints its figures; exits 1 when a check failed.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DriverHarness.h"
#include "PlcSimulator.h"
#include "StandInHost.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPorts = 3;
constexpr int kSlotsPerPort = 96;
constexpr int kRestMs = 300;    // a handed-back record rests this long before reuse
constexpr int kLostMs = 30000;  // a record not handed back within this is lost
constexpr int16_t kCancelled = 8194;
constexpr const char *kTarget = "AMS5.1.2.3.1.1";

std::atomic<long> Failures{0};
std::atomic<long> TimerModelChanges{0};
std::atomic<long> Submitted{0}, Completed{0}, CancelledBack{0}, CancelRequests{0}, Closes{0}, Faults{0},
    Chatters{0};

void Failure(const char *what, const DCB *dcb) {
  if (Failures.fetch_add(1) < 20)
    std::fprintf(stderr, "FAIL: %s (DCB %p)\n", what, static_cast<const void *>(dcb));
}

long Ms(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// One host request record with its own accounting. The completion function
// touches atomics only: it may run under the driver's port lock.
struct Slot {
  enum State { kFree, kInFlight, kRest };
  testsupport::Request request;
  State state = kFree;
  Clock::time_point since;
  std::atomic<int> completions{0};
  std::atomic<bool> cancelReturned{false};
  int completionsAtRest = 0;
  Slot() : request(0) {}
};

extern "C" int32_t ORV_CDECL SoakCompletion(DCB *dcb);

struct SlotIndex {
  std::mutex lock;
  std::vector<std::pair<DCB *, Slot *>> all;
  Slot *Find(DCB *dcb) {
    std::lock_guard<std::mutex> hold(lock);
    for (auto &e : all) {
      if (e.first == dcb) return e.second;
    }
    return nullptr;
  }
} Slots;

extern "C" int32_t ORV_CDECL SoakCompletion(DCB *dcb) {
  Slot *slot = Slots.Find(dcb);
  if (slot == nullptr) {
    Failure("completion of an unknown record", dcb);
    return 0;
  }
  if (__atomic_load_n(&dcb->Busy, __ATOMIC_SEQ_CST) != 0) Failure("completion while Busy is still set", dcb);
  if (slot->cancelReturned.load()) Failure("completed after its cancel had returned", dcb);
  if (slot->completions.fetch_add(1) != 0) Failure("completed twice", dcb);
  Completed.fetch_add(1);
  return 0;
}

bool HandedBack(Slot &s) {
  if (s.completions.load() > 0) return true;
  DCB *d = s.request.Dcb();
  if (__atomic_load_n(&d->Busy, __ATOMIC_ACQUIRE) != 0) return false;
  int16_t status;
  std::memcpy(&status, reinterpret_cast<const char *>(d) + offsetof(DCB, HostStatus), sizeof status);
  return status == kCancelled;
}

long ResidentKb() {
  long pages = 0, resident = 0;
  FILE *f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int OpenFds() {
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n - 3;  // ".", ".." and the directory itself
}

// ---- Records whose completion functions call Driver again ------------------

enum class Reaction { kNone, kRequeue, kCancelUnit, kCancelPort, kClosePort };

// A record of the second host thread. Each submission (the first, and each
// queueing again from the completion) is counted; each comes back once:
// completed, or (only the last) marked cancelled.
struct ReactiveSlot {
  testsupport::Request request;
  testsupport::Request control;  // the command a completion sends (10, 11, 12)
  Reaction reaction = Reaction::kNone;
  std::atomic<int> requeuesLeft{0};
  std::atomic<int> submissions{0};
  std::atomic<int> completions{0};
  bool inFlight = false;
  Clock::time_point since;
  // Held by the completion function while it reacts (it may queue the record
  // again, and the driver then writes its fields) and by the host thread while
  // it reads the record's status.
  std::recursive_mutex reacting;
  ReactiveSlot() : request(0), control(0) {}
};

std::atomic<long> ReactiveSubmitted{0}, ReactiveCompleted{0}, ReactiveCancelled{0}, CompletionCommands{0},
    ConcurrentCloses{0}, ForeignCloses{0}, Reopens{0}, ReopensOnSameMemory{0};

struct ReactiveIndex {
  std::mutex lock;
  std::vector<std::pair<DCB *, ReactiveSlot *>> all;
  ReactiveSlot *Find(DCB *dcb) {
    std::lock_guard<std::mutex> hold(lock);
    for (auto &e : all) {
      if (e.first == dcb) return e.second;
    }
    return nullptr;
  }
} ReactiveSlots;

DriverEntryFn ReactiveDriver = nullptr;

extern "C" int32_t ORV_CDECL ControlCompletion(DCB *) {
  return 0;
}

extern "C" int32_t ORV_CDECL ReactiveCompletion(DCB *dcb) {
  ReactiveSlot *slot = ReactiveSlots.Find(dcb);
  if (slot == nullptr) {
    Failure("completion of an unknown reacting record", dcb);
    return 0;
  }
  std::lock_guard<std::recursive_mutex> hold(slot->reacting);
  if (__atomic_load_n(&dcb->Busy, __ATOMIC_SEQ_CST) != 0) Failure("completion while Busy is still set", dcb);
  if (slot->completions.fetch_add(1) + 1 > slot->submissions.load())
    Failure("reacting record completed twice", dcb);
  ReactiveCompleted.fetch_add(1);
  switch (slot->reaction) {
    case Reaction::kRequeue:
      if (slot->requeuesLeft.fetch_sub(1) > 0) {
        slot->submissions.fetch_add(1);
        ReactiveSubmitted.fetch_add(1);
        ReactiveDriver(dcb);
      }
      break;
    case Reaction::kCancelUnit:
    case Reaction::kCancelPort:
    case Reaction::kClosePort: {
      // Once per record: the control record is not reused while it may be busy.
      Reaction r = slot->reaction;
      slot->reaction = Reaction::kNone;
      DCB *c = slot->control.Dcb();
      c->Cmd = r == Reaction::kCancelUnit ? 10 : (r == Reaction::kCancelPort ? 11 : 12);
      c->PortIndex = dcb->PortIndex;
      c->UnitIndex = dcb->UnitIndex;
      c->Completion = &ControlCompletion;
      CompletionCommands.fetch_add(1);
      ReactiveDriver(c);
      break;
    }
    default:
      break;
  }
  return 0;
}

struct Env {
  testsupport::TempFolder folder;
  std::unique_ptr<testsupport::IniFile> ini;
  standin::DriverLibrary library;
  std::unique_ptr<testsupport::HostSession> session;
  testsupport::RegistrationBuilder registration;
  std::unique_ptr<plcsim::PlcSimulator> sim;
};

// One port of phase 1 and its host thread.
class PortWorker {
 public:
  PortWorker(Env &env, int number, unsigned seed)
      : env_(env), name_("S" + std::to_string(number)), random_(seed) {
    for (int i = 0; i < kSlotsPerPort; ++i) {
      slots_.emplace_back(new Slot);
      slots_.back()->request->Completion = &SoakCompletion;
      std::lock_guard<std::mutex> hold(Slots.lock);
      Slots.all.emplace_back(slots_.back()->request.Dcb(), slots_.back().get());
    }
  }

  // The port index while the port is open (for the second host thread).
  int16_t LivePort() const { return livePort_.load(); }

  void Run(Clock::time_point end) {
    while (Clock::now() < end && Failures.load() == 0) {
      if (port_ >= 0 && closedByOther_) AfterForeignClose();
      if (port_ < 0) Open();
      Settle();
      const int action = static_cast<int>(random_() % 10000);
      if (port_ < 0) {
      } else if (action < 4) {
        Close();
      } else if (action < 20) {
        Cancel(11, 0);
      } else if (action < 50) {
        Cancel(10, static_cast<int16_t>(random_() % 2));
      } else if (action < 400) {
        CancelOne();
      } else {
        Submit(action < 600 ? 3 : (action < 6000 ? 4 : 5));
      }
      // About a thousand actions a second per port.
      if (action % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (port_ >= 0) Close();
    Settle();
    for (auto &s : slots_) {
      if (s->state == Slot::kInFlight) Failure("still in flight after the port was closed", s->request.Dcb());
    }
  }

 private:
  Slot *FreeSlot() {
    for (auto &s : slots_) {
      if (s->state == Slot::kFree) return s.get();
    }
    return nullptr;
  }

  void Open() {
    // Half of the opens reuse the memory of the last one as its close left it.
    if (memory_ && random_() % 2 == 0) {
      ReopensOnSameMemory.fetch_add(1);
    } else {
      memory_ = std::make_unique<testsupport::PortMemory>(env_.session->NewPortMemory(2));
    }
    auto open = env_.session->OpenPort(name_, *memory_);
    if (open->DriverError() != 0) {
      Failure("port open failed", open->Dcb());
      memory_.reset();
      return;
    }
    Reopens.fetch_add(1);
    port_ = open->PortIndex();
    closedByOther_ = false;
    livePort_.store(port_);
  }

  // True once the port's PortTable entry is gone (a command gets 18).
  bool PortGone(int16_t port) {
    testsupport::Request probe(2, port);
    env_.session->Call(probe.Dcb());
    return probe.DriverError() == 18;
  }

  void CheckAllBack(const char *what) {
    for (auto &s : slots_) {
      if (s->state == Slot::kInFlight && !HandedBack(*s)) Failure(what, s->request.Dcb());
    }
  }

  void Close() {
    const int16_t port = port_;
    port_ = -1;
    livePort_.store(-1);
    const int32_t result = env_.session->ClosePort(port);
    Closes.fetch_add(1);
    if (result == 18) {
      // Another thread (or a completion function) closes the port: it is
      // closed once its entry is gone.
      WaitUntilGone(port);
    } else if (result != 0) {
      Failure("port close failed", nullptr);
    }
    // Everything of the port is handed back once the close has returned.
    CheckAllBack("not handed back by the close");
    Settle();
  }

  void WaitUntilGone(int16_t port) {
    const auto start = Clock::now();
    while (!PortGone(port)) {
      if (Ms(start) > kLostMs) {
        Failure("a close never finished", nullptr);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // A request came back with 18: another close took the port.
  void AfterForeignClose() {
    ForeignCloses.fetch_add(1);
    const int16_t port = port_;
    port_ = -1;
    livePort_.store(-1);
    WaitUntilGone(port);
    CheckAllBack("not handed back by another thread's close");
    Settle();
  }

  void Submit(int8_t cmd) {
    Slot *s = FreeSlot();
    if (s == nullptr) return;
    DCB *d = s->request.Dcb();
    std::memset(s->request.Data(), 0, 300);
    d->Cmd = cmd;
    d->PortIndex = port_;
    d->UnitIndex = static_cast<int16_t>(random_() % 2);
    d->HostStatus = 0;
    d->DriverError = 0;
    d->DataLength = 256;
    if (cmd == 3) {
      auto *record = reinterpret_cast<UnitOpenRecord *>(s->request.Data());
      static const char *const kNames[2] = {"U851", "U852"};
      static const char *const kAddresses[2] = {"851", "852"};
      record->UnitName = kNames[d->UnitIndex];
      record->UnitAddress = kAddresses[d->UnitIndex];
    } else {
      static const int16_t kWidths[4] = {1, 8, 16, 32};
      d->UnitType = 8;
      d->BitWidth = kWidths[random_() % 4];
      d->UnitAddress = static_cast<int32_t>(random_() % 512);
      d->UnitCount = static_cast<int16_t>(1 + random_() % 4);
      d->RawType = 3;
      s->request.Data()[0] = static_cast<unsigned char>(random_());
    }
    s->completions.store(0);
    s->cancelReturned.store(false);
    s->state = Slot::kInFlight;
    s->since = Clock::now();
    Submitted.fetch_add(1);
    env_.session->Call(d);
    // Answered at once with 18: the port was closed by another thread.
    if (s->completions.load() != 0 && d->DriverError == 18) closedByOther_ = true;
  }

  void CancelOne() {
    Slot *s = slots_[random_() % slots_.size()].get();
    if (s->state != Slot::kInFlight || s->completions.load() != 0) return;
    DCB *d = s->request.Dcb();
    __atomic_store_n(&d->Cmd, static_cast<int8_t>(7), __ATOMIC_RELAXED);  // the driver may be reading it
    env_.session->Call(d);
    s->cancelReturned.store(true);
    CancelRequests.fetch_add(1);
    if (!HandedBack(*s)) Failure("cancel did not hand the record back", d);
  }

  void Cancel(int8_t cmd, int16_t unit) {
    testsupport::Request r(cmd, port_, unit);
    env_.session->Call(r.Dcb());
    CancelRequests.fetch_add(1);
    if (!testsupport::CompletionTracker::WaitFor(r.Dcb())) Failure("cancel request not answered", r.Dcb());
  }

  // Moves handed-back records to rest, rested ones back to free, and finds lost ones.
  void Settle() {
    for (auto &s : slots_) {
      if (s->state == Slot::kInFlight) {
        if (HandedBack(*s)) {
          if (s->completions.load() == 0) CancelledBack.fetch_add(1);
          s->state = Slot::kRest;
          s->completionsAtRest = s->completions.load();
          s->since = Clock::now();
        } else if (Ms(s->since) > kLostMs) {
          Failure("record never handed back", s->request.Dcb());
          s->state = Slot::kRest;
          s->since = Clock::now();
        }
      } else if (s->state == Slot::kRest && Ms(s->since) > kRestMs) {
        if (s->completions.load() != s->completionsAtRest) Failure("late second hand-back", s->request.Dcb());
        s->state = Slot::kFree;
      }
    }
  }

  Env &env_;
  std::string name_;
  std::mt19937 random_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::unique_ptr<testsupport::PortMemory> memory_;
  int16_t port_ = -1;
  std::atomic<int16_t> livePort_{-1};
  bool closedByOther_ = false;
};

// The second host thread of a port: records whose completion functions call
// Driver again, and closes at the same moment as the first thread's.
class ReactiveWorker {
 public:
  ReactiveWorker(Env &env, PortWorker &owner, unsigned seed) : env_(env), owner_(owner), random_(seed) {
    for (int i = 0; i < kReactiveSlots; ++i) {
      slots_.emplace_back(new ReactiveSlot);
      slots_.back()->request->Completion = &ReactiveCompletion;
      std::lock_guard<std::mutex> hold(ReactiveSlots.lock);
      ReactiveSlots.all.emplace_back(slots_.back()->request.Dcb(), slots_.back().get());
    }
  }

  void Run(Clock::time_point end) {
    while (Clock::now() < end && Failures.load() == 0) {
      Settle();
      const int16_t port = owner_.LivePort();
      const int action = static_cast<int>(random_() % 10000);
      if (port >= 0 && action < 3) {
        // A close at the same moment as the first thread's own, or in between.
        testsupport::Request close(12, port);
        env_.session->Call(close.Dcb());
        ConcurrentCloses.fetch_add(1);
        if (close.DriverError() != 0 && close.DriverError() != 18)
          Failure("concurrent close failed", close.Dcb());
      } else if (port >= 0) {
        Submit(port, action);
      }
      if (action % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto start = Clock::now();
    while (Ms(start) < kLostMs && !AllBack()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      Settle();
    }
    Settle();
    for (auto &s : slots_) {
      if (s->inFlight) Failure("reacting record still in flight at the end", s->request.Dcb());
    }
  }

 private:
  static constexpr int kReactiveSlots = 32;

  bool AllBack() {
    for (auto &s : slots_) {
      if (s->inFlight) return false;
    }
    return true;
  }

  static bool Back(ReactiveSlot &s) {
    std::lock_guard<std::recursive_mutex> hold(s.reacting);
    DCB *d = s.request.Dcb();
    if (__atomic_load_n(&d->Busy, __ATOMIC_ACQUIRE) != 0) return false;
    if (__atomic_load_n(&s.control.Dcb()->Busy, __ATOMIC_ACQUIRE) != 0) return false;
    const int completions = s.completions.load();
    const int submissions = s.submissions.load();
    if (completions == submissions) return true;
    int16_t status;
    std::memcpy(&status, reinterpret_cast<const char *>(d) + offsetof(DCB, HostStatus), sizeof status);
    return completions == submissions - 1 && status == kCancelled;
  }

  void Submit(int16_t port, int action) {
    ReactiveSlot *s = nullptr;
    for (auto &c : slots_) {
      if (!c->inFlight && Ms(c->since) > kRestMs) {
        s = c.get();
        break;
      }
    }
    if (s == nullptr) return;
    DCB *d = s->request.Dcb();
    std::memset(s->request.Data(), 0, 300);
    d->Cmd = action % 5 == 0 ? 5 : 4;
    d->PortIndex = port;
    d->UnitIndex = static_cast<int16_t>(random_() % 2);
    d->UnitType = 8;
    d->BitWidth = 16;
    d->UnitAddress = static_cast<int32_t>(random_() % 512);
    d->UnitCount = 1;
    d->RawType = 3;
    d->DataLength = 256;
    const unsigned pick = random_() % 1000;
    s->reaction = pick < 500   ? Reaction::kRequeue
                  : pick < 560 ? Reaction::kCancelUnit
                  : pick < 600 ? Reaction::kCancelPort
                  : pick < 602 ? Reaction::kClosePort
                               : Reaction::kNone;
    s->requeuesLeft.store(static_cast<int>(1 + random_() % 8));
    s->completions.store(0);
    s->submissions.store(1);
    s->inFlight = true;
    s->since = Clock::now();
    ReactiveSubmitted.fetch_add(1);
    env_.session->Call(d);
  }

  void Settle() {
    for (auto &s : slots_) {
      if (!s->inFlight) continue;
      if (Back(*s)) {
        if (s->completions.load() != s->submissions.load()) ReactiveCancelled.fetch_add(1);
        s->inFlight = false;
        s->since = Clock::now();
      } else if (Ms(s->since) > kLostMs) {
        Failure("reacting record never handed back", s->request.Dcb());
        s->inFlight = false;
        s->since = Clock::now();
      }
    }
  }

  Env &env_;
  PortWorker &owner_;
  std::mt19937 random_;
  std::vector<std::unique_ptr<ReactiveSlot>> slots_;
};

void FaultLoop(Env &env, Clock::time_point end, unsigned seed) {
  std::mt19937 random(seed);
  while (Clock::now() < end && Failures.load() == 0) {
    plcsim::Fault f;
    switch (random() % 12) {
      case 0:
        f.DelayMs = 1 + random() % 40;
        break;
      case 1:
        f.Drop = true;
        break;
      case 2:
        f.InvokeIdDelta = -1;
        break;
      case 3:
        f.WrongSource = true;
        break;
      case 4:
        f.StateFlags = 4;
        break;
      case 5:
        f.ShortLengthField = true;
        break;
      case 6:
        f.HugeDataLength = true;
        break;
      case 7:
        f.AdsError = 1793;
        break;
      case 8:
        f.ZeroDataLength = 1;
        break;
      case 9:
        f.CloseInsteadOfAnswer = true;
        break;
      case 10:
        f.SegmentSize = 1 + random() % 9;
        // Now and then a slow sender: a few bytes, then a pause, again and again.
        if (random() % 3 == 0) f.SegmentPauseMs = 5 + random() % 40;
        break;
      default:
        f.SumItemIndex = 0, f.SumItemError = 1796;
        break;
    }
    env.sim->QueueFault(f);
    Faults.fetch_add(1);
    const unsigned other = random() % 40;
    if (other == 0) env.sim->DropConnections();
    if (other == 1) env.sim->CloseAfterRequests(static_cast<int>(5 + random() % 50));
    if (other == 2) env.sim->CloseAfterRequests(0);
    // A peer that chatters for a while: unsolicited frames, zero-length
    // frames, or an unsolicited frame one byte at a time; then it is quiet.
    if (other == 3 || other == 4) {
      static const plcsim::ChatterKind kKinds[3] = {
          plcsim::ChatterKind::Unsolicited, plcsim::ChatterKind::ZeroLength, plcsim::ChatterKind::SlowSender};
      plcsim::Chatter chatter;
      chatter.Kind = kKinds[random() % 3];
      chatter.PeriodMs = 2 + random() % 50;
      env.sim->SetChatter(chatter);
      Chatters.fetch_add(1);
    }
    if (other == 5) env.sim->SetChatter(plcsim::Chatter{});
    if (random() % 4 == 0) {
      static const standin::TimerModel kModels[3] = {
          standin::TimerModel::Replace, standin::TimerModel::LockedRuns, standin::TimerModel::RunPerArm};
      standin::SetTimerModel(kModels[random() % 3]);
      TimerModelChanges.fetch_add(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + random() % 700));
  }
  env.sim->SetChatter(plcsim::Chatter{});
  env.sim->CloseAfterRequests(0);
  env.sim->SetFault(plcsim::Fault{});
}

// One open/close cycle: port, unit, one read, close. False when a step failed.
bool Cycle(Env &env) {
  testsupport::PortMemory memory = env.session->NewPortMemory(1);
  auto open = env.session->OpenPort("C1", memory);
  if (open->DriverError() != 0) return false;
  const int16_t port = open->PortIndex();
  auto unit = env.session->OpenUnit(port, "U", "851");
  bool ok = testsupport::CompletionTracker::WaitFor(unit->Dcb()) && unit->DriverError() == 0;
  testsupport::Request read(4, port, unit->UnitIndex());
  read->UnitType = 8;
  read->BitWidth = 16;
  read->UnitCount = 2;
  if (ok) {
    env.session->Call(read.Dcb());
    ok = testsupport::CompletionTracker::WaitFor(read.Dcb()) && read.DriverError() == 0;
  }
  ok = env.session->ClosePort(port) == 0 && ok;
  return ok;
}

// Phase 3: the completion of the read sends the close through the unloading
// copy's Driver; the close's completion says when it is back and returns a
// little later, so an unload that did not wait for it would be seen.
DriverEntryFn UnloadingDriver = nullptr;
DCB *UnloadClose = nullptr;
std::atomic<bool> UnloadCloseSent{false}, UnloadCloseBack{false}, UnloadCloseReturned{false};

extern "C" int32_t ORV_CDECL UnloadReadCompletion(DCB *dcb) {
  testsupport::TrackCompletion(dcb);
  UnloadingDriver(UnloadClose);
  UnloadCloseSent = true;
  return 0;
}

extern "C" int32_t ORV_CDECL UnloadCloseCompletion(DCB *dcb) {
  testsupport::TrackCompletion(dcb);
  UnloadCloseBack = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  UnloadCloseReturned = true;
  return 0;
}

// One load, open, read that closes, unload; `whenBack`: the unload follows the
// close's return instead of its sending. False when a check failed.
bool UnloadCycle(Env &env, const std::string &copy, bool whenBack) {
  standin::DriverLibrary library;
  std::string error;
  if (!library.Load(copy, env.ini->Path(), &error)) {
    std::fprintf(stderr, "unload cycle: %s\n", error.c_str());
    return false;
  }
  testsupport::HostSession session(library.Entry());
  session.Initialise();
  session.DriverInfo();
  testsupport::RegistrationBuilder registration;
  registration.Board("B1").Port("U1", "B1", kTarget);
  if (session.Register(registration.Record()) != 0) return false;
  testsupport::PortMemory memory = session.NewPortMemory(1);
  auto open = session.OpenPort("U1", memory);
  if (open->DriverError() != 0) return false;
  const int16_t port = open->PortIndex();
  auto unit = session.OpenUnit(port, "U", "851");
  if (!testsupport::CompletionTracker::WaitFor(unit->Dcb())) return false;
  testsupport::Request close(12, port);
  close->Completion = &UnloadCloseCompletion;
  testsupport::Request read(4, port, unit->UnitIndex());
  read->UnitType = 8;
  read->BitWidth = 16;
  read->UnitCount = 2;
  read->Completion = &UnloadReadCompletion;
  UnloadingDriver = library.Entry();
  UnloadClose = close.Dcb();
  UnloadCloseSent = false;
  UnloadCloseBack = false;
  UnloadCloseReturned = false;
  session.Call(read.Dcb());
  const auto start = Clock::now();
  std::atomic<bool> &signal = whenBack ? UnloadCloseBack : UnloadCloseSent;
  while (!signal.load() && Ms(start) < kLostMs) std::this_thread::yield();
  if (!signal.load()) {
    Failure("unload cycle: the close from the completion was not sent or not answered", close.Dcb());
    return false;
  }
  library.Unload();
  bool ok = true;
  if (testsupport::CompletionTracker::Count(close.Dcb()) != 1) {
    Failure("unload cycle: the close was not back exactly once when the unload returned", close.Dcb());
    ok = false;
  }
  if (!UnloadCloseReturned.load()) {
    Failure("unload cycle: the unload returned while the close's completion still ran", close.Dcb());
    ok = false;
  }
  if (testsupport::CompletionTracker::Count(read.Dcb()) != 1) {
    Failure("unload cycle: the read was not back exactly once", read.Dcb());
    ok = false;
  }
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  long seconds = 60, cycles = 1000, unloads = 200;
  unsigned seed = static_cast<unsigned>(std::random_device{}());
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0)
      seconds = std::atol(argv[i + 1]);
    else if (std::strcmp(argv[i], "--cycles") == 0)
      cycles = std::atol(argv[i + 1]);
    else if (std::strcmp(argv[i], "--unloads") == 0)
      unloads = std::atol(argv[i + 1]);
    else if (std::strcmp(argv[i], "--seed") == 0)
      seed = static_cast<unsigned>(std::atol(argv[i + 1]));
  }
  std::printf("orvante-soak: %ld s of mixed traffic, %ld open/close cycles, %ld unloads, seed %u\n", seconds,
              cycles, unloads, seed);

  Env env;
  plcsim::SimulatorConfig config;
  config.TcpPort = 0;
  env.sim = std::make_unique<plcsim::PlcSimulator>(config);
  std::string error;
  if (!env.sim->Start(&error)) {
    std::fprintf(stderr, "simulator: %s\n", error.c_str());
    return 1;
  }
  env.ini = std::make_unique<testsupport::IniFile>(env.folder.Path());
  env.ini->Driver("LocalAmsAddress", "10.1.1.1.1.1:32905")
      .Driver("IgnoreStartupErrors", "1")
      .Driver("WatchTime", "600")
      .Driver("TraceToLogFile", "0")
      .Driver("TimeOut", "500")
      .Driver("Delay", "2")
      .Driver(kTarget, "127.0.0.1:" + std::to_string(env.sim->Port()));
  env.ini->Apply();
  const std::string path = standin::ExecutableFolder() + standin::DefaultDriverFileName();
  if (!env.library.Load(path, env.ini->Path(), &error)) {
    std::fprintf(stderr, "driver: %s\n", error.c_str());
    return 1;
  }
  env.session = std::make_unique<testsupport::HostSession>(env.library.Entry());
  env.session->Initialise();
  env.session->DriverInfo();
  ReactiveDriver = env.library.Entry();
  env.registration.Board("B1");
  for (int p = 0; p < kPorts; ++p) env.registration.Port("S" + std::to_string(p), "B1", kTarget);
  env.registration.Port("C1", "B1", kTarget);
  if (env.session->Register(env.registration.Record()) != 0) {
    std::fprintf(stderr, "registration failed\n");
    return 1;
  }

  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  {
    std::vector<std::unique_ptr<PortWorker>> workers;
    std::vector<std::unique_ptr<ReactiveWorker>> reactive;
    for (int p = 0; p < kPorts; ++p) {
      workers.emplace_back(new PortWorker(env, p, seed + static_cast<unsigned>(p)));
      reactive.emplace_back(new ReactiveWorker(env, *workers.back(), seed * 7u + static_cast<unsigned>(p)));
    }
    std::vector<std::thread> threads;
    for (auto &w : workers) threads.emplace_back([&w, end] { w->Run(end); });
    for (auto &w : reactive) threads.emplace_back([&w, end] { w->Run(end); });
    std::thread faults(FaultLoop, std::ref(env), end, seed ^ 0x5eedu);
    for (auto &t : threads) t.join();
    faults.join();
  }
  std::printf(
      "mixed: %ld ms, %ld records submitted, %ld completed, %ld cancelled back, %ld cancel requests, "
      "%ld port closes, %ld faults queued, %ld chatter phases, %ld timer model changes, %zu requests at the "
      "simulator\n",
      Ms(start), Submitted.load(), Completed.load(), CancelledBack.load(), CancelRequests.load(),
      Closes.load(), Faults.load(), Chatters.load(), TimerModelChanges.load(), env.sim->RequestCount());
  std::printf(
      "reacting: %ld submissions (first and queued again from completions), %ld completed, %ld cancelled "
      "back, %ld commands sent from completions, %ld concurrent closes, %ld closes found made by another "
      "thread, %ld opens (%ld on the memory the close left)\n",
      ReactiveSubmitted.load(), ReactiveCompleted.load(), ReactiveCancelled.load(), CompletionCommands.load(),
      ConcurrentCloses.load(), ForeignCloses.load(), Reopens.load(), ReopensOnSameMemory.load());

  // The cycles run against a fresh simulator, free of faults still queued.
  env.sim->Stop();
  env.sim = std::make_unique<plcsim::PlcSimulator>(config);
  if (!env.sim->Start(&error)) {
    std::fprintf(stderr, "simulator: %s\n", error.c_str());
    return 1;
  }
  env.ini->Driver(kTarget, "127.0.0.1:" + std::to_string(env.sim->Port()));
  env.ini->Apply();
  // The first half of the cycles, at most 50, warm up; the baseline is taken then.
  const long warmUp = cycles <= 50 ? cycles / 2 : 50;
  long rssBefore = 0, rssAfter = 0, failedCycles = 0;
  int fdsBefore = 0, fdsAfter = 0;
  for (long c = 0; c < cycles && failedCycles < 10; ++c) {
    if (c == warmUp) rssBefore = ResidentKb(), fdsBefore = OpenFds();
    if (!Cycle(env)) ++failedCycles;
  }
  rssAfter = ResidentKb();
  fdsAfter = OpenFds();
  std::printf(
      "cycles: %ld open/close cycles, %ld failed; resident %ld kB -> %ld kB after cycle %ld; "
      "open descriptors %d -> %d\n",
      cycles, failedCycles, rssBefore, rssAfter, warmUp, fdsBefore, fdsAfter);
  if (failedCycles != 0) Failure("open/read/close cycle failed", nullptr);
  if (fdsAfter > fdsBefore + 2) Failure("open descriptors grew over the cycles", nullptr);
  if (rssAfter > rssBefore + 8192) Failure("resident memory grew by more than 8 MB over the cycles", nullptr);

  // Phase 3, from a copy of the driver's file, so that each unload really
  // unloads it; the timer models take turns.
  const std::string copy = env.folder.File("Unloading" + standin::DefaultDriverFileName());
  {
    std::FILE *in =
        std::fopen((standin::ExecutableFolder() + standin::DefaultDriverFileName()).c_str(), "rb");
    std::FILE *out = std::fopen(copy.c_str(), "wb");
    char buffer[65536];
    size_t n = 0;
    while (in != nullptr && out != nullptr && (n = std::fread(buffer, 1, sizeof buffer, in)) > 0)
      std::fwrite(buffer, 1, n, out);
    if (in != nullptr) std::fclose(in);
    if (out != nullptr) std::fclose(out);
  }
  long failedUnloads = 0;
  const standin::TimerModel models[3] = {standin::TimerModel::Replace, standin::TimerModel::LockedRuns,
                                         standin::TimerModel::RunPerArm};
  for (long u = 0; u < unloads && failedUnloads < 10; ++u) {
    standin::SetTimerModel(models[u % 3]);
    if (!UnloadCycle(env, copy, (u / 3) % 2 == 1)) ++failedUnloads;
  }
  std::printf("unloads: %ld unloads right after a close from a completion, %ld failed\n", unloads,
              failedUnloads);
  if (failedUnloads != 0) Failure("unload cycle failed", nullptr);

  standin::ShutdownTimers();
  env.library.Unload();
  env.sim->Stop();
  if (Failures.load() != 0) {
    std::printf("orvante-soak: FAILED (%ld failures)\n", Failures.load());
    return 1;
  }
  std::printf("orvante-soak: passed\n");
  return 0;
}
