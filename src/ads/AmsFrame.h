// Byte offsets of the AMS/TCP and AMS header fields inside a whole frame, and
// of the AMS header fields inside the 32-byte AMS header alone.
#pragma once

#include <cstdint>

#include "AmsTcp.h"

constexpr uint32_t kTcpLengthOffset = 2;
constexpr uint32_t kTargetNetIdOffset = 6;
constexpr uint32_t kTargetPortOffset = 12;
constexpr uint32_t kSourceNetIdOffset = 14;
constexpr uint32_t kSourcePortOffset = 20;
constexpr uint32_t kCommandIdOffset = 22;
constexpr uint32_t kStateFlagsOffset = 24;
constexpr uint32_t kDataLengthOffset = 26;
constexpr uint32_t kErrorCodeOffset = 30;
constexpr uint32_t kInvokeIdOffset = 34;

// The same fields relative to the start of the AMS header.
constexpr uint32_t AmsHeaderOffset(uint32_t frameOffset) {
  return frameOffset - kAmsTcpHeaderSize;
}
