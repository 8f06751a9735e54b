#include "Measurements.h"

#include <cmath>
#include <memory>

#include "AllocationCount.h"
#include "ClosedLoop.h"
#include "ProcessMetrics.h"

namespace bench {

namespace {

constexpr int kDrainMs = 30000;
constexpr double kSettleSeconds = 0.5;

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
  const uint64_t t0 = NowNs();
  SleepSeconds(timing.window);
  const double elapsed = static_cast<double>(NowNs() - t0) / 1e9;
  busy.cpuPercent = 100.0 * (CpuSeconds() - cpu0) / elapsed;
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

LoopRun MeasureLoop(BenchHost &host, SimulatorProcess &sims, const LoopCase &c, const Timing &timing) {
  LoopRun run;
  run.c = c;
  std::vector<OpenPort> ports;
  ResetPeakResident();
  if (!OpenPorts(host, sims, 1, c.settings, &ports, &run.error)) {
    ClosePorts(host, &ports);
    return run;
  }
  OpenPort &port = ports.front();
  {
    // The loop's requests outlive the port: it is closed before they are freed.
    auto held = std::make_unique<ClosedLoop>(host.Driver(), port.index, port.unit,
                                             TagShape{c.tagBytes, c.write}, c.inFlight);
    ClosedLoop &loop = *held;
    loop.Start();
    SleepSeconds(timing.warmUp);

    const uint64_t exchanges0 = sims.RequestCounts().at(0);
    const WireBytes wire0 = host.Wire(port);
    const uint64_t dcbs0 = loop.Completed();
    loop.Record(true);
    const uint64_t allocations0 = AllocationCount();
    const double cpu0 = CpuSeconds();
    const uint64_t t0 = NowNs();

    SleepSeconds(timing.window);

    const uint64_t t1 = NowNs();
    const double cpu1 = CpuSeconds();
    const uint64_t allocations1 = AllocationCount();
    loop.Record(false);
    const uint64_t dcbs1 = loop.Completed();
    const WireBytes wire1 = host.Wire(port);
    const uint64_t exchanges1 = sims.RequestCounts().at(0);

    run.seconds = static_cast<double>(t1 - t0) / 1e9;
    run.dcbs = dcbs1 - dcbs0;
    run.exchanges = exchanges1 - exchanges0;
    run.cpuSeconds = cpu1 - cpu0;
    run.allocations = allocations1 - allocations0;
    // The counters are 32-bit and may wrap; the difference modulo 2^32 is right.
    run.wireBytes = static_cast<uint32_t>(wire1.tx - wire0.tx) +
                    static_cast<uint64_t>(static_cast<uint32_t>(wire1.rx - wire0.rx));
    run.p50Us = loop.Latency().QuantileNs(0.50) / 1e3;
    run.p99Us = loop.Latency().QuantileNs(0.99) / 1e3;

    if (!loop.Drain(kDrainMs)) run.lost = loop.Outstanding();
    run.failed = loop.Failed();
    run.doubled = loop.Doubled();
    run.peakRssKb = PeakResidentKb();
    ClosePorts(host, &ports);
  }

  const int items = static_cast<int>(std::lround(run.ItemsPerExchange()));
  run.baseline = RunBaseline(sims.Port(0), items < 1 ? 1 : items, c.tagBytes, timing.baseline, c.write);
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
  if (!OpenPorts(host, sims, count, defaults, &ports, &run.error)) {
    ClosePorts(host, &ports);
    return run;
  }
  SleepSeconds(kSettleSeconds);
  run.rssPerPortKb = static_cast<double>(ResidentKb() - rss0) / count;
  run.idleCpuPercentPerPort = CpuPercentOver(timing.idle) / count;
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
