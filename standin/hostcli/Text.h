// Small text and byte helpers shared by the host program's readers and the
// trace tool.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace hostcli {

inline std::string Lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

inline bool StartsWith(const std::string &s, const char *prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// The number after the first `marker` in text, or false.
inline bool NumberAfter(const std::string &text, const char *marker, long long *value) {
  const size_t at = text.find(marker);
  return at != std::string::npos && std::sscanf(text.c_str() + at + std::strlen(marker), "%lld", value) == 1;
}

// The little-endian 32-bit value at `at` of a byte dump.
inline int32_t Le32(const std::vector<uint8_t> &d, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(d[at + i]) << (8 * i);
  return static_cast<int32_t>(v);
}

// The unit types whose addresses and sizes count bytes of text (1, 5, 9).
inline bool IsTextUnitType(int32_t type) {
  return type == 1 || type == 5 || type == 9;
}

}  // namespace hostcli
