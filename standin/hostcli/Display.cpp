/*
 * Turns the host's events and tag states into text and returns it as strings; nothing here prints
 * or keeps state between calls. One Event becomes a plain, JSON or CSV line, while the live table
 * is built from the tag and port rows in one pass. The small helpers at the top format numbers,
 * ages, cells and causes, and the plain lines and the table share them so that both word a cause
 * alike. Times are seconds since the program's start, so the "now" handed to the table must come
 * from the same clock as the times in its rows; only the wall-clock stamp reads the system time.
 */
#include "Display.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

#include "DriverErrors.h"

namespace hostcli {

namespace {

// Fixed-point text cut to the 63 characters the buffer holds; snprintf ends it with a zero even
// then.
std::string Fixed(double v, int decimals) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

// Makes a cell exactly width bytes long, by padding or by cutting with "...". The width must be at
// least 3, or the subtraction wraps around; the narrowest cell the table asks for is 7.
std::string Cell(const std::string &s, size_t width) {
  if (s.size() > width) return s.substr(0, width - 3) + "...";
  return s + std::string(width - s.size(), ' ');
}

// One decimal below 10 seconds, whole seconds below 600, whole minutes from there: 4.26 gives
// "4.3s", 42.3 gives "42s" and 600 gives "10m".
std::string Age(double seconds) {
  if (seconds < 10) return Fixed(seconds, 1) + "s";
  if (seconds < 600) return Fixed(seconds, 0) + "s";
  return Fixed(seconds / 60, 0) + "m";
}

// Leaves out the decimal when the value is whole: 5.0 gives "5", 2.5 gives "2.5". The value must
// lie in the range of long long for the cast to be defined.
std::string Number(double v) {
  return Fixed(v, v == static_cast<double>(static_cast<long long>(v)) ? 0 : 1);
}

// One element of a value as JSON: integers in decimal (64-bit ones as strings
// when a double cannot hold them exactly, as JSON readers keep numbers in
// doubles), floats as numbers, "?" (not read) as null, anything else as a
// string, so the document is always valid.
// Whether a double holds the integer of this magnitude exactly: at most 53
// significant bits once its trailing zero bits are taken off.
bool DoubleHolds(uint64_t magnitude) {
  // Zero has no set bit, so the loop below would never end on it.
  if (magnitude == 0) return true;
  while ((magnitude & 1u) == 0) magnitude >>= 1;
  // 2^60 shifts down to 1 and passes; 2^53 + 1 is odd, stays above the limit and fails.
  return magnitude < (uint64_t{1} << 53);
}

// Tries the item as an integer first, then as a floating-point number, and falls back on a string.
// Each attempt counts only if it consumes the whole item, so "12ab" ends up quoted.
std::string JsonNumber(const std::string &item) {
  if (item == "?") return "null";
  const char *p = item.c_str();
  char *end = nullptr;
  if (*p == '-') {
    errno = 0;
    // Base 0 also takes a hexadecimal prefix, so the JSON carries the decimal value: "0x1F" on the
    // unsigned path below becomes 31.
    const long long v = std::strtoll(p, &end, 0);
    if (*end == '\0' && errno == 0 && end != p) {
      // The subtraction is done unsigned because the most negative long long has no positive
      // counterpart, and negating it as signed would overflow.
      const uint64_t magnitude = v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
      return DoubleHolds(magnitude) ? std::to_string(v) : JsonString(std::to_string(v));
    }
  } else if (*p >= '0' && *p <= '9') {
    // The strto functions set errno on overflow but do not clear it on success, so an old ERANGE
    // would make a good number look out of range.
    errno = 0;
    const unsigned long long v = std::strtoull(p, &end, 0);
    if (*end == '\0' && errno == 0 && end != p)
      return DoubleHolds(v) ? std::to_string(v) : JsonString(std::to_string(v));
  }
  // Reached by fractions such as "1.5", where the integer parse stops at the point, and by
  // integers too large for 64 bits, which come out as an approximate double.
  end = nullptr;
  const double d = std::strtod(p, &end);
  // strtod also reads "inf" and "nan", which JSON has no number for; isfinite sends them on to the
  // string form.
  if (!item.empty() && *end == '\0' && std::isfinite(d)) {
    char b[40];
    // 17 significant digits are enough to bring any double back exactly, but they print 0.1 as
    // 0.10000000000000001; the loop below finds "0.1" at its first step.
    std::snprintf(b, sizeof b, "%.17g", d);
    // The shortest text that reads back the same.
    for (int digits = 1; digits <= 17; ++digits) {
      char t[40];
      std::snprintf(t, sizeof t, "%.*g", digits, d);
      if (std::strtod(t, nullptr) == d) return t;
    }
    return b;
  }
  return JsonString(item);
}

// A value as JSON: a text is a string; numbers are numbers, several an array.
std::string JsonValue(const Event &e) {
  // The unescaped bytes are preferred because JsonString does its own escaping; escaping Value
  // again would double its backslashes. Value serves when TextValue is empty.
  if (e.Text) return JsonString(e.TextValue.empty() ? e.Value : e.TextValue);
  std::vector<std::string> items;
  std::string current;
  // The added space ends the last element, so it is stored by the same branch as the others. Runs
  // of spaces make no empty elements.
  for (char c : e.Value + " ") {
    if (c == ' ') {
      if (!current.empty()) items.push_back(JsonNumber(current));
      current.clear();
    } else {
      current += c;
    }
  }
  // Only a single-element value is written bare. A value declared with several elements stays an
  // array even if one item was found, so a reader sees one shape per tag.
  if (e.Count == 1 && items.size() == 1) return items[0];
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]";
}

std::string JsonCauses(const std::vector<Cause> &causes) {
  std::string out = "[";
  for (size_t i = 0; i < causes.size(); ++i) {
    // The separator is wrapped in std::string because two character pointers cannot be added.
    out += std::string(i ? "," : "") + "{\"trace\":" + JsonString(causes[i].Trace) +
           ",\"meaning\":" + JsonString(causes[i].Meaning) + "}";
  }
  return out + "]";
}

// Puts a line break before each line, not after it, so the result can be appended straight to an
// event line, and no causes add nothing. A caller that wants separate lines has to drop the first
// character.
std::string PlainCauses(const std::vector<Cause> &causes, const std::string &indent) {
  std::string out;
  for (const Cause &c : causes) {
    if (!c.Trace.empty()) out += "\n" + indent + "driver: " + c.Trace;
    // A meaning is set under its driver line with "=", or stands alone as a note when there is no
    // trace line to show.
    out += "\n" + indent + (c.Trace.empty() ? "note:   " : "  =     ") + c.Meaning;
  }
  return out;
}

// Words a port's state for the table's heading. A state not listed here is shown as it stands, so
// a new one still appears.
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
  // Detail goes in brackets after a failure and after a comma when connected; for "open" it is
  // left out.
  if (!p.Detail.empty() && p.State != "connected" && p.State != "open") text += " (" + p.Detail + ")";
  if (p.State == "connected" && !p.Detail.empty()) text += ", " + p.Detail;
  // A negative NextAttemptAt means no attempt is announced. With an attempt at 42.0 and now at
  // 30.4 the text says 12 s; once the time has passed it says the attempt is due.
  if (p.State != "connected" && p.NextAttemptAt >= 0) {
    const double left = p.NextAttemptAt - now;
    text += left > 0 ? "; next attempt in " + Fixed(left, 0) + " s (WatchTime)" : "; next attempt due";
  }
  return text;
}

}  // namespace

