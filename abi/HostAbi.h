// The contract between the driver and any host that loads it: the request record,
// the host-visible records, the host callback and the host library functions.
// Both the driver and the stand-in host include this header. The 32-bit build is
// checked offset by offset at compile time; a 64-bit build widens every pointer
// field to 8 bytes and keeps the order of the fields.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32) && !defined(_WIN64)
#define ORV_CDECL __cdecl
#else
#define ORV_CDECL
#endif

#if defined(_WIN32)
#define ORV_EXPORT extern "C" __declspec(dllexport)
#else
#define ORV_EXPORT extern "C" __attribute__((visibility("default")))
#endif

struct DCB;

// Host functions carried by records or handed over with command 0.
typedef int32_t(ORV_CDECL *DcbCompletionFn)(DCB *dcb);
typedef int32_t(ORV_CDECL *HostCallbackFn)(int32_t service, ...);
typedef void(ORV_CDECL *HostTimerHandlerFn)(int32_t portIndex);
typedef void(ORV_CDECL *HostTraceFn)(const char *text, const void *data, int32_t count);

#pragma pack(push, 1)

// The request record. Packed, little-endian. Bytes marked host-reserved belong
// to the host: the driver neither reads nor writes them (the stand-in host keeps
// its queue links there).
struct DCB {
  uint8_t HostReserved0[12];   // 0
  uint8_t Busy;                // 12
  int8_t Cmd;                  // 13
  int16_t PortIndex;           // 14
  uint8_t HostReserved1[4];    // 16
  int16_t DataLength;          // 20
  void *DataArea;              // 22
  int16_t UnitIndex;           // 26
  int8_t RawType;              // 28
  int16_t BitWidth;            // 29
  int32_t UnitType;            // 31
  int32_t UnitAddress;         // 35
  int16_t UnitCount;           // 39
  int16_t HostStatus;          // 41
  int16_t HostStatus2;         // 43
  int32_t DriverError;         // 45
  uint32_t RequestTime;        // 49
  uint8_t HostReserved2[4];    // 53
  DcbCompletionFn Completion;  // 57
};

// The static driver information record (command 16), 128 bytes.
struct DriverInfoRecord {
  int16_t Word0;             // 0: 2
  uint16_t PortContextSize;  // 2
  int16_t Word4;             // 4: 0
  uint16_t UnitContextSize;  // 6
  int16_t Word8;             // 8: 0
  int16_t Word10;            // 10: 256
  int16_t Word12;            // 12: 30
  int16_t Word14;            // 14: 256
  int16_t KeepWriteResult;   // 16
  int16_t DefaultRetrys;     // 18
  int16_t DefaultDelay;      // 20
  int16_t DefaultTimeOut;    // 22
  int32_t Unused24;          // 24
  int32_t DefaultWatchTime;  // 28
  char Description[64];      // 32
  char DriverName[32];       // 96
};

// Data area of command 1.
struct PortOpenRecord {
  int16_t UnitSlots;    // 0
  void *PortMemory;     // 2
  void *Units;          // 6
  uint8_t Unused10[2];  // 10
  char PortName[1];     // 12: zero-terminated text, as long as the host makes it
};

// Data area of command 3. The driver writes QueuedTime at byte 256 of every
// queued request's data area, this one included.
struct UnitOpenRecord {
  uint8_t Unused0[4];                               // 0
  const char *UnitName;                             // 4
  uint8_t Unused8[6];                               // 8
  const char *UnitAddress;                          // 14
  uint8_t Unused18[256 - 10 - 2 * sizeof(void *)];  // 18
  uint32_t QueuedTime;                              // 256
};

struct BoardRecord {
  const char *OwnerName;     // 0
  const char *BoardName;     // 4
  const char *ProtocolName;  // 8
  uint8_t Unused12[12];      // 12
  uint8_t Taken;             // 24
};

struct PortRecord {
  const char *OwnerName;       // 0
  const char *PortName;        // 4
  const char *BoardName;       // 8
  uint8_t Unused12[11];        // 12
  const char *SpecialOptions;  // 23
};

// Data area of command 18.
struct RegistrationRecord {
  int16_t BoardCount;     // 0
  int16_t PortCount;      // 2
  BoardRecord *Boards;    // 4
  PortRecord *Ports;      // 8
  const char *OwnerName;  // 12
};

// Per-port statistics (command 14): 176 bytes in the 32-bit build.
struct StatisticsBlock {
  uint32_t TimeoutCount;  // 0
  uint32_t Reserved[3];   // 4
  uint32_t Values[20];    // 16
  const char *Names[20];  // 96
};

#pragma pack(pop)

// Size of a data area of commands 4, 5, 17, 20 and 21: 256 data bytes, then QueuedTime.
constexpr int kDcbDataBytes = 256;
constexpr int kQueuedTimeOffset = 256;
constexpr int kDcbDataAreaSize = 260;

