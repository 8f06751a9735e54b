// The TraceLevel text: any text gives a mask without reading beyond the text
// or its first 255 characters, and texts of plain numbers joined by "+" give
// the sum of the numbers ("" 15, a leading -1 everything).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "Trace.h"

using fuzzsupport::Check;

namespace {

// The mask computed the plain way: each "+"-separated piece counts the number
// at its start (blanks, an optional minus, digits; 0 when there is none).
// False for a number of more than nine digits, whose overflow is not modelled.
bool Reference(const std::string &full, uint32_t *mask) {
  const std::string text = full.substr(0, 255);
  if (text.empty()) {
    *mask = 15;
    return true;
  }
  uint32_t sum = 0;
  size_t start = 0;
  bool first = true;
  while (true) {
    const size_t plus = text.find('+', start);
    const std::string piece =
        text.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    size_t i = 0;
    while (i < piece.size() && (piece[i] == ' ' || piece[i] == '\t')) ++i;
    size_t digitsAt = i;
    if (digitsAt < piece.size() && piece[digitsAt] == '-') ++digitsAt;
    size_t end = digitsAt;
    while (end < piece.size() && piece[end] >= '0' && piece[end] <= '9') ++end;
    if (end - digitsAt > 9) return false;
    const long value = end == digitsAt ? 0 : std::strtol(piece.substr(i, end - i).c_str(), nullptr, 10);
    if (first && value == -1) {
      *mask = 0x7FFFFFFF;
      return true;
    }
    first = false;
    sum += static_cast<uint32_t>(value);
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  *mask = sum;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exact-size copy: a read past the end of the text is caught.
  const size_t length = strnlen(reinterpret_cast<const char *>(data), size);
  char *text = static_cast<char *>(std::malloc(length + 1));
  std::memcpy(text, data, length);
  text[length] = '\0';
  const uint32_t mask = ParseTraceLevel(text);
  uint32_t expected = 0;
  const std::string s(text, length);
  std::free(text);
  // Other white space before a number is read differently by the C library.
  if (s.find_first_of("\n\v\f\r") == std::string::npos && Reference(s, &expected)) {
    Check(mask == expected, "TraceLevel mask differs from the sum of its numbers");
  }
  return 0;
}
