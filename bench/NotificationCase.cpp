/*
 * Plays a host that polls many tags on one port and compares traffic, CPU time and change latency
 * with and without notifications. For each shape of poll MeasureNotificationCase calls MeasureOne
 * twice. There a Poller's thread hands DCBs to the driver, and PollCompletion passes each answer
 * to HandBack, which notes when a new value was first seen; after the window these times are
 * matched with the simulator's list of changes. The poll must stop and drain, and the port must
 * close, before the Poller is destroyed, because the driver works on its DCBs and data areas.
 */
#include "NotificationCase.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "ClosedLoop.h"
#include "ProcessMetrics.h"

namespace bench {

namespace {

// Longest wait, 30 s, for reads still in the driver once the poll has stopped; those not back by
// then are reported as lost.
constexpr int kDrainMs = 30000;
// Tied to the 16-bit value in HandBack: an answer is copied into a uint16_t, which then indexes
// the kValues entries of firstSeen_. Another tag size needs both changed.
constexpr int kTagBytes = 2;
constexpr int kValues = 65536;
// The driver's default cycle time of a notification and the port's Delay,
// for the latency target.
constexpr double kNotificationCycleMs = 100;

class Poller;

// The DCB comes first, so the completion function finds its slot from the DCB's address.
struct PollSlot {
  DCB dcb;
  Poller *poller;
  // 1 from just before the driver call until the hand-back, otherwise 0. Run skips a slot that is
  // not 0, so a DCB still in the driver is not queued again.
  std::atomic<int> inDriver;
  bool primed;  // the first answer gives the value to compare with
  uint16_t last;
};

extern "C" int32_t ORV_CDECL PollCompletion(DCB *dcb);

// The host's poll: every tag read once per poll period, all at the start of
// the period or spread over it in `slices` even parts (tag i in part
// i % slices), a tag whose read is still in the driver skipped until its
// next turn. An answer whose value
// differs from the tag's last one notes the time the value was first seen.
class Poller {
 public:
  // Both vectors get their full size here and must not be resized later, because the driver is
  // given addresses inside them. Tag i owns slot i and the data bytes from i * kDcbDataAreaSize
  // on.
  Poller(DriverEntryFn driver, int16_t portIndex, int16_t unitIndex, int tags)
      : driver_(driver),
        slots_(static_cast<size_t>(tags)),
        data_(static_cast<size_t>(tags) * kDcbDataAreaSize) {
    for (size_t i = 0; i < slots_.size(); ++i) {
      PollSlot &s = slots_[i];
      PrepareTagDcb(&s.dcb, portIndex, unitIndex, TagShape{kTagBytes, false}, static_cast<int>(i),
                    data_.data() + i * kDcbDataAreaSize, &PollCompletion);
      s.poller = this;
      s.inDriver = 0;
      s.primed = false;
      s.last = 0;
    }
    // 0 stands for "not seen yet". The entries are set explicitly because, before C++20, a
    // default-constructed std::atomic has no defined value.
    for (auto &t : firstSeen_) t = 0;
  }
  ~Poller() { Stop(); }

