// The default message box: modal, one OK button, no owner window, the default
// caption. Under Wine without a display it returns at once.
#include <windows.h>

#include "PlatformInternal.h"

namespace platform {
namespace internal {

void DefaultMessageBox(const char *text) {
  MessageBoxA(nullptr, text, nullptr, MB_OK);
}

}  // namespace internal
}  // namespace platform