// Makes JSON keys from statistic names. Any run of other characters becomes one underscore, and
// none is put at the start or the end: "Values per sec (R/W)" gives "values_per_sec_r_w".
std::string SnakeCase(const std::string &name) {
  std::string out;
  bool gap = false;
  for (size_t i = 0; i < name.size(); ++i) {
    // The character functions are undefined for negative values, which a plain char can hold for
    // bytes from 0x80.
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (!std::isalnum(c)) {
      gap = true;
      continue;
    }
    // Only a capital right after a small letter starts a word, so "DCB" stays together while
    // "TimeoutCount" is split before the C.
    const bool upperAfterLower =
        std::isupper(c) && i > 0 && std::islower(static_cast<unsigned char>(name[i - 1]));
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
    } else if (c < 0x20 || c >= 0x7F) {
      // Bytes from 0x80 are taken as Latin-1, so any text makes valid UTF-8 JSON.
      char b[8];
      // A byte gives at most 0xff, so the escape is always six characters and fits the buffer with
      // its zero.
      std::snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Builds the common start, then branches by kind: statistics and port states return early with
// their own fields, and the rest goes on to value, error and status. A port event without a state
// also takes that last path.
std::string PlainLine(const Event &e) {
  std::string line = (e.Stamp.empty() ? Fixed(e.Time, 3) : e.Stamp) + " " + e.Kind + " " + e.Name;
  const std::string simulated = e.Simulated ? " [simulated]" : "";
  if (e.Kind == "stats") {
    for (size_t i = 0; i < e.Statistics.size(); ++i) {
      line += (i == 0 ? " " : ", ") + e.Statistics[i].first + "=" + std::to_string(e.Statistics[i].second);
    }
    return line + simulated;
  }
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
  // The simulated mark has to come before the causes, as these continue on lines of their own.
  return line + simulated + PlainCauses(e.Causes, "    ");
}

// Writes one object on one line; optional members are left out when they have no value, so a
// reader must not expect them. Names and texts pass through JsonString, which also keeps line
// breaks out of the line.
std::string JsonLine(const Event &e) {
  std::string line = "{\"t\":" + Fixed(e.Time, 3) + ",";
  if (!e.Stamp.empty()) line += "\"time\":" + JsonString(e.Stamp) + ",";
  line += "\"event\":" + JsonString(e.Kind) + ",";
  // The key that holds the name tells what the event is about: a port, a unit or, for the other
  // kinds, a tag.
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
    // Closes both the statistics object and the event, so statistics carry no error or status.
    return line + "}}";
  }
  // A port event already has its name under "port"; writing it again would repeat the key.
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
  if (e.Kind != "port") {
    line += ",\"status\":" + std::to_string(e.Status) +
            ",\"status_name\":" + JsonString(HostStatusName(e.Status));
  }
  if (e.Kind == "read" || e.Kind == "write") line += ",\"ms\":" + std::to_string(e.RequestMs);
  if (!e.Causes.empty()) line += ",\"causes\":" + JsonCauses(e.Causes);
  return line + "}";
}

namespace {

// Quotes a field only when it holds a comma, a quote or a line break, and doubles the quotes
// inside: a"b becomes "a""b".
std::string CsvField(const std::string &s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

}  // namespace

// The names must stay in the order of the fields array in CsvLine; a column added to one has to be
// added to the other at the same place.
std::string CsvHeader() {
  return "time,event,name,port,value,raw,error,error_name,status,status_name,ms,detail,simulated";
}

std::string CsvLine(const Event &e) {
  std::string detail;
  // The one detail column serves several kinds: a port's state, the statistics joined by "; ", or
  // the reason of a failure.
  if (e.Kind == "port") detail = e.State + (e.Detail.empty() ? "" : ": " + e.Detail);
  if (e.Kind == "stats") {
    for (size_t i = 0; i < e.Statistics.size(); ++i)
      detail += (i ? "; " : "") + e.Statistics[i].first + "=" + std::to_string(e.Statistics[i].second);
  }
  // For a failed event with causes, the meaning of the last cause replaces whatever detail was set
  // above.
  if (e.Error != 0 && !e.Causes.empty()) detail = e.Causes.back().Meaning;
  const bool request = e.Kind == "read" || e.Kind == "write" || e.Kind == "unit";
  std::string value = e.HasValue ? (e.Text ? (e.TextValue.empty() ? e.Value : e.TextValue) : e.Value) : "";
  // Columns that do not apply to a kind stay empty instead of being dropped, so each row has the
  // same 13 fields as the header.
  const std::string fields[] = {e.Stamp.empty() ? Fixed(e.Time, 3) : e.Stamp,
                                e.Kind,
                                e.Name,
                                e.Kind == "port" || e.Kind == "stats" ? e.Name : e.Port,
                                value,
                                e.Raw,
                                e.Kind == "stats" ? "" : std::to_string(e.Error),
                                e.Kind == "stats" ? "" : DriverErrorName(e.Error),
                                request ? std::to_string(e.Status) : "",
                                request ? HostStatusName(e.Status) : "",
                                e.Kind == "read" || e.Kind == "write" ? std::to_string(e.RequestMs) : "",
                                detail,
                                e.Simulated ? "true" : "false"};
  std::string line;
  for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i) line += (i ? "," : "") + CsvField(fields[i]);
  return line;
}

std::string WallClock(bool utc) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Taken from the same reading as the seconds, so both parts describe one instant.
  const int ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm parts{};
#ifdef _WIN32
  // The Windows calls take the result first and the time second; the POSIX ones take them the
  // other way round.
  if (utc) {
    gmtime_s(&parts, &seconds);
  } else {
    localtime_s(&parts, &seconds);
  }
#else
  if (utc) {
    gmtime_r(&seconds, &parts);
  } else {
    localtime_r(&seconds, &parts);
  }
#endif
  char b[48];
  std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S", &parts);
  char out[128];
  if (utc) {
    std::snprintf(out, sizeof out, "%s.%03dZ", b, ms);
  } else {
    // The offset from UTC: the UTC fields read back as local time, and the
    // hour that daylight saving time adds.
    std::tm g{};
#ifdef _WIN32
    gmtime_s(&g, &seconds);
#else
    gmtime_r(&seconds, &g);
#endif
    // Tells mktime to read the fields as standard time, so the difference below is the zone's
    // offset without daylight saving.
    g.tm_isdst = 0;
    // In a zone one hour ahead, 12:00 UTC read as local time is 11:00 UTC, so the difference is
    // +3600. In summer the next line makes it 7200, printed as +02:00.
    long offset = static_cast<long>(std::difftime(seconds, std::mktime(&g)));
    if (parts.tm_isdst > 0) offset += 3600;
    // The sign is printed on its own, so the parts come from the magnitude: -12600 seconds gives
    // 210 minutes and "-03:30".
    const int minutes = static_cast<int>((offset < 0 ? -offset : offset) / 60 % (24 * 60));
    std::snprintf(out, sizeof out, "%s.%03d%c%02d:%02d", b, ms, offset < 0 ? '-' : '+', minutes / 60,
                  minutes % 60);
  }
  return out;
}