// Host callback services.
enum HostService : int32_t {
  kServiceTimerCreate = 0,   // (int32 portIndex, HostTimerHandlerFn) -> handle or -1
  kServiceTimerArm = 1,      // (int32 handle, int32 periodMs)
  kServiceTimerRelease = 3,  // (int32 handle)
  kServiceTimeStamp = 4,     // () -> uint32 ms
  kServiceElapsed = 5,       // (int32 0, uint32 stamp) -> uint32 ms elapsed
};

// The host library (NVRegion). On Windows the driver imports these by ordinal
// only (see standin/nvregion/NVRegion.def); on Linux they are ordinary exports of
// the stand-in host library.
#if defined(_WIN32)
#define NVR_API extern "C" __declspec(dllimport)
#if defined(NVREGION_BUILD)
#undef NVR_API
#define NVR_API extern "C" __declspec(dllexport)
#endif
#else
#define NVR_API extern "C" __attribute__((visibility("default")))
#endif

NVR_API int32_t ORV_CDECL ReportFailedDcb(DCB *dcb);       // 13
NVR_API void ORV_CDECL QueueAppend(void *head, DCB *dcb);  // 20
NVR_API DCB *ORV_CDECL QueueTakeFirst(void *head);         // 21
NVR_API void ORV_CDECL QueueRemove(void *head, DCB *dcb);  // 22
NVR_API DCB *ORV_CDECL QueueFirst(void *head);             // 24
NVR_API DCB *ORV_CDECL QueueNext(DCB *dcb);                // 25
NVR_API const char *ORV_CDECL GetConfigString(const char *section, const char *key,
                                              const char *deflt);                             // 61
NVR_API int32_t ORV_CDECL GetConfigInt(const char *section, const char *key, int32_t deflt);  // 62
NVR_API char *ORV_CDECL CopyBounded(char *dst, const char *src, int32_t n);                   // 63

// The driver's one export.
typedef void(ORV_CDECL *DriverEntryFn)(DCB *dcb);

#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(void *) == 4, "32-bit layout");
static_assert(offsetof(DCB, Busy) == 12 && offsetof(DCB, Cmd) == 13 && offsetof(DCB, PortIndex) == 14 &&
                  offsetof(DCB, DataLength) == 20 && offsetof(DCB, DataArea) == 22 &&
                  offsetof(DCB, UnitIndex) == 26 && offsetof(DCB, RawType) == 28 &&
                  offsetof(DCB, BitWidth) == 29 && offsetof(DCB, UnitType) == 31 &&
                  offsetof(DCB, UnitAddress) == 35 && offsetof(DCB, UnitCount) == 39 &&
                  offsetof(DCB, HostStatus) == 41 && offsetof(DCB, HostStatus2) == 43 &&
                  offsetof(DCB, DriverError) == 45 && offsetof(DCB, RequestTime) == 49 &&
                  offsetof(DCB, Completion) == 57 && sizeof(DCB) == 61,
              "DCB layout");
static_assert(sizeof(DriverInfoRecord) == 128 && offsetof(DriverInfoRecord, PortContextSize) == 2 &&
                  offsetof(DriverInfoRecord, UnitContextSize) == 6 &&
                  offsetof(DriverInfoRecord, KeepWriteResult) == 16 &&
                  offsetof(DriverInfoRecord, DefaultWatchTime) == 28 &&
                  offsetof(DriverInfoRecord, Description) == 32 &&
                  offsetof(DriverInfoRecord, DriverName) == 96,
              "DriverInfo layout");
static_assert(offsetof(PortOpenRecord, UnitSlots) == 0 && offsetof(PortOpenRecord, PortMemory) == 2 &&
                  offsetof(PortOpenRecord, Units) == 6 && offsetof(PortOpenRecord, PortName) == 12,
              "PortOpenRecord layout");
static_assert(offsetof(UnitOpenRecord, UnitName) == 4 && offsetof(UnitOpenRecord, UnitAddress) == 14 &&
                  offsetof(UnitOpenRecord, QueuedTime) == 256,
              "UnitOpenRecord layout");
static_assert(sizeof(BoardRecord) == 25 && offsetof(BoardRecord, BoardName) == 4 &&
                  offsetof(BoardRecord, ProtocolName) == 8 && offsetof(BoardRecord, Taken) == 24,
              "BoardRecord layout");
static_assert(sizeof(PortRecord) == 27 && offsetof(PortRecord, PortName) == 4 &&
                  offsetof(PortRecord, BoardName) == 8 && offsetof(PortRecord, SpecialOptions) == 23,
              "PortRecord layout");
static_assert(offsetof(RegistrationRecord, PortCount) == 2 && offsetof(RegistrationRecord, Boards) == 4 &&
                  offsetof(RegistrationRecord, Ports) == 8 && offsetof(RegistrationRecord, OwnerName) == 12,
              "RegistrationRecord layout");
static_assert(sizeof(StatisticsBlock) == 176 && offsetof(StatisticsBlock, Values) == 16 &&
                  offsetof(StatisticsBlock, Names) == 96,
              "StatisticsBlock layout");
#endif
static_assert(offsetof(UnitOpenRecord, QueuedTime) == 256, "QueuedTime of a unit open");
