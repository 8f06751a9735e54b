// Tag values: decoding the bytes a read brought back and encoding the bytes a
// write sends, by data type, element width and raw type.
//
// Rules (also in docs/host-cli.md):
// - text: RawType 7, the text data types 1, 5 and 9, and the device version and
//   name tags; the value is the bytes up to the first zero byte;
// - otherwise Count elements of BitWidth bits, little-endian; read data starts
//   at bit (UnitAddress x BitWidth) mod 8 of the first byte, write data at bit 0;
//   RawType 2 makes them signed (two's complement of BitWidth bits), 4 (REAL,
//   32 bits) and 5 (LREAL, 64 bits) IEEE floats, every other RawType unsigned;
//   a width of 1 shows bits as 0 and 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "TagList.h"

namespace hostcli {

enum class ValueKind { Bits, Unsigned, Signed, Real, Text };

ValueKind KindOf(const TagDef &tag);
// Bytes a request for the tag moves: Count x BitWidth bits rounded up to whole
// bytes (the device texts may fill the whole data area).
uint32_t ByteSizeOf(const TagDef &tag);

// The value as shown: elements separated by blanks, "?" for an element whose
// bits lie behind the bytes read, text without quotes (see EscapeText).
std::string DecodeValue(const TagDef &tag, const uint8_t *data, size_t length);
// The value of the bytes a write sends (they start at bit 0), as DecodeValue shows it.
std::string DecodeWrittenValue(const TagDef &tag, const std::vector<uint8_t> &bytes);
// Text bytes up to the first zero, unescaped.
std::string TextBytes(const uint8_t *data, size_t length);
// Text bytes up to the first zero, with \\, \" and non-printable bytes escaped.
std::string EscapeText(const uint8_t *data, size_t length);
std::string HexBytes(const uint8_t *data, size_t length);

// The data area bytes for a write of the text value; false with a reason. A
// text is its bytes and a terminating zero (none when it fills the tag): the
// driver writes exactly those, and the device's bytes behind them stay as they were.
// Several elements are written separated by blanks or commas.
bool EncodeValue(const TagDef &tag, const std::string &value, std::vector<uint8_t> *bytes,
                 std::string *error);

}  // namespace hostcli
