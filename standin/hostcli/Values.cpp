#include "Values.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "Text.h"

namespace hostcli {

namespace {

bool IsText(const TagDef &tag) {
  return tag.RawType == kRawText || IsTextUnitType(tag.UnitType) || tag.UnitType == kDeviceVersionType ||
         tag.UnitType == kDeviceNameType;
}

// The address counts in units of the tag's width, so only widths that are not whole bytes can
// start inside a byte: address 13 with width 1 gives bit 5, any 16-bit tag gives 0. The product is
// formed in 64 bits to avoid overflow.
uint32_t StartBit(const TagDef &tag) {
  return static_cast<uint32_t>(static_cast<int64_t>(tag.Address) * tag.BitWidth % 8);
}

// Bit 0 is the lowest bit of the first byte. Bytes 34 12 (hex) read from bit 4 with width 8 give
// 0x23. There is no bounds check: the caller must ensure that all bits lie in data, and width must
// not exceed 64.
uint64_t ExtractBits(const uint8_t *data, uint64_t first, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) {
    const uint64_t bit = first + static_cast<uint64_t>(i);
    if ((data[bit / 8] >> (bit % 8)) & 1u) v |= uint64_t{1} << i;
  }
  return v;
}

// Runs of blanks and commas act as one separator, so "1, 2,,3" gives three pieces and no empty
// ones.
std::vector<std::string> SplitValues(const std::string &text) {
  std::vector<std::string> out;
  std::string current;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == ',') {
      if (!current.empty()) out.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

bool IsFloat(const TagDef &tag) {
  return (tag.RawType == kRawReal && tag.BitWidth == 32) || (tag.RawType == kRawLReal && tag.BitWidth == 64);
}

// A float as text that reads back to the same value: 9 digits for REAL, 17 for LREAL.
std::string FloatText(uint64_t bits, int width) {
  double v;
  if (width == 32) {
    float f;
    const uint32_t b = static_cast<uint32_t>(bits);
    std::memcpy(&f, &b, sizeof f);
    v = f;
  } else {
    std::memcpy(&v, &bits, sizeof v);
  }
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char b[40];
  std::snprintf(b, sizeof b, "%.*g", width == 32 ? 9 : 17, v);
  return b;
}

bool ParseFloatBits(const std::string &text, int width, uint64_t *bits) {
  char *end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || end == nullptr || *end != '\0') return false;
  if (width == 32) {
    if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max()) return false;
    const float f = static_cast<float>(v);
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    *bits = b;
  } else {
    std::memcpy(bits, &v, sizeof v);
  }
  return true;
}

std::string DecodeFrom(const TagDef &tag, const uint8_t *data, size_t length, uint64_t start);

}  // namespace

ValueKind KindOf(const TagDef &tag) {
  if (IsText(tag)) return ValueKind::Text;
  if (IsFloat(tag)) return ValueKind::Real;
  if (tag.BitWidth == 1) return ValueKind::Bits;
  return tag.RawType == kRawSigned ? ValueKind::Signed : ValueKind::Unsigned;
}

uint32_t ByteSizeOf(const TagDef &tag) {
  if (tag.UnitType == kDeviceVersionType || tag.UnitType == kDeviceNameType) return kMaxTagBytes;
  // Rounds up to whole bytes: 10 values of 1 bit take 2 bytes.
  const int64_t bits = static_cast<int64_t>(tag.Count) * tag.BitWidth;
  return static_cast<uint32_t>((bits + 7) / 8);
}

