// Without a screen to show a box on, the default message box writes the text
// and a newline to standard error.
#include <cstdio>

#include "PlatformInternal.h"

namespace platform {
namespace internal {

void DefaultMessageBox(const char *text) {
  std::fputs(text, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace internal
}  // namespace platform
