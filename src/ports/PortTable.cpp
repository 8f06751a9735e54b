// The table of open ports and the placement of a port record in host memory.
#include <cstdint>

#include "PortContext.h"

PortContext *PortTable[kMaxPorts] = {};

PortContext *PortContextFromHostMemory(void *memory) {
  if (memory == nullptr) return nullptr;
  const uintptr_t address = reinterpret_cast<uintptr_t>(memory);
  const uintptr_t aligned = (address + 15u) & ~static_cast<uintptr_t>(15u);
  return reinterpret_cast<PortContext *>(aligned);
}

PortContext *PortLookup(int32_t portIndex) {
  if (portIndex < 0 || portIndex >= kMaxPorts) return nullptr;
  return AtomicLoad(PortTable[portIndex]);
}
