#include "Display.h"

#include <cstdio>
#include <set>

#include "DriverErrors.h"

namespace hostcli {

namespace {

std::string Fixed(double v, int decimals) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

std::string Cell(const std::string &s, size_t width) {
  if (s.size() > width) return s.substr(0, width - 3) + "...";
  return s + std::string(width - s.size(), ' ');
}

std::string Age(double seconds) {
  if (seconds < 10) return Fixed(seconds, 1) + "s";
  if (seconds < 600) return Fixed(seconds, 0) + "s";
  return Fixed(seconds / 60, 0) + "m";
}

}  // namespace

std::string JsonString(const std::string &s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string PlainLine(const Event &e) {
  std::string line = Fixed(e.Time, 3) + " " + e.Kind + " " + e.Name;
  if (e.Kind == "stats") {
    for (size_t i = 0; i < e.Statistics.size(); ++i) {
      line += (i == 0 ? " " : ", ") + e.Statistics[i].first + "=" + std::to_string(e.Statistics[i].second);
    }
    return line;
  }
  if (e.HasValue) line += " value=" + (e.Text ? "\"" + e.Value + "\"" : e.Value);
  line += " error=" + std::to_string(e.Error) + "(" + DriverErrorName(e.Error) + ")";
  line += " status=" + HostStatusName(e.Status);
  if (e.Kind == "read" || e.Kind == "write") line += " ms=" + std::to_string(e.RequestMs);
  if (!e.Raw.empty()) line += " raw=" + e.Raw;
  if (e.Error != 0) line += " meaning=\"" + std::string(DriverErrorMeaning(e.Error)) + "\"";
  return line;
}

std::string JsonLine(const Event &e) {
  std::string line = "{\"t\":" + Fixed(e.Time, 3) + ",\"event\":" + JsonString(e.Kind) + ",";
  line += (e.Kind == "stats" || e.Kind == "port" ? "\"port\":"
           : e.Kind == "unit"                    ? "\"unit\":"
                                                 : "\"tag\":") +
          JsonString(e.Name);
  if (e.Kind == "stats") {
    line += ",\"statistics\":{";
    for (size_t i = 0; i < e.Statistics.size(); ++i) {
      line +=
          (i ? "," : "") + JsonString(e.Statistics[i].first) + ":" + std::to_string(e.Statistics[i].second);
    }
    return line + "}}";
  }
  if (e.HasValue) line += ",\"value\":" + JsonString(e.Value);
  if (!e.Raw.empty()) line += ",\"raw\":" + JsonString(e.Raw);
  line += ",\"error\":" + std::to_string(e.Error) + ",\"errorName\":" + JsonString(DriverErrorName(e.Error));
  if (e.Error != 0) line += ",\"meaning\":" + JsonString(DriverErrorMeaning(e.Error));
  line +=
      ",\"status\":" + std::to_string(e.Status) + ",\"statusName\":" + JsonString(HostStatusName(e.Status));
  if (e.Kind == "read" || e.Kind == "write") line += ",\"ms\":" + std::to_string(e.RequestMs);
  return line + "}";
}

std::string RenderTable(const std::string &heading, const std::vector<TagRow> &tags,
                        const std::vector<PortRow> &ports, double now) {
  std::string out = heading + "\n\n";
  out += Cell("TAG", 18) + " " + Cell("VALUE", 30) + " " + Cell("DRIVER ERROR", 22) + " " +
         Cell("STATUS", 10) + " " + Cell("AGE", 7) + " " + "MS\n";
  std::set<int32_t> seen;
  for (const TagRow &t : tags) {
    std::string value = t.HasValue ? t.Value : (t.HasAnswer ? "-" : "(waiting)");
    if (!t.Read && t.HasValue) value = "<- " + value;
    const std::string error =
        t.HasAnswer ? std::to_string(t.Error) + " " + DriverErrorName(t.Error) : std::string("");
    if (t.HasAnswer && t.Error != 0) seen.insert(t.Error);
    out += Cell(t.Name, 18) + " " + Cell(value, 30) + " " + Cell(error, 22) + " " +
           Cell(t.HasAnswer ? HostStatusName(t.Status) : "", 10) + " " +
           Cell(t.HasValue ? Age(now - t.ValueTime) : "", 7) + " " +
           (t.HasAnswer ? std::to_string(t.RequestMs) : "") + "\n";
  }
  if (!seen.empty()) {
    out += "\n";
    for (int32_t code : seen) out += "  " + DescribeDriverError(code) + "\n";
  }
  for (const PortRow &p : ports) {
    out += "\nPort " + p.Name + " statistics\n";
    for (size_t i = 0; i < p.Statistics.size(); ++i) {
      out += "  " + Cell(p.Statistics[i].first, 22) + Cell(std::to_string(p.Statistics[i].second), 12);
      if (i % 3 == 2 || i + 1 == p.Statistics.size()) out += "\n";
    }
  }
  return out;
}

}  // namespace hostcli
