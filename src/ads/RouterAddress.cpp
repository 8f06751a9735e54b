// Reading the router key's text. The text names the host the driver connects
// to, so anything that is not plainly one IPv4 address or host name with a
// port in range is refused with the reason, never read as some other host:
// an IPv6 text, a number that a C library would read as octal or hex, a port
// that would wrap around 16 bits.
#include "RouterAddress.h"

#include <algorithm>

namespace {

constexpr const char *kBlanks = " \t";

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string Trimmed(const std::string &text) {
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(kBlanks) + 1 - first);
}

// A label that inet_aton-style readers take as a number: decimal or octal
// digits, or 0x and hex digits.
bool IsNumericLabel(const std::string &label) {
  if (label.empty()) return false;
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    return std::all_of(label.begin() + 2, label.end(), IsHexDigit);
  }
  return std::all_of(label.begin(), label.end(), IsDigit);
}

std::vector<std::string> Labels(const std::string &host) {
  std::vector<std::string> labels;
  size_t begin = 0;
  for (;;) {
    const size_t dot = host.find('.', begin);
    labels.push_back(host.substr(begin, dot - begin));
    if (dot == std::string::npos) return labels;
    begin = dot + 1;
  }
}

// Four decimal numbers 0-255 joined by dots; leading zeros allowed.
bool ParseDecimalIpv4(const std::vector<std::string> &labels, uint8_t address[4]) {
  if (labels.size() != 4) return false;
  for (int i = 0; i < 4; ++i) {
    const std::string &label = labels[i];
    if (label.empty() || !std::all_of(label.begin(), label.end(), IsDigit)) return false;
    unsigned value = 0;
    for (char c : label) {
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 255) return false;
    }
    address[i] = static_cast<uint8_t>(value);
  }
  return true;
}

bool IsHostNameCharacter(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '_';
}

// The host part and port of one address text, without the name lookup.
// `numeric` tells whether `address` holds the host already.
struct ParsedAddress {
  std::string host;
  uint16_t port = 0;
  bool numeric = false;
  uint8_t address[4] = {};
};

const char *Parse(const char *text, uint16_t defaultPort, ParsedAddress *out) {
  if (text == nullptr) return "the address is empty";
  const std::string all = Trimmed(text);
  if (all.empty()) return "the address is empty";
  if (all.find('[') != std::string::npos || std::count(all.begin(), all.end(), ':') > 1) {
    return "IPv6 addresses are not supported";
  }
  const size_t colon = all.find(':');
  out->host = Trimmed(all.substr(0, colon));
  out->port = defaultPort;
  if (colon != std::string::npos) {
    const std::string port = Trimmed(all.substr(colon + 1));
    if (port.empty()) return "no TCP port after ':'";
    const bool negative = port[0] == '-' && port.size() > 1;
    if (!std::all_of(port.begin() + (negative ? 1 : 0), port.end(), IsDigit)) {
      return "the TCP port is not a number";
    }
    if (negative) return "the TCP port is out of range (1-65535)";
    unsigned long value = 0;
    for (char c : port) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) return "the TCP port is out of range (1-65535)";
    }
    if (value == 0) return "the TCP port is out of range (1-65535)";
    out->port = static_cast<uint16_t>(value);
  }
  if (out->host.empty()) return "no host before ':'";
  if (!std::all_of(out->host.begin(), out->host.end(), IsHostNameCharacter)) {
    return "the host is neither a dotted IPv4 address nor a host name";
  }
  const std::vector<std::string> labels = Labels(out->host);
  if (std::all_of(labels.begin(), labels.end(), IsNumericLabel)) {
    if (!ParseDecimalIpv4(labels, out->address)) {
      return "a numeric host must be a dotted IPv4 address of four decimal numbers 0-255";
    }
    out->numeric = true;
  }
  return nullptr;
}

}  // namespace

bool ResolveAddress(const char *text, platform::Ipv4Endpoint *endpoint, uint16_t defaultPort,
                    const char **why) {
  ParsedAddress parsed;
  const char *problem = Parse(text, defaultPort, &parsed);
  if (problem == nullptr && !parsed.numeric &&
      !platform::ResolveHostIpv4(parsed.host.c_str(), parsed.address)) {
    problem = "the host name has no IPv4 address";
  }
  if (problem != nullptr) {
    if (why != nullptr) *why = problem;
    return false;
  }
  for (int i = 0; i < 4; ++i) endpoint->Address[i] = parsed.address[i];
  endpoint->Port = parsed.port;
  return true;
}

bool CheckRouterAddress(const char *text, const char **why) {
  ParsedAddress parsed;
  *why = Parse(text, kDefaultRouterPort, &parsed);
  return *why == nullptr;
}

std::vector<std::string> RouterAddresses(const char *text) {
  const std::string all(text);
  if (all.find(',') == std::string::npos) return {all};
  std::vector<std::string> entries;
  size_t begin = 0;
  for (;;) {
    const size_t end = std::min(all.find(',', begin), all.size());
    const size_t first = all.find_first_not_of(kBlanks, begin);
    if (first < end) {
      const size_t last = all.find_last_not_of(kBlanks, end - 1);
      entries.push_back(all.substr(first, last + 1 - first));
    }
    if (end == all.size()) break;
    begin = end + 1;
  }
  if (entries.empty()) entries.push_back(all);
  return entries;
}
