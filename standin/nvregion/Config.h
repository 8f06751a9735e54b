// Helpers shared by the two parameter-file readers of the stand-in host library.
#pragma once

#include <cstdint>
#include <string>

namespace nvregion {

// The text that GetConfigString hands out: valid until the calling thread's next call.
const char *KeepForCaller(const std::string &text);

// Windows profile integer rules on a configured text: leading blanks, an
// optional sign, decimal digits (none gives 0); arithmetic wraps like a 32-bit register.
int32_t ParseProfileInt(const std::string &text);

}  // namespace nvregion
