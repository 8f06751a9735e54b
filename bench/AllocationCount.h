// Counts the calls of the global operator new in this process (every variant),
// so that a measured window can tell how many allocations it made.
#pragma once

#include <cstdint>

namespace bench {

uint64_t AllocationCount();

}  // namespace bench
