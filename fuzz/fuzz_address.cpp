// The router address text (host[:port]) through ResolveAddress, in its dotted
// and numeric forms. No name is ever looked up over DNS: inputs with letters
// are skipped, and the C library's getaddrinfo is wrapped here so that every
// call is made with AI_NUMERICHOST.
//
// Without letters, a text resolves exactly when it is, blanks around it and
// around the colon aside, four decimal numbers 0-255 (leading zeros allowed)
// and optionally a colon and a TCP port of decimal digits 1-65535; the
// endpoint then holds exactly that address and port (the default without a
// colon), and otherwise it is untouched and a reason is given.
//
// The same text as a router key list: a text without a comma is its one entry;
// otherwise every entry is non-empty and holds no comma and no blank or tab at
// either end (a list of nothing but commas and blanks stays one entry).
#include <dlfcn.h>
#include <netdb.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ADSThread.h"
#include "FuzzSupport.h"
#include "Platform.h"

using fuzzsupport::Check;

extern "C" int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                           struct addrinfo **result) {
  using Fn = int (*)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (real == nullptr) return EAI_FAIL;
  struct addrinfo numeric {};
  if (hints != nullptr) numeric = *hints;
  numeric.ai_flags |= AI_NUMERICHOST;
  return real(node, service, &numeric, result);
}

namespace {

constexpr uint16_t kDefaultPort = 48898;

std::string Trim(const std::string &t) {
  const size_t first = t.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return t.substr(first, t.find_last_not_of(" \t") + 1 - first);
}

// Decimal digits only, at most `max`: the value, or -1.
long DecimalUpTo(const std::string &t, long max) {
  if (t.empty()) return -1;
  long value = 0;
  for (char c : t) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
    value = value * 10 + (c - '0');
    if (value > max) return -1;
  }
  return value;
}

// The address and port the text names, or false.
bool Reference(const std::string &text, uint8_t address[4], uint16_t *port) {
  const std::string all = Trim(text);
  if (all.find('[') != std::string::npos) return false;
  const size_t colon = all.find(':');
  if (colon != std::string::npos && all.find(':', colon + 1) != std::string::npos) return false;
  *port = kDefaultPort;
  if (colon != std::string::npos) {
    const long p = DecimalUpTo(Trim(all.substr(colon + 1)), 65535);
    if (p <= 0) return false;
    *port = static_cast<uint16_t>(p);
  }
  const std::string host = Trim(all.substr(0, colon));
  size_t begin = 0;
  for (int i = 0; i < 4; ++i) {
    const size_t dot = i < 3 ? host.find('.', begin) : host.size();
    if (dot == std::string::npos) return false;
    const long v = DecimalUpTo(host.substr(begin, dot - begin), 255);
    if (v < 0) return false;
    address[i] = static_cast<uint8_t>(v);
    begin = dot + 1;
  }
  return true;
}

void CheckRouterList(const std::string &text) {
  const std::vector<std::string> entries = RouterAddresses(text.c_str());
  if (text.find(',') == std::string::npos || (entries.size() == 1 && entries[0] == text)) {
    Check(entries.size() == 1 && entries[0] == text, "a text without entries is not its one entry");
    return;
  }
  for (const std::string &e : entries) {
    Check(!e.empty() && e.find(',') == std::string::npos, "an empty entry or one with a comma");
    Check(e.front() != ' ' && e.front() != '\t' && e.back() != ' ' && e.back() != '\t',
          "an entry with blanks");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.substr(0, text.find('\0'));
  for (char c : text) {
    if (std::isalpha(static_cast<unsigned char>(c))) return -1;
  }
  CheckRouterList(text);
  platform::Ipv4Endpoint endpoint{{9, 9, 9, 9}, 9};
  const char *why = nullptr;
  const bool ok = ResolveAddress(text.c_str(), &endpoint, kDefaultPort, &why);
  Check(ok == (why == nullptr), "a refusal without a reason, or a reason without a refusal");
  uint8_t address[4];
  uint16_t port = 0;
  const bool expected = Reference(text, address, &port);
  Check(ok == expected, "resolution result differs from the address rules");
  if (ok) {
    for (int i = 0; i < 4; ++i) Check(endpoint.Address[i] == address[i], "dotted address not used as given");
    Check(endpoint.Port == port, "TCP port differs from the number after the colon");
  } else {
    Check(endpoint.Port == 9 && endpoint.Address[0] == 9, "a refused text changed the endpoint");
  }
  return 0;
}
