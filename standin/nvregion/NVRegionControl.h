// Control functions of the stand-in NVRegion library, for the stand-in host, its
// loader and tests. Exported by name (the driver never imports them).
#pragma once

#include <cstdint>

#include "HostAbi.h"

// The host's parameter file (Nerovis.INI) that ordinals 61 and 62 read.
// The path is in the platform's own form.
NVR_API void ORV_CDECL NVR_SetParameterFile(const char *path);
NVR_API const char *ORV_CDECL NVR_GetParameterFile();
// POSIX build only: the parameters come from these bytes of INI text instead
// of a file, read with the file's rules, until a file is set again (the fuzz
// targets use it so that no file is written and checked for every input).
NVR_API void ORV_CDECL NVR_SetParameterText(const char *text, uint32_t size);
// DCBs reported through ordinal 13 since the last reset.
NVR_API int32_t ORV_CDECL NVR_FailedDcbCount();
NVR_API void ORV_CDECL NVR_ResetFailedDcbCount();
// Misuses of the queues seen (a DCB appended while already queued, a foreign or
// corrupted head); every one also sets the text returned by NVR_LastQueueFault.
NVR_API int32_t ORV_CDECL NVR_QueueFaultCount();
NVR_API const char *ORV_CDECL NVR_LastQueueFault();
