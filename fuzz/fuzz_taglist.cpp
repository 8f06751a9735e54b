// The host program's tag list parser: any text. A parse succeeds exactly when
// it reports no mistake, every mistake names a line of the text, and every
// port whose options yield a router key yields one of the form the driver
// looks up ("AMS" and six numbers of 0 to 255).
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "ParameterFile.h"
#include "TagList.h"

using fuzzsupport::Check;

namespace {

bool IsRouterKey(const std::string &key) {
  int n[6];
  char tail = 0;
  if (std::sscanf(key.c_str(), "AMS%d.%d.%d.%d.%d.%d%c", &n[0], &n[1], &n[2], &n[3], &n[4], &n[5], &tail) !=
      6)
    return false;
  for (int v : n) {
    if (v < 0 || v > 255) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  int lines = 1;
  for (char c : text) lines += c == '\n';

  hostcli::TagList list;
  std::vector<hostcli::Diagnostic> errors;
  const bool ok = hostcli::ParseTagList(text, "fuzz.txt", &list, &errors);
  Check(ok == errors.empty(), "parse result disagrees with the mistakes reported");
  for (const hostcli::Diagnostic &d : errors) {
    Check(d.Line >= 0 && d.Line <= lines, "mistake reported on a line the text does not have");
    Check(!d.Reason.empty(), "mistake without a reason");
  }
  for (const hostcli::PortDef &port : list.Ports) {
    std::string key;
    if (hostcli::RouterKeyName(port.Options, &key)) Check(IsRouterKey(key), "malformed router key name");
  }
  for (const hostcli::TagDef &tag : list.Tags) Check(tag.Count >= 0, "negative element count accepted");
  return 0;
}
