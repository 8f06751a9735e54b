// Little-endian encoding helpers for AMS/TCP frames and ADS payloads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "PlcSimulator.h"

namespace plcsim {

// Converts between integers and the little-endian byte order of AMS/TCP frames: the Get functions
// read from a raw pointer without any bounds check, the Put functions append to a growing buffer.
constexpr size_t kTcpHeaderSize = 6;
constexpr size_t kAmsHeaderSize = 32;
constexpr size_t kFrameHeaderSize = kTcpHeaderSize + kAmsHeaderSize;

inline uint16_t GetU16(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t GetU32(const uint8_t *p) {
  // Each byte is widened before its shift, because p[3] << 24 on a promoted int could reach the
  // sign bit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void PutU16(std::vector<uint8_t> &out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void PutU32(std::vector<uint8_t> &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void PutI32(std::vector<uint8_t> &out, int32_t v) {
  PutU32(out, static_cast<uint32_t>(v));
}

// An AMS address as it travels: NetId, then the port.
inline AmsAddress GetAddress(const uint8_t *p) {
  // Reads 8 bytes from p, so the caller must have checked that many are there.
  AmsAddress a{};
  for (int i = 0; i < 6; ++i) a.NetId[i] = p[i];
  a.Port = GetU16(p + 6);
  return a;
}

}  // namespace plcsim
