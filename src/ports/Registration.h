// Board and port registration (command 18).
#pragma once

#include <cstdint>

#include "HostAbi.h"

constexpr int kMaxRegisteredPorts = 256;

struct RegisteredPort {
  char Name[32];
  char SpecialOptions[256];
};

struct BoardTableType {
  char Name[32];
  int16_t Count;  // 0 or 1
};

struct RegisteredPortTableType {
  RegisteredPort Entries[kMaxRegisteredPorts];
  int16_t Count;
};

extern BoardTableType BoardTable;
extern RegisteredPortTableType RegisteredPortTable;

// Registers the host's board and ports; true on success.
bool RegisterBoardsAndPorts(const RegistrationRecord *record);

// Name comparison of registration and port open: ASCII case ignored, null as "".
bool NamesEqualNoCase(const char *a, const char *b);

// Clears both tables (module start; tests).
void ResetRegistration();
