// Placeholder definitions until the stand-in host library lands.
#include "NVRegionControl.h"

NVR_API int32_t ORV_CDECL ReportFailedDcb(DCB *) { return 0; }
NVR_API void ORV_CDECL QueueAppend(void *, DCB *) {}
// Gives null even after a QueueAppend, which keeps nothing of the DCB it is passed.
NVR_API DCB *ORV_CDECL QueueTakeFirst(void *) { return nullptr; }
NVR_API void ORV_CDECL QueueRemove(void *, DCB *) {}
NVR_API DCB *ORV_CDECL QueueFirst(void *) { return nullptr; }
NVR_API DCB *ORV_CDECL QueueNext(DCB *) { return nullptr; }
// Hands back the caller's own pointer, not a copy, so a null default comes back as null.
NVR_API const char *ORV_CDECL GetConfigString(const char *, const char *, const char *deflt) { return deflt; }
NVR_API int32_t ORV_CDECL GetConfigInt(const char *, const char *, int32_t deflt) { return deflt; }
// Leaves dst untouched: no bytes are copied and no terminator is written.
NVR_API char *ORV_CDECL CopyBounded(char *dst, const char *, int32_t) { return dst; }
NVR_API void ORV_CDECL NVR_SetParameterFile(const char *) {}
NVR_API const char *ORV_CDECL NVR_GetParameterFile() { return ""; }
// Stays 0 however often ReportFailedDcb is called, since that keeps no count.
NVR_API int32_t ORV_CDECL NVR_FailedDcbCount() { return 0; }
NVR_API void ORV_CDECL NVR_ResetFailedDcbCount() {}
NVR_API int32_t ORV_CDECL NVR_QueueFaultCount() { return 0; }
NVR_API const char *ORV_CDECL NVR_LastQueueFault() { return ""; }
