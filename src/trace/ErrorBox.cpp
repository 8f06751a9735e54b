// Error boxes: the text in a modal box unless start-up errors are ignored, and
// a level-9 trace line in every case.
#include "ErrorBox.h"

#include <cstdarg>
#include <cstdio>

#include "CADSApp.h"
#include "Platform.h"

void ErrorBox(const char *format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  const int written = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (written < 0) text[0] = '\0';
  if (IgnoreStartupErrors == 0) platform::ShowMessageBox(text);
  Trace(nullptr, kTraceStartStop | kTraceFail, nullptr, 0, "%s", text);
}
