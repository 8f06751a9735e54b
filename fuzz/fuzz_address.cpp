// The router address text (host[:port]) through ResolveAddress, in its dotted
// and numeric forms. No name is ever looked up over DNS: inputs with letters
// are skipped, and the C library's getaddrinfo is wrapped here so that every
// call is made with AI_NUMERICHOST.
//
// A host part that is a strict dotted address resolves to exactly that
// address, the TCP port is the number after the first colon (sign and leading
// digits, cut to 16 bits) or the default, and the result is true exactly when
// the port is not 0.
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

uint16_t ReferencePort(const std::string &text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint64_t value = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    value = (value * 10 + static_cast<uint64_t>(text[i++] - '0')) & 0xFFFFFFFFu;
  }
  const uint32_t v = static_cast<uint32_t>(value);
  return static_cast<uint16_t>(negative ? 0u - v : v);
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
  const bool ok = ResolveAddress(text.c_str(), &endpoint, kDefaultPort);
  if (text.empty()) {
    Check(!ok && endpoint.Port == 9, "empty text resolved or changed the endpoint");
    return 0;
  }
  const size_t colon = text.find(':');
  const std::string host = text.substr(0, colon);
  const uint16_t port = colon == std::string::npos ? kDefaultPort : ReferencePort(text.substr(colon + 1));
  uint8_t address[4];
  if (platform::ParseDottedIpv4(host.c_str(), address)) {
    Check(ok == (port != 0), "resolution result wrong for a dotted address");
    for (int i = 0; i < 4; ++i) Check(endpoint.Address[i] == address[i], "dotted address not used as given");
    Check(endpoint.Port == port, "TCP port differs from the number after the colon");
  }
  if (ok) Check(endpoint.Port == port && port != 0, "resolved with a wrong or zero TCP port");
  return 0;
}
