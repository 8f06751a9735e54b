// The host's tag list: boards, ports, units and tags in a line-based text
// format (documented in docs/host-cli.md, example in examples/tags.txt).
//
//   board NAME
//   port  NAME [board=BOARD] options="AMS5.20.41.118.1.1"
//   unit  NAME port=PORT address=851
//   tag   NAME unit=UNIT type=8 address=0 width=16 [count=1] [raw=3] read [period=500ms] [write]
//
// '#' starts a comment (outside quotes). Every mistake is reported with its
// file, line and a plain reason; parsing goes on so that all are listed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hostcli {

struct Diagnostic {
  std::string File;
  int Line = 0;  // 0: the file as a whole
  std::string Reason;
  std::string Text() const;  // "file:line: reason"
};

struct BoardDef {
  std::string Name;
  int Line = 0;
};

struct PortDef {
  std::string Name, Board, Options;
  int Line = 0;
};

struct UnitDef {
  std::string Name, Port, Address;
  int Line = 0;
};

// UnitType values that ask for the device's version and name texts.
constexpr int32_t kDeviceVersionType = 0x10000000;
constexpr int32_t kDeviceNameType = 0x11000000;
// RawType values the host uses: 2 marks signed integers, 3 unsigned, 4 and 5
// IEEE floats of 32 (REAL) and 64 bits (LREAL), 7 texts.
constexpr int8_t kRawSigned = 2;
constexpr int8_t kRawUnsigned = 3;
constexpr int8_t kRawReal = 4;
constexpr int8_t kRawLReal = 5;
constexpr int8_t kRawText = 7;

struct TagDef {
  std::string Name, Unit;
  int32_t UnitType = 0;
  int32_t Address = 0;
  int16_t BitWidth = 0;
  int16_t Count = 1;
  int8_t RawType = 0;
  bool Read = false, Write = false;
  uint32_t PeriodMs = 1000;
  int Line = 0;
};

struct TagList {
  std::vector<BoardDef> Boards;
  std::vector<PortDef> Ports;
  std::vector<UnitDef> Units;
  std::vector<TagDef> Tags;

  int FindPort(const std::string &name) const;  // index or -1 (names compare without case)
  int FindUnit(const std::string &name) const;
  int FindTag(const std::string &name) const;
};

// Longest port name the driver keeps (longer names cannot be opened).
constexpr size_t kMaxPortName = 31;
// Bytes of a request's data area that hold the tag's value.
constexpr uint32_t kMaxTagBytes = 256;
constexpr uint32_t kMinPeriodMs = 10;

// Parses the text; false when any mistake was found (all of them in *errors).
bool ParseTagList(const std::string &text, const std::string &fileName, TagList *list,
                  std::vector<Diagnostic> *errors);
// Reads and parses a file; an unreadable file is one diagnostic.
bool LoadTagList(const std::string &path, TagList *list, std::vector<Diagnostic> *errors);

// Shared helpers for the line-based files of the host program.
// False with the system's reason ("no such file", "permission denied", ...) in *reason.
bool ReadTextFile(const std::string &path, std::string *text, std::string *reason = nullptr);
bool EqualNoCase(const std::string &a, const std::string &b);
std::string Trim(const std::string &s);
// The pieces of text between the separators (one piece for a text without any).
std::vector<std::string> SplitOn(const std::string &text, char separator);
// An integer in decimal or 0x hex, with an optional sign; false when the whole
// text is not one, or it lies outside [min, max].
bool ParseInteger(const std::string &text, int64_t min, int64_t max, int64_t *value);
// The same for an unsigned value up to max (up to 18446744073709551615).
bool ParseUnsigned(const std::string &text, uint64_t max, uint64_t *value);
// The sign and magnitude of a decimal or 0x hex integer; false for any other text.
bool ParseMagnitude(const std::string &text, bool *negative, uint64_t *magnitude);

}  // namespace hostcli
