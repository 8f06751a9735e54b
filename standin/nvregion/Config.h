// Helpers shared by the two parameter-file readers of the stand-in host library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nvregion {

// The text that GetConfigString hands out: valid until the calling thread's next call.
const char *KeepForCaller(std::string_view text);

// Windows profile integer rules on a configured text: leading characters up to
// and including the space (control characters too) are skipped, then an
// optional sign and decimal digits (none gives 0); arithmetic wraps like a
// 32-bit register.
int32_t ParseProfileInt(std::string_view text);

}  // namespace nvregion
