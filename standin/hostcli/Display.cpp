/*
 * Turns tag rows, port rows and events into the text the host prints; it keeps no state and does
 * no output itself. PlainLine and JsonLine each format one Event and branch on its Kind, while
 * RenderTable builds a whole screen from the last known rows. The helpers in the unnamed namespace
 * do the rounding, padding and cause lists they share. Times are seconds since the program's
 * start, so ages and countdowns come from subtracting them from the caller's now.
 */
#include "Display.h"

#include <cctype>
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

// Pads or cuts to exactly width bytes so the columns line up. With width 10 a text of 12 bytes
// keeps its first 7 and gets "...". The width must be at least 3, or width - 3 wraps around.
std::string Cell(const std::string &s, size_t width) {
  if (s.size() > width) return s.substr(0, width - 3) + "...";
  return s + std::string(width - s.size(), ' ');
}

// Rounding happens after the unit is chosen: 9.96 gives "10.0s", 599.7 gives "600s" and 600 gives
// "10m".
std::string Age(double seconds) {
  if (seconds < 10) return Fixed(seconds, 1) + "s";
  if (seconds < 600) return Fixed(seconds, 0) + "s";
  return Fixed(seconds / 60, 0) + "m";
}

// Whole numbers lose their decimals and others keep one: 3 gives "3", 2.54 gives "2.5".
std::string Number(double v) {
  return Fixed(v, v == static_cast<double>(static_cast<long long>(v)) ? 0 : 1);
}

// A value as JSON: a text is a string; numbers are numbers, several an array;
// an element the read did not reach ("?") is null.
std::string JsonValue(const Event &e) {
  if (e.Text) return JsonString(e.Value);
  std::vector<std::string> items;
  std::string current;
  // The added blank ends the last element, so no extra push is needed after the loop. "1 ? 3"
  // gives the items 1, null and 3; runs of blanks add none.
  for (char c : e.Value + " ") {
    if (c == ' ') {
      if (!current.empty()) items.push_back(current == "?" ? "null" : current);
      current.clear();
    } else {
      current += c;
    }
  }
  // The bare form needs both a declared count of one and a single item, so a tag with several
  // elements stays an array even if only one was decoded.
  if (e.Count == 1 && items.size() == 1) return items[0];
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]";
}

std::string JsonCauses(const std::vector<Cause> &causes) {
  std::string out = "[";
  for (size_t i = 0; i < causes.size(); ++i) {
    out += std::string(i ? "," : "") + "{\"trace\":" + JsonString(causes[i].Trace) +
           ",\"meaning\":" + JsonString(causes[i].Meaning) + "}";
  }
  return out + "]";
}

// Each line starts with its own newline and the last has none after it, so the result can be
// appended straight to a finished line. A cause without a trace line becomes a note.
std::string PlainCauses(const std::vector<Cause> &causes, const std::string &indent) {
  std::string out;
  for (const Cause &c : causes) {
    if (!c.Trace.empty()) out += "\n" + indent + "driver: " + c.Trace;
    out += "\n" + indent + (c.Trace.empty() ? "note:   " : "  =     ") + c.Meaning;
  }
  return out;
}

std::string PortStateText(const PortRow &p, double now) {
  std::string text;
  if (p.State == "connected") {
    text = "connected for " + Age(now - p.StateTime);
  } else if (p.State == "connect_failed") {
    text = "NOT CONNECTED: connect failed";
  } else if (p.State == "disconnected") {
    text = "NOT CONNECTED: connection lost";
  } else if (p.State == "open") {
    text = "open, not connected yet";
  } else {
    text = p.State;
  }
  // A detail is bracketed after a failure but follows a comma when connected. In the "open" state
  // it is left out.
  if (!p.Detail.empty() && p.State != "connected" && p.State != "open") text += " (" + p.Detail + ")";
  if (p.State == "connected" && !p.Detail.empty()) text += ", " + p.Detail;
  // A negative NextAttemptAt means that no attempt is known. A time already reached shows as due
  // instead of as a negative countdown.
  if (p.State != "connected" && p.NextAttemptAt >= 0) {
    const double left = p.NextAttemptAt - now;
    text += left > 0 ? "; next attempt in " + Fixed(left, 0) + " s (WatchTime)" : "; next attempt due";
  }
  return text;
}

}  // namespace

