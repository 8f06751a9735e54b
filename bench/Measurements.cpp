#include "Measurements.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "AllocationCount.h"
#include "ClosedLoop.h"
#include "ProcessMetrics.h"
#include "StandInHost.h"

namespace bench {

namespace {

constexpr int kDrainMs = 30000;
constexpr double kSettleSeconds = 0.5;
constexpr double kRewarmSeconds = 0.1;      // running again after a baseline slice
constexpr double kIdlePauseSeconds = 0.05;  // between two reads on an idle port
constexpr int kNullSlices = 3;
constexpr double kLongestRewarmSeconds = 2.0;

// After a baseline slice the loop starts from an empty queue: it runs until
// every request has gone round about one and a half times (at the last
// slice's rate) before the next slice opens, so that the latency is that of a
// full queue, not of the ramp.
double RewarmSeconds(int inFlight, double lastRate) {
  const double round = lastRate > 0 ? 1.5 * inFlight / lastRate : kLongestRewarmSeconds;
  return std::min(kLongestRewarmSeconds, std::max(kRewarmSeconds, round));
}

// The baseline slices of one case as one result: items per second is the
// median of the slices, CPU time and items are their sums.
BaselineResult CombineBaselines(const std::vector<BaselineResult> &slices) {
  BaselineResult all;
  std::vector<double> rates;
  for (const BaselineResult &b : slices) {
    if (!b.ok) {
      all.error = b.error;
      continue;
    }
    all.ok = true;
    all.items = b.items;
    all.bytesPerValue = b.bytesPerValue;
    all.medianExchangeUs = b.medianExchangeUs;
    all.cpuSeconds += b.cpuSeconds;
    all.itemsDone += b.itemsDone;
    rates.push_back(b.itemsPerSecond);
  }
  all.itemsPerSecond = Median(rates);
  return all;
}

// Opens ports P000.. on the simulators (round robin) and waits for their units.
bool OpenPorts(BenchHost &host, SimulatorProcess &sims, int count, const PortSettings &settings,
               std::vector<OpenPort> *ports, std::string *error) {
  ports->resize(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) host.ConfigurePort(i, sims.Port(i % sims.Count()), settings);
  for (int i = 0; i < count; ++i) {
    if (!host.StartPort(i, &(*ports)[static_cast<size_t>(i)], error)) return false;
  }
  for (OpenPort &p : *ports) {
    if (!host.WaitUnit(&p, error)) return false;
  }
  return true;
}

void ClosePorts(BenchHost &host, std::vector<OpenPort> *ports) {
  for (OpenPort &p : *ports) host.ClosePort(&p);
  ports->clear();
}

// Process CPU in percent of one core over `seconds`.
double CpuPercentOver(double seconds) {
  const double cpu0 = CpuSeconds();
  const uint64_t t0 = NowNs();
  SleepSeconds(seconds);
  const double elapsed = static_cast<double>(NowNs() - t0) / 1e9;
  return 100.0 * (CpuSeconds() - cpu0) / elapsed;
}

ScaleBusy MeasureBusy(BenchHost &host, SimulatorProcess &sims, int count, const PortSettings &settings,
                      int inFlight, int tagBytes, const Timing &timing, std::vector<OpenPort> *ports,
                      std::string *error) {
  ScaleBusy busy;
  busy.settings = settings;
  if (ports->empty() && !OpenPorts(host, sims, count, settings, ports, error)) return busy;
  std::vector<std::unique_ptr<ClosedLoop>> loops;
  for (OpenPort &p : *ports) {
    loops.push_back(
        std::make_unique<ClosedLoop>(host.Driver(), p.index, p.unit, TagShape{tagBytes}, inFlight));
  }
  for (auto &loop : loops) loop->Start();
  SleepSeconds(timing.warmUp);
  std::vector<uint64_t> before;
  for (auto &loop : loops) before.push_back(loop->Completed());
  const double cpu0 = CpuSeconds();
  const double timers0 = NamedThreadsCpuSeconds(standin::kTimerThreadName);
  const uint64_t t0 = NowNs();
  SleepSeconds(timing.window);
  const double elapsed = static_cast<double>(NowNs() - t0) / 1e9;
  busy.cpuPercent = 100.0 * (CpuSeconds() - cpu0) / elapsed;
  busy.hostTimerCpuPercent = 100.0 * (NamedThreadsCpuSeconds(standin::kTimerThreadName) - timers0) / elapsed;
  double total = 0, slowest = -1;
  for (size_t i = 0; i < loops.size(); ++i) {
    const double rate = static_cast<double>(loops[i]->Completed() - before[i]) / elapsed;
    total += rate;
    if (slowest < 0 || rate < slowest) slowest = rate;
  }
  busy.perPort = total / static_cast<double>(loops.size());
  busy.slowestPort = slowest;
  for (auto &loop : loops) {
    if (!loop->Drain(kDrainMs)) busy.lost += loop->Outstanding();
    busy.failed += loop->Failed();
    busy.doubled += loop->Doubled();
  }
  ClosePorts(host, ports);
  return busy;
}

}  // namespace

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double Smallest(const std::vector<double> &values) {
  return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

double Largest(const std::vector<double> &values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// The driver and the raw client take turns on the same simulator, a slice
// each, so that the machine's load moves both alike; between two slices the
// loop is drained, so the baseline runs alone.
LoopRun MeasureLoop(BenchHost &host, SimulatorProcess &sims, const LoopCase &c, const Timing &timing,
                    uint16_t nullPort) {
  LoopRun run;
  run.c = c;
  std::vector<OpenPort> ports;
  ResetPeakResident();
  if (!OpenPorts(host, sims, 1, c.settings, &ports, &run.error)) {
    ClosePorts(host, &ports);
    return run;
  }
  OpenPort &port = ports.front();
  const int slices = timing.slices < 1 ? 1 : timing.slices;
  const double driverSlice = timing.window / slices, baseSlice = timing.baseline / slices;
  std::vector<BaselineResult> bases;
  int items = 1;
  {
    // The loop's requests outlive the port: it is closed before they are freed.
    auto held = std::make_unique<ClosedLoop>(host.Driver(), port.index, port.unit,
                                             TagShape{c.tagBytes, c.write}, c.inFlight);
    ClosedLoop &loop = *held;
    for (int slice = 0; slice < slices; ++slice) {
      loop.Start();
      SleepSeconds(slice == 0 ? timing.warmUp : RewarmSeconds(c.inFlight, run.sliceDcbRates.back()));

      const uint64_t exchanges0 = sims.RequestCounts().at(0);
      const WireBytes wire0 = host.Wire(port);
      const uint64_t dcbs0 = loop.Completed();
      // Latency from the second slice on, once the rewarm has filled the queue.
      loop.Record(slice > 0 || slices == 1);
      const uint64_t allocations0 = AllocationCount();
      const double cpu0 = CpuSeconds();
      const uint64_t t0 = NowNs();

      SleepSeconds(driverSlice);

      const uint64_t t1 = NowNs();
      const double cpu1 = CpuSeconds();
      const uint64_t allocations1 = AllocationCount();
      loop.Record(false);
      const uint64_t dcbs1 = loop.Completed();
      const WireBytes wire1 = host.Wire(port);
      const uint64_t exchanges1 = sims.RequestCounts().at(0);

      const double seconds = static_cast<double>(t1 - t0) / 1e9;
      run.seconds += seconds;
      run.dcbs += dcbs1 - dcbs0;
      run.exchanges += exchanges1 - exchanges0;
      run.cpuSeconds += cpu1 - cpu0;
      run.allocations += allocations1 - allocations0;
      // The counters are 32-bit and may wrap; the difference modulo 2^32 is right.
      run.wireBytes += static_cast<uint32_t>(wire1.tx - wire0.tx) +
                       static_cast<uint64_t>(static_cast<uint32_t>(wire1.rx - wire0.rx));
      run.sliceDcbRates.push_back(seconds > 0 ? static_cast<double>(dcbs1 - dcbs0) / seconds : 0);

      if (!loop.Drain(kDrainMs)) {
        run.lost = loop.Outstanding();
        break;
      }
      const uint64_t sliceExchanges = exchanges1 - exchanges0;
      items = static_cast<int>(
          std::lround(sliceExchanges > 0 ? static_cast<double>(dcbs1 - dcbs0) / sliceExchanges : 1));
      bases.push_back(RunBaseline(sims.Port(0), items < 1 ? 1 : items, c.tagBytes, baseSlice, c.write));
      run.sliceRatios.push_back(
          bases.back().itemsPerSecond > 0 ? run.sliceDcbRates.back() / bases.back().itemsPerSecond : 0);
    }
    run.p50Us = loop.Latency().QuantileNs(0.50) / 1e3;
    run.p99Us = loop.Latency().QuantileNs(0.99) / 1e3;
    run.failed = loop.Failed();
    run.doubled = loop.Doubled();
    run.peakRssKb = PeakResidentKb();
    ClosePorts(host, &ports);
  }

  run.baseline = CombineBaselines(bases);
  std::vector<double> limits;
  for (int i = 0; nullPort != 0 && i < kNullSlices; ++i) {
    limits.push_back(
        RunBaseline(nullPort, items < 1 ? 1 : items, c.tagBytes, baseSlice, c.write).itemsPerSecond);
  }
  run.nullItemsPerSecond = Median(limits);
  return run;
}

IdleLatencyRun MeasureIdleLatency(BenchHost &host, SimulatorProcess &sims, const Timing &timing) {
  IdleLatencyRun run;
  std::vector<OpenPort> ports;
  const PortSettings defaults;
  if (!OpenPorts(host, sims, 1, defaults, &ports, &run.error)) {
    ClosePorts(host, &ports);
    return run;
  }
  OpenPort &port = ports.front();
  {
    // The loop times each read from the Driver call to its completion.
    auto held = std::make_unique<ClosedLoop>(host.Driver(), port.index, port.unit, TagShape{8}, 1);
    ClosedLoop &loop = *held;
    loop.Record(true);
    for (int i = 0; i < timing.idleSamples; ++i) {
      // Longer than Delay and the pass after it: the port is idle when the read comes.
      SleepSeconds(kIdlePauseSeconds);
      loop.Once();
      if (!loop.Drain(kDrainMs)) {
        run.error = "a read did not come back";
        break;
      }
      ++run.samples;
    }
    run.p50Us = loop.Latency().QuantileNs(0.50) / 1e3;
    run.p99Us = loop.Latency().QuantileNs(0.99) / 1e3;
    ClosePorts(host, &ports);
  }
  // The reference: one raw exchange of the same read at a time, as far apart.
  run.raw = RunBaseline(sims.Port(0), 1, 8, timing.idleSamples * kIdlePauseSeconds, false, kIdlePauseSeconds);
  return run;
}

ScaleRun MeasureScale(BenchHost &host, SimulatorProcess &sims, int count, const Timing &timing) {
  ScaleRun run;
  run.ports = count;
  std::vector<OpenPort> ports;
  const PortSettings defaults;  // Delay 20, MaxReadsPerRequest 30
  PortSettings fast;
  fast.delay = 0;
  fast.maxReads = 800;

  const long rss0 = ResidentKb();
  run.idleCpuPercentWithoutPorts = CpuPercentOver(timing.idle);
  if (!OpenPorts(host, sims, count, defaults, &ports, &run.error)) {
    ClosePorts(host, &ports);
    return run;
  }
  SleepSeconds(kSettleSeconds);
  run.rssPerPortKb = static_cast<double>(ResidentKb() - rss0) / count;
  run.idleCpuPercentPerPort = CpuPercentOver(timing.idle) / count;
  run.idleCpuPercentPerPortNet =
      std::max(0.0, run.idleCpuPercentPerPort - run.idleCpuPercentWithoutPorts / count);
  run.busy[0] =
      MeasureBusy(host, sims, count, defaults, run.inFlight, run.tagBytes, timing, &ports, &run.error);
  if (!run.error.empty()) return run;

  if (!OpenPorts(host, sims, count, fast, &ports, &run.error)) {
    ClosePorts(host, &ports);
    return run;
  }
  SleepSeconds(kSettleSeconds);
  run.idleCpuPercentPerPortFast = CpuPercentOver(timing.idle) / count;
  run.busy[1] = MeasureBusy(host, sims, count, fast, run.inFlight, run.tagBytes, timing, &ports, &run.error);
  return run;
}

}  // namespace bench