// Stops at the first zero byte or at length. The result is plain printable ASCII; a byte such as
// E4 becomes \xE4.
std::string EscapeText(const uint8_t *data, size_t length) {
  std::string out;
  for (size_t i = 0; i < length && data[i] != 0; ++i) {
    const unsigned char c = data[i];
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string HexBytes(const uint8_t *data, size_t length) {
  std::string out;
  char hex[4];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(hex, sizeof hex, "%02X", data[i]);
    out += hex;
  }
  return out;
}

std::string TextBytes(const uint8_t *data, size_t length) {
  std::string out;
  for (size_t i = 0; i < length && data[i] != 0; ++i) out += static_cast<char>(data[i]);
  return out;
}

std::string DecodeValue(const TagDef &tag, const uint8_t *data, size_t length) {
  return DecodeFrom(tag, data, length, StartBit(tag));
}

std::string DecodeWrittenValue(const TagDef &tag, const std::vector<uint8_t> &bytes) {
  return DecodeFrom(tag, bytes.data(), bytes.size(), 0);
}

namespace {

std::string DecodeFrom(const TagDef &tag, const uint8_t *data, size_t length, uint64_t start) {
  const ValueKind kind = KindOf(tag);
  if (kind == ValueKind::Text) return EscapeText(data, length);
  const int width = tag.BitWidth;
  std::string out;
  for (int i = 0; i < tag.Count; ++i) {
    if (i > 0) out += ' ';
    const uint64_t first = start + static_cast<uint64_t>(i) * static_cast<uint64_t>(width);
    if (first + static_cast<uint64_t>(width) > static_cast<uint64_t>(length) * 8) {
      out += '?';
      continue;
    }
    uint64_t v = ExtractBits(data, first, width);
    if (kind == ValueKind::Real) {
      out += FloatText(v, width);
      continue;
    }
    if (kind == ValueKind::Signed && width < 64 && ((v >> (width - 1)) & 1u)) v |= ~uint64_t{0} << width;
    out += kind == ValueKind::Signed ? std::to_string(static_cast<int64_t>(v)) : std::to_string(v);
  }
  return out;
}

}  // namespace

bool EncodeValue(const TagDef &tag, const std::string &value, std::vector<uint8_t> *bytes,
                 std::string *error) {
  const uint32_t size = ByteSizeOf(tag);
  bytes->assign(size, 0);
  const ValueKind kind = KindOf(tag);
  if (kind == ValueKind::Text) {
    if (value.size() > size) {
      *error = "the text has " + std::to_string(value.size()) + " characters; tag '" + tag.Name + "' holds " +
               std::to_string(size);
      return false;
    }
    // The driver writes the text and its terminating zero, nothing behind
    // them: the bytes sent are exactly those (the text alone when it fills the tag).
    bytes->assign(value.begin(), value.end());
    if (bytes->size() < size) bytes->push_back(0);
    return true;
  }
  const std::vector<std::string> items = SplitValues(value);
  if (items.size() != static_cast<size_t>(tag.Count)) {
    *error = "tag '" + tag.Name + "' takes " + std::to_string(tag.Count) + " value(s), not " +
             std::to_string(items.size());
    return false;
  }
  const int width = tag.BitWidth;
  const uint64_t umax = width >= 64 ? UINT64_MAX : (uint64_t{1} << width) - 1;
  const int64_t smin = width >= 64 ? INT64_MIN : -(int64_t{1} << (width - 1));
  const int64_t smax = width >= 64 ? INT64_MAX : (int64_t{1} << (width - 1)) - 1;
  for (size_t i = 0; i < items.size(); ++i) {
    int64_t v = 0;
    uint64_t u = 0;
    const bool ok = kind == ValueKind::Real     ? ParseFloatBits(items[i], width, &u)
                    : kind == ValueKind::Signed ? ParseInteger(items[i], smin, smax, &v)
                                                : ParseUnsigned(items[i], umax, &u);
    if (!ok) {
      *error = "'" + items[i] + "' is not a value of tag '" + tag.Name + "' (" +
               (kind == ValueKind::Real ? std::string(width == 32 ? "a REAL" : "an LREAL") + ", e.g. -1.5e3"
                : kind == ValueKind::Signed ? std::to_string(smin) + " to " + std::to_string(smax)
                                            : "0 to " + std::to_string(umax)) +
               ")";
      return false;
    }
    if (kind == ValueKind::Signed) u = static_cast<uint64_t>(v);
    for (int b = 0; b < width; ++b) {
      if ((u >> b) & 1u) {
        const uint64_t bit = i * static_cast<uint64_t>(width) + static_cast<uint64_t>(b);
        (*bytes)[bit / 8] = static_cast<uint8_t>((*bytes)[bit / 8] | (1u << (bit % 8)));
      }
    }
  }
  return true;
}

}  // namespace hostcli
