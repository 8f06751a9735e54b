// Bounded copy, failed-DCB report and the helpers shared by both parameter readers.
#include <atomic>
#include <cstring>

#include "Config.h"
#include "NVRegionControl.h"

namespace {
std::atomic<int32_t> g_failedDcbs{0};
}

NVR_API int32_t ORV_CDECL ReportFailedDcb(DCB *) {
  ++g_failedDcbs;
  return 0;
}

NVR_API int32_t ORV_CDECL NVR_FailedDcbCount() {
  return g_failedDcbs.load();
}
NVR_API void ORV_CDECL NVR_ResetFailedDcbCount() {
  g_failedDcbs.store(0);
}

NVR_API char *ORV_CDECL CopyBounded(char *dst, const char *src, int32_t n) {
  if (dst == nullptr) return dst;
  // strnlen and memmove rather than a loop of byte compares: the fuzz build
  // calls a coverage hook for every compare.
  const size_t size = src != nullptr && n > 0 ? strnlen(src, static_cast<size_t>(n)) : 0;
  std::memmove(dst, src != nullptr ? src : "", size);
  dst[size] = '\0';
  return dst;
}

namespace nvregion {

const char *KeepForCaller(std::string_view text) {
  thread_local std::string kept;
  kept.assign(text.data(), text.size());
  return kept.c_str();
}

int32_t ParseProfileInt(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) <= ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  uint32_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10u + static_cast<uint32_t>(text[i] - '0');
  }
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

}  // namespace nvregion
