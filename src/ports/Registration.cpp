// Board and port registration: takes the board of this driver's protocol and
// owner, and the owner's ports on it.
#include "Registration.h"

#include <cstring>

#include "Driver.h"
#include "ErrorBox.h"

// Both tables start zeroed and outlast a call: RegisterBoardsAndPorts adds to what they hold, and
// ResetRegistration empties them.
BoardTableType BoardTable = {};
RegisteredPortTableType RegisteredPortTable = {};

namespace {

constexpr int kMaxBoards = 1;
constexpr int kNameChars = 31;
constexpr int kOptionChars = 255;

char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Case-blind comparison; a missing text counts as empty.
bool SameText(const char *a, const char *b) {
  if (a == nullptr) a = "";
  if (b == nullptr) b = "";
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (AsciiUpper(*a) != AsciiUpper(*b)) return false;
  }
  // The loop stops at the first terminator, so the texts match only if both end there: "COM"
  // against "COM1" compares 0 with '1' and fails.
  return *a == *b;
}

const BoardTableType *FindTakenBoard(const char *boardName) {
  for (int i = 0; i < BoardTable.Count && i < kMaxBoards; ++i) {
    // A board taken with an empty name matches nothing, so a port with a null or empty board name
    // is not taken through it.
    if (BoardTable.Name[0] != '\0' && SameText(BoardTable.Name, boardName)) return &BoardTable;
  }
  return nullptr;
}

}  // namespace

bool NamesEqualNoCase(const char *a, const char *b) {
  return SameText(a, b);
}

// Boards go first because a port is taken only if its board is already in BoardTable. Entries made
// before a failure stay in the tables.
bool RegisterBoardsAndPorts(const RegistrationRecord *record) {
  if (record == nullptr) {  // a registration without its record registers nothing
    // The box appears only while no earlier call has registered a port; the result is false either
    // way.
    if (RegisteredPortTable.Count == 0) ErrorBox("%s Card: No Port configured", DriverName());
    return false;
  }
  const char *owner = record->OwnerName;

  for (int i = 0; i < record->BoardCount && record->Boards != nullptr; ++i) {
    BoardRecord &board = record->Boards[i];
    if (!SameText(board.OwnerName, owner) || !SameText(board.ProtocolName, DriverName())) continue;
    // Count carries over from earlier calls, so a second matching board ends the call here, before
    // any port is looked at.
    if (BoardTable.Count >= kMaxBoards) {
      ErrorBox("More than %d %s boards defined", kMaxBoards, DriverName());
      return false;
    }
    CopyBounded(BoardTable.Name, board.BoardName != nullptr ? board.BoardName : "", kNameChars);
    BoardTable.Count = 1;
    board.Taken = 1;
  }

  bool failed = false;
  for (int i = 0; i < record->PortCount && record->Ports != nullptr; ++i) {
    const PortRecord &port = record->Ports[i];
    if (!SameText(port.OwnerName, owner) || FindTakenBoard(port.BoardName) == nullptr) continue;
    if (RegisteredPortTable.Count >= kMaxRegisteredPorts) {
      ErrorBox("More than %d %s ports defined", kMaxRegisteredPorts, DriverName());
      failed = true;
      break;
    }
    RegisteredPort &entry = RegisteredPortTable.Entries[RegisteredPortTable.Count];
    CopyBounded(entry.Name, port.PortName != nullptr ? port.PortName : "", kNameChars);
    CopyBounded(entry.SpecialOptions, port.SpecialOptions != nullptr ? port.SpecialOptions : "",
                kOptionChars);
    // Counted once the entry is filled; the check above stops at 256, so the index stays within
    // 0..255.
    ++RegisteredPortTable.Count;
  }

  if (RegisteredPortTable.Count == 0) {
    ErrorBox("%s Card: No Port configured", DriverName());
    return false;
  }
  return !failed;
}

void ResetRegistration() {
  std::memset(&BoardTable, 0, sizeof BoardTable);
  std::memset(&RegisteredPortTable, 0, sizeof RegisteredPortTable);
}