namespace {

// The causes as the table groups them: the driver's answer line names the
// request record, which differs from tag to tag, so only its meaning counts.
std::vector<Cause> SharedCauses(const std::vector<Cause> &causes) {
  // Works on a copy, so the tag row keeps its full trace. With the trace cleared, PlainCauses
  // prints that meaning as a note.
  std::vector<Cause> out = causes;
  if (!out.empty() && out[0].Trace.find(" DoReply ->") != std::string::npos) out[0].Trace.clear();
  return out;
}

// Characters a line shows (colour sequences take none).
size_t Shown(const std::string &line) {
  size_t n = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b') {
      while (i < line.size() && line[i] != 'm') ++i;
      continue;
    }
    n += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80 ? 1 : 0;
  }
  return n;
}

// Coloured lines are returned whole, since a cut at a byte position could split a sequence or lose
// the reset at its end.
std::string CutTo(const std::string &line, int columns) {
  if (columns <= 0 || Shown(line) <= static_cast<size_t>(columns)) return line;
  if (line.find('\x1b') != std::string::npos)
    return line;  // a coloured tag row fits: its value cell gave way
  return line.substr(0, static_cast<size_t>(columns > 3 ? columns - 3 : columns)) + "...";
}

// A line break at the end makes no extra empty line, but one in the middle does: "a\n\nb" gives
// three lines. Empty text gives none.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

