// The write case of the benchmark: one port in a closed loop of tag writes,
// one write per exchange (MaxWritesPerRequest 1) against batches of up to 30
// (the default), at the default Delay and at Delay 0, each with its
// raw-socket baseline.
#pragma once

#include <string>
#include <vector>

#include "Measurements.h"

namespace bench {

std::vector<LoopRun> MeasureWriteCases(BenchHost &host, SimulatorProcess &sims, const Timing &timing,
                                       bool quick);
// The table of the write case as plain text, with a heading line.
std::string WriteCaseReport(const std::string &head, const std::vector<LoopRun> &runs);

}  // namespace bench
