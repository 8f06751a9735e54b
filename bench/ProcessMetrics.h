// What the benchmark reads about its own process: CPU time, resident memory
// and its peak, the monotonic clock, and a line about the machine.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

uint64_t NowNs();           // monotonic clock
double CpuSeconds();        // user + system time of the whole process (getrusage)
long ResidentKb();          // VmRSS
long PeakResidentKb();      // VmHWM (since the last ResetPeakResident)
void ResetPeakResident();   // starts a new peak at the current size, where the kernel allows it
std::string MachineLine();  // CPU model, cores, kernel
void SleepSeconds(double seconds);

}  // namespace bench
