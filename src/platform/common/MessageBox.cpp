// The message box goes to the sink when one is set, else to the platform's
// default (MessageBoxA on Windows, standard error on POSIX).
#include <atomic>

#include "Platform.h"
#include "PlatformInternal.h"

namespace platform {
namespace {
std::atomic<MessageBoxSink> g_sink{nullptr};
}  // namespace

void ShowMessageBox(const char *text) {
  if (text == nullptr) text = "";
  MessageBoxSink sink = g_sink.load();
  if (sink != nullptr) {
    sink(text);
  } else {
    internal::DefaultMessageBox(text);
  }
}

void SetMessageBoxSink(MessageBoxSink sink) {
  g_sink.store(sink);
}

}  // namespace platform
