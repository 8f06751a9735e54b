// What the benchmark reads about its own process: CPU time, resident memory
// and its peak, the monotonic clock, and a line about the machine.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

uint64_t NowNs();           // monotonic clock
double CpuSeconds();        // user + system time of the whole process (getrusage)
double ThreadCpuSeconds();  // CPU time of the calling thread
// CPU time of the live threads of this process with that name (/proc/self/task;
// clock ticks, so about 10 ms resolution).
double NamedThreadsCpuSeconds(const std::string &name);
long ResidentKb();          // VmRSS
long PeakResidentKb();      // VmHWM (since the last ResetPeakResident)
void ResetPeakResident();   // starts a new peak at the current size, where the kernel allows it
std::string MachineLine();  // CPU model, cores, kernel
void SleepSeconds(double seconds);

}  // namespace bench