// Collects three lists, the head, the tag rows and what goes below them, and joins them only at
// the end, so the fitting step can give up the least needed lines first.
std::string RenderTable(const std::string &heading, const std::vector<TagRow> &tags,
                        const std::vector<PortRow> &ports, double now, const TableLook &look) {
  std::vector<std::string> head = Lines(heading);
  for (const PortRow &p : ports) head.push_back("Port " + p.Name + ": " + PortStateText(p, now));
  head.push_back("");
  // The value column gives way on a narrow screen: the other columns take 67.
  const size_t valueWidth =
      look.Columns > 0 ? static_cast<size_t>(std::max(8, std::min(30, look.Columns - 67))) : 30;
  // The other cells and the gaps take 62 characters, which leaves 5 for MS. A screen of 80 columns
  // gives the value 13, one of 97 or more the full 30, and it never falls below 8. The rows below
  // must use the same widths to stay aligned.
  head.push_back(Cell("TAG", 18) + " " + Cell("VALUE", valueWidth) + " " + Cell("DRIVER ERROR", 22) + " " +
                 Cell("STATUS", 10) + " " + Cell("AGE", 7) + " " + "MS");
  std::vector<std::string> rows;
  // A set, so that a code shared by many tags is explained once, in ascending order.
  std::set<int32_t> seen;
  // Each cause once, with the tags it hit, in the order of the tags.
  std::vector<std::pair<std::vector<Cause>, std::vector<std::string>>> why;
  for (const TagRow &t : tags) {
    // "-" means an answer came but no value so far; "(waiting)" means no answer yet.
    std::string value = t.HasValue ? t.Value : (t.HasAnswer ? "-" : "(waiting)");
    if (!t.Read && t.HasValue) value = "<- " + value;
    if (!t.WriteResult.empty() && t.Read) value += "  (" + t.WriteResult + ")";
    const std::string error =
        t.HasAnswer ? std::to_string(t.Error) + " " + DriverErrorName(t.Error) : std::string("");
    if (t.HasAnswer && t.Error != 0) seen.insert(t.Error);
    // Padding comes before colouring: Cell counts bytes, and the colour sequences would use up the
    // width and could be cut.
    std::string valueCell = Cell(value, valueWidth);
    if (look.Colour && t.ChangedTime >= 0 && now - t.ChangedTime < 1.0)
      valueCell = "\x1b[1;33m" + valueCell + "\x1b[0m";
    std::string errorCell = Cell(error, 22);
    if (look.Colour && t.HasAnswer && t.Error != 0) errorCell = "\x1b[1;31m" + errorCell + "\x1b[0m";
    rows.push_back(Cell(t.Name, 18) + " " + valueCell + " " + errorCell + " " +
                   Cell(t.HasAnswer ? HostStatusName(t.Status) : "", 10) + " " +
                   Cell(t.HasValue ? Age(now - t.ValueTime) : "", 7) + " " +
                   (t.HasAnswer ? std::to_string(t.RequestMs) : ""));
    // The row is already stored at this point; only the grouping of causes is skipped. It also
    // keeps empty cause lists out of the groups, which the substr(1) further down relies on.
    if (!t.HasAnswer || t.Error == 0 || t.Causes.empty()) continue;
    const std::vector<Cause> shared = SharedCauses(t.Causes);
    auto same = [&](const std::pair<std::vector<Cause>, std::vector<std::string>> &w) {
      if (w.first.size() != shared.size()) return false;
      // The same meanings make the same cause: the driver's lines of two
      // attempts differ in their socket handles.
      for (size_t i = 0; i < shared.size(); ++i) {
        if (w.first[i].Meaning != shared[i].Meaning) return false;
      }
      return true;
    };
    auto it = std::find_if(why.begin(), why.end(), same);
    if (it == why.end()) {
      // The first tag with this cause supplies the trace lines shown for the whole group; later
      // ones add only their names.
      why.push_back({shared, {t.Name}});
    } else {
      it->second.push_back(t.Name);
    }
  }
  std::vector<std::string> below;
  if (!seen.empty()) {
    below.push_back("");
    for (int32_t code : seen) below.push_back("  " + DescribeDriverError(code));
  }
  for (const auto &w : why) {
    std::string names;
    for (size_t i = 0; i < w.second.size(); ++i) names += (i == 0 ? "" : ", ") + w.second[i];
    below.push_back("");
    below.push_back("Why " + names + " failed" +
                    (w.second.size() > 1 ? " (" + std::to_string(w.second.size()) + " tags)" : "") + ":");
    // Drops the line break PlainCauses starts with, which would otherwise give an empty line under
    // the title.
    for (const std::string &l : Lines(PlainCauses(w.first, "  ").substr(1))) below.push_back(l);
  }
  for (const PortRow &p : ports) {
    below.push_back("");
    below.push_back("Port " + p.Name + " statistics");
    std::string line;
    for (size_t i = 0; i < p.Statistics.size(); ++i) {
      line += "  " + Cell(p.Statistics[i].first, 22) + Cell(std::to_string(p.Statistics[i].second), 12);
      // Ends a line after three statistics or at the last one, so seven make lines of 3, 3 and 1.
      if (i % 3 == 2 || i + 1 == p.Statistics.size()) {
        below.push_back(line);
        line.clear();
      }
    }
  }
  if (!ports.empty()) {
    below.push_back(
        "  Values per sec (R/W): values read and written per second; Requests per sec: exchanges with the");
    below.push_back(
        "  device per second; both over the driver's last 10-second window, 0 until the first one ends");
  }
  if (look.Legend) {
    below.push_back("");
    below.push_back(
        "VALUE: last value read (\"<-\" a value written to a write-only tag)   DRIVER ERROR: the driver's "
        "code of the last answer");
    below.push_back(
        "STATUS: the host status (Ok, Failed, Cancelled)   AGE: since the value came   MS: the request's "
        "time in "
        "the driver");
  }
  // Fit the screen: the heading, the ports and the tag rows first (as many
  // tag rows as fit, the rest counted), then what fits of the rest.
  std::vector<std::string> out = head;
  if (look.Rows > 0) {
    // One screen row stays free because the text ends with a line break, and on a full screen that
    // would scroll the top line away.
    const size_t budget = static_cast<size_t>(look.Rows > 1 ? look.Rows - 1 : 1);
    // Checked before subtracting because the sizes are unsigned: a head taller than the budget
    // must give 0, not a huge number.
    const size_t room = budget > out.size() ? budget - out.size() : 0;
    if (rows.size() > room) {
      // One line of the room goes to the count. With 24 screen rows and 5 head lines, 18 are left:
      // of 30 tags 17 are shown and the line says 13 more. Nothing from below the rows is added
      // then.
      const size_t shown = room > 0 ? room - 1 : 0;
      out.insert(out.end(), rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(shown));
      out.push_back("... " + std::to_string(rows.size() - shown) +
                    " more tag(s): a taller window shows them");
    } else {
      out.insert(out.end(), rows.begin(), rows.end());
      const size_t left = budget - out.size();
      if (below.size() > left) {
        // Keeps one line for the notice: with 6 left, 5 lines stay and the notice is the sixth.
        below.resize(left > 0 ? left - 1 : 0);
        below.push_back("... (a taller window shows the rest)");
      }
      out.insert(out.end(), below.begin(), below.end());
    }
  } else {
    out.insert(out.end(), rows.begin(), rows.end());
    out.insert(out.end(), below.begin(), below.end());
  }
  std::string text;
  // The width is applied last, to the finished lines, so the heading, the statistics and the
  // legend are cut by the same rule.
  for (const std::string &l : out) text += CutTo(l, look.Columns) + "\n";
  return text;
}

}  // namespace hostcli