  void Start(double periodSeconds, int slices) {
    thread_ = std::thread([this, periodSeconds, slices] { Run(periodSeconds, slices); });
  }
  // After this returns no new read is queued, but reads already in the driver stay there until
  // Drain has waited for them. The flag is set under the mutex so that Run cannot miss the wake-up
  // between testing it and going to sleep. A second call, such as the destructor's after
  // MeasureOne's own, does no harm: the thread is no longer joinable.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // Meant to follow Stop(), since a running poll would keep adding reads. Time is counted in
  // sleeps of 2 ms, so 30000 ms is up to 15000 sleeps and may last longer on the clock. The
  // counter is read once more at the end to decide the result.
  bool Drain(int timeoutMs) {
    for (int waited = 0; Outstanding() > 0 && waited < timeoutMs; waited += 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return Outstanding() == 0;
  }
  int Outstanding() const { return outstanding_.load(); }
  uint64_t Completed() const { return completed_.load(); }
  uint64_t Failed() const { return failed_.load(); }
  uint64_t Doubled() const { return doubled_.load(); }
  // Returns 0 if no answer has brought this value as a change. The mask keeps the index inside the
  // table: 65537 & 0xFFFF is 1.
  uint64_t FirstSeen(uint32_t value) const { return firstSeen_[value & 0xFFFF].load(); }

  void HandBack(PollSlot *slot) {
    // Taken before anything else, so the bookkeeping below does not add to the measured latency.
    const uint64_t now = NowNs();
    // A slot that was not marked as queued counts as doubled and goes no further, so outstanding_
    // does not fall twice for one read.
    if (slot->inDriver.exchange(0) != 1) {
      doubled_.fetch_add(1);
      return;
    }
    completed_.fetch_add(1, std::memory_order_relaxed);
    if (slot->dcb.DriverError != 0) {
      failed_.fetch_add(1, std::memory_order_relaxed);
    } else {
      uint16_t value;
      std::memcpy(&value, slot->dcb.DataArea, sizeof value);
      // The first good answer only sets the value to compare with; otherwise a tag's starting
      // value would pass for a change from 0. Answers 7, 7, 9 note a time for 9 alone. A failed
      // read leaves the last value as it was.
      if (slot->primed && value != slot->last) {
        uint64_t none = 0;
        // Succeeds only while the entry is still 0, so the first sighting stands and a later
        // answer with the same value does not move it.
        firstSeen_[value].compare_exchange_strong(none, now);
      }
      slot->primed = true;
      slot->last = value;
    }
    // Comes last, so when Drain sees 0, the counted reads have already stored their values and
    // times.
    outstanding_.fetch_sub(1);
  }

 private:
  // Part k is due at start + k * part and takes every slices-th tag from k % slices on. With a
  // period of 1 s and 10 slices a part is 100 ms, and k = 13 queues tags 3, 13, 23 and so on at
  // 1300 ms. Due times are computed from the start rather than from the previous part, so delays
  // do not add up. slices must be at least 1, as it is a divisor.
  void Run(double periodSeconds, int slices) {
    const auto start = std::chrono::steady_clock::now();
    const auto part = std::chrono::nanoseconds(static_cast<int64_t>(periodSeconds * 1e9 / slices));
    for (int64_t k = 0;; ++k) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // Returns true only when stop_ is set; a part that is already late gets false at once and
        // is queued without a pause. The lock is released before the driver calls, so Stop() can
        // set the flag while a part is being queued, though that part is still finished.
        if (wake_.wait_until(lock, start + part * k, [this] { return stop_; })) return;
      }
      for (size_t i = static_cast<size_t>(k % slices); i < slots_.size(); i += static_cast<size_t>(slices)) {
        PollSlot &s = slots_[i];
        if (s.inDriver.load() != 0) continue;
        // Mark and count must both precede the driver call: should the completion run before that
        // call returns, HandBack needs to find the 1 and a counter that includes this read.
        s.inDriver = 1;
        outstanding_.fetch_add(1);
        driver_(&s.dcb);
      }
    }
  }

