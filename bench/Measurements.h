// The benchmark's two kinds of run: one port in a closed loop (with its raw
// socket baseline), and many ports open at once, idle and busy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "BenchHost.h"
#include "RawClient.h"
#include "SimulatorProcess.h"

namespace bench {

struct Timing {
  double warmUp = 0.5;    // seconds of running before the window opens
  double window = 2.0;    // seconds measured, split into `slices` slices
  double baseline = 2.0;  // seconds of the raw client, split the same way
  double idle = 2.0;      // seconds of idle ports measured
  int slices = 5;         // driver and baseline take turns, one slice each
  int idleSamples = 200;  // single reads on an idle port
};

// Median, smallest and largest of a sample (0 for none).
double Median(std::vector<double> values);
double Smallest(const std::vector<double> &values);
double Largest(const std::vector<double> &values);

struct LoopCase {
  int tagBytes = 2;
  int inFlight = 10;
  bool write = false;  // a loop of writes (the write case) instead of reads
  PortSettings settings;
};

struct LoopRun {
  LoopCase c;
  std::string error;  // empty when the run took place
  double seconds = 0;
  uint64_t dcbs = 0;       // completed in the window
  uint64_t failed = 0;     // completed with a driver error
  uint64_t doubled = 0;    // handed back while not in the driver
  int lost = 0;            // not back within the drain time at the end
  uint64_t exchanges = 0;  // requests the simulator received in the window
  double cpuSeconds = 0;
  uint64_t allocations = 0;
  uint64_t wireBytes = 0;  // Tx + Rx bytes of the port in the window
  double p50Us = 0, p99Us = 0;
  long peakRssKb = 0;
  // Per slice: the driver's DCBs per second, the baseline's items per second
  // right after it, and their quotient.
  std::vector<double> sliceDcbRates, sliceRatios;
  BaselineResult baseline;        // the slices together; itemsPerSecond is their median
  double nullItemsPerSecond = 0;  // the raw client against the null responder (median)

  double DcbsPerSecond() const { return Median(sliceDcbRates); }
  double ExchangesPerSecond() const { return seconds > 0 ? exchanges / seconds : 0; }
  double ItemsPerExchange() const { return exchanges > 0 ? static_cast<double>(dcbs) / exchanges : 0; }
  double CpuMsPer1000() const { return dcbs > 0 ? cpuSeconds * 1e6 / dcbs : 0; }
  double BytesPerValue() const { return dcbs > 0 ? static_cast<double>(wireBytes) / dcbs : 0; }
  double AllocationsPerDcb() const { return dcbs > 0 ? static_cast<double>(allocations) / dcbs : 0; }
  double Ratio() const { return Median(sliceRatios); }
  double RatioLow() const { return Smallest(sliceRatios); }
  double RatioHigh() const { return Largest(sliceRatios); }
};

// One read at a time on an idle port at the default Delay, against one raw
// exchange of the same read.
struct IdleLatencyRun {
  std::string error;
  int samples = 0;
  double p50Us = 0, p99Us = 0;
  BaselineResult raw;  // one item per exchange
};

struct ScaleBusy {
  PortSettings settings;
  double perPort = 0;              // DCBs per second, mean over the ports
  double slowestPort = 0;          // DCBs per second of the slowest port
  double cpuPercent = 0;           // process CPU while busy (100 = one core)
  double hostTimerCpuPercent = 0;  // of that, the stand-in host's timer threads
  uint64_t failed = 0, doubled = 0;
  int lost = 0;
};

struct ScaleRun {
  int ports = 0;
  int inFlight = 100;
  int tagBytes = 2;
  std::string error;
  double idleCpuPercentPerPort = 0;  // Delay 20
  // The process's CPU over the same time before the ports opened (its own
  // threads, no port), and the idle figure per port without it.
  double idleCpuPercentWithoutPorts = 0;
  double idleCpuPercentPerPortNet = 0;
  double idleCpuPercentPerPortFast = 0;  // Delay 0
  double rssPerPortKb = 0;               // resident memory of open idle ports / ports
  ScaleBusy busy[2];                     // default settings, then Delay 0 / 800 reads
};

// nullPort: the null responder's port for the limit beside the baseline (0: none).
LoopRun MeasureLoop(BenchHost &host, SimulatorProcess &sims, const LoopCase &c, const Timing &timing,
                    uint16_t nullPort = 0);
IdleLatencyRun MeasureIdleLatency(BenchHost &host, SimulatorProcess &sims, const Timing &timing);
ScaleRun MeasureScale(BenchHost &host, SimulatorProcess &sims, int ports, const Timing &timing);

}  // namespace bench