std::string SnakeCase(const std::string &name) {
  std::string out;
  bool gap = false;
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (!std::isalnum(c)) {
      gap = true;
      continue;
    }
    // Only a capital right after a lower-case letter starts a new word, so a run such as "DCB"
    // stays together, and so does a capital after a digit.
    const bool upperAfterLower =
        std::isupper(c) && i > 0 && std::islower(static_cast<unsigned char>(name[i - 1]));
    // The separator is written when the next word starts, so leading and trailing punctuation
    // leaves no underscore.
    if ((gap || upperAfterLower) && !out.empty()) out += '_';
    gap = false;
    out += static_cast<char>(std::tolower(c));
  }
  return out;
}

std::string JsonString(const std::string &s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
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
  const std::string simulated = e.Simulated ? " [simulated]" : "";
  if (e.Kind == "stats") {
    for (size_t i = 0; i < e.Statistics.size(); ++i) {
      line += (i == 0 ? " " : ", ") + e.Statistics[i].first + "=" + std::to_string(e.Statistics[i].second);
    }
    return line + simulated;
  }
  // A port event without a state falls through to the general form below.
  if (e.Kind == "port" && !e.State.empty()) {
    line += " state=" + e.State;
    if (!e.Detail.empty()) line += " detail=\"" + e.Detail + "\"";
    if (e.NextAttemptS >= 0) line += " next_attempt_in=" + Number(e.NextAttemptS) + "s";
    if (e.Error != 0) line += " error=" + std::to_string(e.Error) + "(" + DriverErrorName(e.Error) + ")";
    return line + simulated;
  }
  if (e.HasValue) line += " value=" + (e.Text ? "\"" + e.Value + "\"" : e.Value);
  line += " error=" + std::to_string(e.Error) + "(" + DriverErrorName(e.Error) + ")";
  line += " status=" + HostStatusName(e.Status);
  if (e.Kind == "read" || e.Kind == "write") line += " ms=" + std::to_string(e.RequestMs);
  if (!e.Raw.empty()) line += " raw=" + e.Raw;
  if (e.Bytes >= 0) line += " bytes=" + std::to_string(e.Bytes);
  if (e.Error != 0) line += " meaning=\"" + std::string(DriverErrorMeaning(e.Error)) + "\"";
  // Causes come after the simulated mark because they add lines of their own; an event with causes
  // is therefore more than one line.
  return line + simulated + PlainCauses(e.Causes, "    ");
}

std::string JsonLine(const Event &e) {
  std::string line = "{\"t\":" + Fixed(e.Time, 3) + ",\"event\":" + JsonString(e.Kind) + ",";
  // The key that holds the name depends on the kind, so a reader can tell a port or unit from a
  // tag of the same name. Reads and writes both use "tag".
  line += (e.Kind == "stats" || e.Kind == "port" ? "\"port\":"
           : e.Kind == "unit"                    ? "\"unit\":"
                                                 : "\"tag\":") +
          JsonString(e.Name);
  line += std::string(",\"simulated\":") + (e.Simulated ? "true" : "false");
  if (e.Kind == "stats") {
    line += ",\"statistics\":{";
    for (size_t i = 0; i < e.Statistics.size(); ++i) {
      line += (i ? "," : "") + JsonString(SnakeCase(e.Statistics[i].first)) + ":" +
              std::to_string(e.Statistics[i].second);
    }
    return line + "}}";
  }
  if (e.Kind != "port" && !e.Port.empty()) line += ",\"port\":" + JsonString(e.Port);
  if (e.Kind == "port" && !e.State.empty()) {
    line += ",\"state\":" + JsonString(e.State) + ",\"detail\":" + JsonString(e.Detail);
    if (!e.Trace.empty()) line += ",\"trace\":" + JsonString(e.Trace);
    if (e.NextAttemptS >= 0) line += ",\"next_attempt_s\":" + Number(e.NextAttemptS);
  }
  if (e.HasValue) line += ",\"value\":" + JsonValue(e);
  if (!e.Raw.empty()) line += ",\"raw\":" + JsonString(e.Raw);
  if (e.Bytes >= 0) line += ",\"bytes\":" + std::to_string(e.Bytes);
  line += ",\"error\":" + std::to_string(e.Error) + ",\"error_name\":" + JsonString(DriverErrorName(e.Error));
  if (e.Error != 0) line += ",\"meaning\":" + JsonString(DriverErrorMeaning(e.Error));
  // Port events carry no host status here, even when their error is set.
  if (e.Kind != "port") {
    line += ",\"status\":" + std::to_string(e.Status) +
            ",\"status_name\":" + JsonString(HostStatusName(e.Status));
  }
  if (e.Kind == "read" || e.Kind == "write") line += ",\"ms\":" + std::to_string(e.RequestMs);
  if (!e.Causes.empty()) line += ",\"causes\":" + JsonCauses(e.Causes);
  return line + "}";
}