  DriverEntryFn driver_;
  std::vector<PollSlot> slots_;
  std::vector<uint8_t> data_;
  std::atomic<uint64_t> firstSeen_[kValues];
  std::atomic<uint64_t> completed_{0}, failed_{0}, doubled_{0};
  std::atomic<int> outstanding_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// The driver calls a plain C function with nothing but the DCB, so the slot's poller pointer is
// the way back to the object.
extern "C" int32_t ORV_CDECL PollCompletion(DCB *dcb) {
  PollSlot *slot = reinterpret_cast<PollSlot *>(dcb);
  slot->poller->HandBack(slot);
  return 0;
}

// Takes the values in any order and sorts its own copy, then picks the nearest rank without
// interpolating. For 100 values, q 0.99 gives 0.99 * 99 + 0.5 = 98.51, so index 98, the second
// largest; q 1.0 gives index 99, the largest. An empty sample gives 0.
double Quantile(std::vector<double> sorted, double q) {
  if (sorted.empty()) return 0;
  std::sort(sorted.begin(), sorted.end());
  const size_t at = static_cast<size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

// One complete run: open the port, poll until the state is steady, measure the window, poll on
// through the tail, then drain and evaluate. If the port or its unit does not start, the run comes
// back with its error set and all measured values at 0.
NotificationRun MeasureOne(BenchHost &host, SimulatorProcess &sims, const NotificationTiming &timing,
                           bool notifications, int maxReads, int slices) {
  NotificationRun run;
  run.notifications = notifications;
  run.maxReads = maxReads;
  run.slices = slices;
  PortSettings settings;
  settings.maxReads = maxReads;
  settings.keys = {{"UseNotifications", notifications ? "1" : "0"},
                   {"MaxNotifications", std::to_string(timing.tags)}};
  host.ConfigurePort(0, sims.Port(0), settings);
  OpenPort port;
  if (!host.StartPort(0, &port, &run.error) || !host.WaitUnit(&port, &run.error)) {
    host.ClosePort(&port);
    return run;
  }
  DeviceTraffic before{}, after{};
  // The poller's requests outlive the port: it is closed before they are freed.
  auto poller = std::make_unique<Poller>(host.Driver(), port.index, port.unit, timing.tags);
  sims.StartChanges(0, timing.tags, timing.changesPerSecond);
  const uint64_t start = NowNs();
  poller->Start(timing.pollSeconds, slices);
  if (notifications) {
    // The driver adds a bounded number per pass: wait until the device holds
    // one per tag (or no more come), then let the samples settle.
    int64_t held = -1;
    // Looks every half second, at the default addWait up to 180 times. An unchanged count ends the
    // wait only after the first 10 s, so a slow start is not taken for the end of the adds. If the
    // simulator does not answer, the run goes on with what there is.
    for (double waited = 0; waited < timing.addWait; waited += 0.5) {
      SleepSeconds(0.5);
      DeviceTraffic now{};
      if (!sims.Traffic(0, &now)) break;
      if (now.notificationsHeld >= timing.tags || (now.notificationsHeld == held && waited > 10)) break;
      held = now.notificationsHeld;
    }
  }
  SleepSeconds(timing.settle);

  // The readings are nested: simulator counters outermost, CPU time and clock innermost, and the
  // reverse order at the end. The work of asking the simulator thus stays out of the CPU figure,
  // while its counters may cover slightly more than the window.
  const uint64_t exchanges0 = sims.RequestCounts().at(0);
  sims.Traffic(0, &before);
  const uint64_t polls0 = poller->Completed();
  const double cpu0 = CpuSeconds();
  const uint64_t t0 = NowNs();
  SleepSeconds(timing.window);
  const uint64_t t1 = NowNs();
  const double cpu1 = CpuSeconds();
  const uint64_t polls1 = poller->Completed();
  sims.Traffic(0, &after);
  const uint64_t exchanges1 = sims.RequestCounts().at(0);

  SleepSeconds(timing.tail);
  // Stopped first, so the number of outstanding reads can only fall while Drain waits.
  poller->Stop();
  if (!poller->Drain(kDrainMs)) run.lost = poller->Outstanding();
  const std::vector<DeviceChange> changes = sims.StopChanges();

  run.warmSeconds = static_cast<double>(t0 - start) / 1e9;
  run.seconds = static_cast<double>(t1 - t0) / 1e9;
  run.exchanges = exchanges1 - exchanges0;
  // The indices are ADS command IDs: 2 is Read and 9 is Read/Write, which carries the sum reads; 6
  // adds and 7 deletes a notification.
  run.reads = (after.byCommand[2] - before.byCommand[2]) + (after.byCommand[9] - before.byCommand[9]);
  run.adds = after.byCommand[6] - before.byCommand[6];
  run.deletes = after.byCommand[7] - before.byCommand[7];
  run.notificationFrames = after.notificationFrames - before.notificationFrames;
  run.notificationSamples = after.notificationSamples - before.notificationSamples;
  run.wireBytes = (after.bytesReceived - before.bytesReceived) + (after.bytesSent - before.bytesSent);
  run.held = before.notificationsHeld;
  run.cpuSeconds = cpu1 - cpu0;
  run.polls = polls1 - polls0;
  // Failed, doubled and lost reads count from the first poll to the end of the drain, not just in
  // the window, so a fault during warm-up shows too.
  run.failed = poller->Failed();
  run.doubled = poller->Doubled();
  std::vector<double> latencies;
  for (const DeviceChange &c : changes) {
    // The simulator's time stamps are compared directly with NowNs() values, which requires both
    // to come from the same monotonic clock.
    if (c.ns < t0 || c.ns > t1) continue;
    ++run.changes;
    const uint64_t seen = poller->FirstSeen(c.value);
    // An unseen value has time 0 and so falls out here as well. A change at 5.00 s first seen at
    // 5.64 s gives a latency of 640 ms.
    if (seen < c.ns) continue;  // never carried: the tag changed again before a poll read it
    ++run.observed;
    latencies.push_back(static_cast<double>(seen - c.ns) / 1e6);
  }
  run.p50Ms = Quantile(latencies, 0.5);
  run.p99Ms = Quantile(latencies, 0.99);
  run.maxMs = Quantile(latencies, 1.0);
  if (changes.empty()) run.error = "the simulator process reported no changes";
  host.ClosePort(&port);
  return run;
}

// The run with notifications of the same shape as r (r without them).
const NotificationRun *Partner(const std::vector<NotificationRun> &runs, const NotificationRun &r) {
  // The result points into runs and holds only as long as that vector is not changed. Runs with an
  // error do not qualify, so a null result means there is nothing to compare with.
  for (const NotificationRun &other : runs) {
    if (other.notifications && other.maxReads == r.maxReads && other.slices == r.slices &&
        other.error.empty())
      return &other;
  }
  return nullptr;
}

// 0 stands for "no quotient" when the divisor is not positive.
double Ratio(double a, double b) {
  return b > 0 ? a / b : 0;
}

}  // namespace

std::vector<NotificationRun> MeasureNotificationCase(BenchHost &host, SimulatorProcess &sims,
                                                     const NotificationTiming &timing) {
  // The host's poll all at once each second, at the default MaxReadsPerRequest
  // and at 800, then spread over the second in 10 parts at 800.
  const struct { int maxReads, slices; } shapes[] = {{30, 1}, {800, 1}, {800, 10}};
  std::vector<NotificationRun> runs;
  for (const auto &shape : shapes) {
    for (bool notifications : {false, true}) {
      runs.push_back(MeasureOne(host, sims, timing, notifications, shape.maxReads, shape.slices));
      // This reference is used only until the next push_back, which may move the elements.
      const NotificationRun &r = runs.back();
      std::fprintf(
          stderr,
          "notifications: UseNotifications %d MaxReads %3d poll in %2d: %8.2f exchanges/s (%llu reads, "
          "%llu adds, %llu deletes), %6.1f frames/s, %9.0f B/s, CPU %5.1f %%, %7.0f reads/s, %d held, "
          "latency p50 %.0f ms p99 %.0f ms (%llu of %llu changes seen)%s\n",
          r.notifications ? 1 : 0, r.maxReads, r.slices, r.PerSecond(r.exchanges),
          static_cast<unsigned long long>(r.reads), static_cast<unsigned long long>(r.adds),
          static_cast<unsigned long long>(r.deletes), r.PerSecond(r.notificationFrames),
          r.PerSecond(r.wireBytes), r.seconds > 0 ? 100 * r.cpuSeconds / r.seconds : 0, r.PerSecond(r.polls),
          static_cast<int>(r.held), r.p50Ms, r.p99Ms, static_cast<unsigned long long>(r.observed),
          static_cast<unsigned long long>(r.changes), r.error.empty() ? "" : (" " + r.error).c_str());
    }
  }
  return runs;
}

std::string NotificationCaseReport(const std::string &head, const NotificationTiming &timing,
                                   const std::vector<NotificationRun> &runs) {
  std::ostringstream out;
  out << head << "\n\n";
  // snprintf cuts anything beyond 511 characters, so each text formatted through this buffer has
  // to stay below that; the long legend at the end goes straight to the stream.
  char line[512];
  std::snprintf(line, sizeof line, "%-5s %8s %4s %9s %7s %5s %7s %8s %9s %6s %8s %6s %7s %7s %7s %12s  %s\n",
                "Notif", "MaxReads", "poll", "exch/s", "reads", "adds", "deletes", "notif/s", "wire kB/s",
                "CPU %", "reads/s", "held", "p50 ms", "p99 ms", "max ms", "changes seen", "faults");
  out << line;
  for (const NotificationRun &r : runs) {
    if (!r.error.empty()) {
      out << (r.notifications ? 1 : 0) << " " << r.maxReads << " " << r.slices << " error: " << r.error
          << "\n";
      // Also keeps runs that never reached the window, with seconds still 0, away from the
      // unguarded division by r.seconds below.
      continue;
    }
    const bool clean = r.failed == 0 && r.doubled == 0 && r.lost == 0;
    char seen[32];
    std::snprintf(seen, sizeof seen, "%llu/%llu", static_cast<unsigned long long>(r.observed),
                  static_cast<unsigned long long>(r.changes));
    // The poll column knows two labels: 1 slice is "once", any other number "10ths". A shape with
    // another split needs its own label, here and in the comparison lines.
    std::snprintf(
        line, sizeof line,
        "%-5d %8d %4s %9.2f %7llu %5llu %7llu %8.1f %9.1f %6.1f %8.0f %6lld %7.0f %7.0f %7.0f %12s  %s\n",
        r.notifications ? 1 : 0, r.maxReads, r.slices == 1 ? "once" : "10ths", r.PerSecond(r.exchanges),
        static_cast<unsigned long long>(r.reads), static_cast<unsigned long long>(r.adds),
        static_cast<unsigned long long>(r.deletes), r.PerSecond(r.notificationFrames),
        r.PerSecond(r.wireBytes) / 1000, 100 * r.cpuSeconds / r.seconds, r.PerSecond(r.polls),
        static_cast<long long>(r.held), r.p50Ms, r.p99Ms, r.maxMs, seen,
        clean ? "none" : "some (see stderr)");
    out << line;
  }
  out << "\n";
  // Cycle time, the port's Delay of 20 ms and one poll period: 100 + 20 + 1000 = 1120 ms at the
  // default timing.
  const double bound = kNotificationCycleMs + 20 + timing.pollSeconds * 1000;
  for (const NotificationRun &r : runs) {
    // Only an error-free run without notifications starts a comparison, so each pair yields one
    // line, and none if either half failed.
    const NotificationRun *with = r.notifications || !r.error.empty() ? nullptr : Partner(runs, r);
    if (!with) continue;
    const double before = r.PerSecond(r.exchanges), after = with->PerSecond(with->exchanges);
    char fewer[64];
    // With notifications the window may pass without a single request, which would make this a
    // division by 0. Otherwise 400/s against 5/s reads "80 times fewer exchanges".
    if (after > 0) {
      std::snprintf(fewer, sizeof fewer, "%.0f times fewer exchanges", before / after);
    } else {
      std::snprintf(fewer, sizeof fewer, "no exchange at all");
    }
    std::snprintf(line, sizeof line,
                  "MaxReads %d, poll %s: %s with notifications (%.2f/s against %.2f/s; target: at least 50 "
                  "times fewer), %.0f times fewer wire bytes; change latency p50 %.0f ms (without: %.0f ms; "
                  "target: at most %.0f ms)\n",
                  r.maxReads, r.slices == 1 ? "once" : "in 10ths", fewer, after, before,
                  Ratio(static_cast<double>(r.wireBytes), static_cast<double>(with->wireBytes)), with->p50Ms,
                  r.p50Ms, bound);
    out << line;
  }
  std::snprintf(line, sizeof line,
                "\nOne port (Delay 20, MaxNotifications %d, NotificationCycle 100, NotificationMaxDelay 0),\n"
                "%d tags of 2 bytes (one read DCB each, 0x4020) polled every %.1f s, %d changes per second\n"
                "in the simulator (a pseudo-random tag each, evenly spread), the simulator holding up to %u\n"
                "notifications. Measured over %.0f s of the steady state (after the adds and %.0f s more).",
                timing.tags, timing.tags, timing.pollSeconds, timing.changesPerSecond, kBenchMaxNotifications,
                timing.window, timing.settle);
  out << line
      << "\nNotif: the port key UseNotifications; poll: every tag queued at once each second\n"
         "(once) or a tenth of them every 100 ms (10ths); exch/s: requests the simulator received\n"
         "per second, and of them in the window: reads (Read and sum reads), adds and deletes of\n"
         "notifications; notif/s: the Device Notification frames it sent; wire kB/s: bytes it\n"
         "received and sent, AMS/TCP headers included; CPU %: the benchmark process (driver and\n"
         "stand-in host; the simulator is in a child process), 100 = one core; reads/s: reads\n"
         "handed back; held: notifications the simulator held when the window opened; latency:\n"
         "from a change in the simulator's memory to the first read handed back with that value;\n"
         "changes seen: changes in the window that a read carried (the others were overwritten\n"
         "before a poll read them). The latency target is NotificationCycle + Delay + one poll\n"
         "period.\n";
  return out.str();
}

}  // namespace bench
