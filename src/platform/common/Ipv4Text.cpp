// Strict dotted IPv4 text, with the rules of inet_pton: exactly four decimal
// parts, each 0..255, one to three digits, no leading zeros (they would read
// as octal elsewhere), nothing before or after.
#include "Platform.h"

namespace platform {

bool ParseDottedIpv4(const char *text, uint8_t address[4]) {
  if (text == nullptr) return false;
  uint8_t parsed[4];
  const char *p = text;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (*p != '.') return false;
      ++p;
    }
    if (*p < '0' || *p > '9') return false;
    unsigned value = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      if (digits > 0 && value == 0) return false;  // leading zero
      value = value * 10 + static_cast<unsigned>(*p - '0');
      if (++digits > 3 || value > 255) return false;
      ++p;
    }
    parsed[part] = static_cast<uint8_t>(value);
  }
  if (*p != '\0') return false;
  for (int i = 0; i < 4; ++i) address[i] = parsed[i];
  return true;
}

}  // namespace platform