std::string RenderTable(const std::string &heading, const std::vector<TagRow> &tags,
                        const std::vector<PortRow> &ports, double now, const TableLook &look) {
  std::string out = heading + "\n";
  for (const PortRow &p : ports) out += "Port " + p.Name + ": " + PortStateText(p, now) + "\n";
  out += "\n";
  out += Cell("TAG", 18) + " " + Cell("VALUE", 30) + " " + Cell("DRIVER ERROR", 22) + " " +
         Cell("STATUS", 10) + " " + Cell("AGE", 7) + " " + "MS\n";
  // The set lists each failing code once and in rising order, however many tags share it.
  std::set<int32_t> seen;
  std::string why;
  for (const TagRow &t : tags) {
    // A tag answered without any value so far shows "-", which sets it apart from one still
    // waiting for its first answer.
    std::string value = t.HasValue ? t.Value : (t.HasAnswer ? "-" : "(waiting)");
    if (!t.Read && t.HasValue) value = "<- " + value;
    if (!t.WriteResult.empty() && t.Read) value += "  (" + t.WriteResult + ")";
    const std::string error =
        t.HasAnswer ? std::to_string(t.Error) + " " + DriverErrorName(t.Error) : std::string("");
    if (t.HasAnswer && t.Error != 0) seen.insert(t.Error);
    // Colour codes are added after padding; inside Cell they would count as width and shift the
    // columns. A ChangedTime of -1 means never changed and gets no highlight.
    std::string valueCell = Cell(value, 30);
    if (look.Colour && t.ChangedTime >= 0 && now - t.ChangedTime < 1.0)
      valueCell = "\x1b[1;33m" + valueCell + "\x1b[0m";
    std::string errorCell = Cell(error, 22);
    if (look.Colour && t.HasAnswer && t.Error != 0) errorCell = "\x1b[1;31m" + errorCell + "\x1b[0m";
    out += Cell(t.Name, 18) + " " + valueCell + " " + errorCell + " " +
           Cell(t.HasAnswer ? HostStatusName(t.Status) : "", 10) + " " +
           Cell(t.HasValue ? Age(now - t.ValueTime) : "", 7) + " " +
           (t.HasAnswer ? std::to_string(t.RequestMs) : "") + "\n";
    if (t.HasAnswer && t.Error != 0 && !t.Causes.empty())
      why += "Why " + t.Name + " failed:" + PlainCauses(t.Causes, "  ") + "\n";
  }
  if (!seen.empty()) {
    out += "\n";
    for (int32_t code : seen) out += "  " + DescribeDriverError(code) + "\n";
  }
  if (!why.empty()) out += "\n" + why;
  for (const PortRow &p : ports) {
    out += "\nPort " + p.Name + " statistics\n";
    for (size_t i = 0; i < p.Statistics.size(); ++i) {
      out += "  " + Cell(p.Statistics[i].first, 22) + Cell(std::to_string(p.Statistics[i].second), 12);
      // Three entries share a row, and the last one closes it: four entries break after the third
      // and the fourth.
      if (i % 3 == 2 || i + 1 == p.Statistics.size()) out += "\n";
    }
  }
  if (look.Legend) {
    out +=
        "\nVALUE: last value read (\"<-\" a value written to a write-only tag)   DRIVER ERROR: the driver's "
        "code of the last answer\nSTATUS: the host status (Ok, Failed, Cancelled)   AGE: since the value "
        "came   MS: the request's time in the driver\n";
  }
  return out;
}

}  // namespace hostcli
