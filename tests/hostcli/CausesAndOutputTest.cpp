// The host program's command line, its JSON and plain lines, the result-code
// tables and the reading of the driver's trace lines into failure causes and
// port events, on lines as the driver writes them.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "Display.h"
#include "Options.h"
#include "ResultCodes.h"
#include "TraceCauses.h"
#include "TraceRecord.h"

namespace {

using hostcli::Cause;
using hostcli::CauseTracker;
using hostcli::PortEvent;

// One command line and a part of the message it must produce. The part is searched for inside the
// full message, so a case can name just the words that matter, such as "not the table".
struct OptionCase {
  std::vector<std::string> Args;
  std::string Error;  // "" : accepted
};

// Some pairs differ in one detail. A write to a tag name is refused beside --read, while a write
// to an address is accepted; --port is refused alone but accepted with --info or with addresses.
TEST(Options, AcceptedAndRefusedCommandLines) {
  const OptionCase cases[] = {
      {{"--ini=plant.ini", "--tags", "t.txt"}, ""},
      {{"--version"}, ""},
      {{"--once", "--json"}, ""},
      {{"--count=3"}, ""},
      {{"--table", "--json"}, "--table and --json cannot be used together"},
      {{"--plain", "--plain"}, "cannot be used together"},
      {{"--once", "--count", "2"}, "--once and --count cannot be used together"},
      {{"--count", "0"}, "--count needs a number of reads from 1"},
      {{"--count", "x"}, "--count needs a number"},
      {{"--ini="}, "--ini needs a value"},
      {{"--ini"}, "--ini needs a value"},
      {{"--simulate=yes"}, "--simulate takes no value"},
      {{"--colour"}, "unknown option '--colour'"},
      {{"--csv", "--every", "--utc", "--count", "3"}, ""},
      {{"--json", "--local"}, ""},
      {{"--csv", "--json"}, "--csv and --json cannot be used together"},
      {{"--utc", "--local"}, "--utc and --local cannot be used together"},
      {{"--table", "--every"}, "not the table"},
      {{"--every=1"}, "--every takes no value"},
      {{"--check", "--info"}, "--check loads no driver"},
      {{"--read", "0x4020:0:int16", "--write", "Lamp=1"}, "take the place of the tag list's tags"},
      {{"--port", "PLC1"}, "--port names the port of"},
      {{"--info", "--port", "PLC1"}, ""},
      {{"--read", "0x4020:0:int16", "--write", "0x4020:2:int16=5", "--port=PLC1"}, ""},
  };
  for (const OptionCase &c : cases) {
    // Fresh options for each case, so that a choice made by one command line cannot clash with the
    // next.
    hostcli::Options o;
    std::string error;
    const bool ok = hostcli::ParseOptions(c.Args, &o, &error);
    EXPECT_EQ(ok, c.Error.empty()) << c.Args[0] << ": " << error;
    if (!c.Error.empty()) {
      EXPECT_NE(error.find(c.Error), std::string::npos) << error;
    }
  }
  hostcli::Options o;
  std::string error;
  // Only the first equals sign separates the option from its value, so --write=A=1 yields the
  // write A=1.
  ASSERT_TRUE(hostcli::ParseOptions({"--ini=plant.ini", "--count=3", "--write=A=1"}, &o, &error)) << error;
  EXPECT_EQ(o.IniPath, "plant.ini");
  EXPECT_EQ(o.Rounds, 3);
  ASSERT_EQ(o.Writes.size(), 1u);
  EXPECT_EQ(o.Writes[0], "A=1");
  EXPECT_NE(hostcli::VersionText().find("orvante-host "), std::string::npos);
}

TEST(Json, ValuesAreNumbersArraysOrStringsAndKeysAreSnakeCase) {
  hostcli::Event e;
  e.Time = 1.5;
  e.Kind = "read";
  e.Name = "Bits";
  e.Port = "PLC1";
  e.HasValue = true;
  // With a count above 1 the value is split at its spaces into an array, and a ? becomes null: "1
  // 0 1 ?" gives [1,0,1,null]. With count 1 it stands alone, without brackets.
  e.Count = 4;
  e.Value = "1 0 1 ?";
  e.Raw = "05";
  EXPECT_EQ(
      hostcli::JsonLine(e),
      "{\"t\":1.500,\"event\":\"read\",\"tag\":\"Bits\",\"simulated\":false,\"port\":\"PLC1\",\"value\":[1,0,"
      "1,"
      "null],\"raw\":\"05\",\"error\":0,\"error_name\":\"Ok\",\"status\":0,\"status_name\":\"Ok\",\"ms\":0}");
  e.Count = 1;
  // This is -2^63, a power of two that a double holds exactly, so it remains a number and is not
  // quoted.
  e.Value = "-9223372036854775808";
  EXPECT_NE(hostcli::JsonLine(e).find("\"value\":-9223372036854775808,"), std::string::npos);
  // For a text the JSON value comes from TextValue. Taking Value, which is already escaped for
  // display, would escape its backslashes a second time.
  e.Text = true;
  e.Value = "say \\\"hi\\\"";  // as EscapeText shows it
  e.TextValue = "say \"hi\"";  // as the bytes are: JSON escapes them once
  e.Simulated = true;
  const std::string text = hostcli::JsonLine(e);
  EXPECT_NE(text.find("\"value\":\"say \\\"hi\\\"\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"simulated\":true"), std::string::npos);

  hostcli::Event stats;
  stats.Kind = "stats";
  stats.Name = "PLC1";
  // The names cover the rules for keys: a capital inside a word starts a new part (TimeoutCount,
  // timeout_count), a run of capitals stays together (dcb), and spaces, brackets and slashes
  // shrink to single underscores with none left at the end.
  stats.Statistics = {{"TimeoutCount", 0},
                      {"DCB requests", 5},
                      {"Phys read time (ms)", 2},
                      {"Values per sec (R/W)", 1},
                      {"Ok conn attempts", 1}};
  EXPECT_NE(hostcli::JsonLine(stats).find(
                "\"statistics\":{\"timeout_count\":0,\"dcb_requests\":5,"
                "\"phys_read_time_ms\":2,\"values_per_sec_r_w\":1,\"ok_conn_attempts\":1}"),
            std::string::npos)
      << hostcli::JsonLine(stats);
}

// Every value makes a valid JSON value: integers in decimal whatever their
// notation, 64-bit integers as numbers while a double holds them exactly,
// floats as numbers, what is no number as a string.
TEST(Json, EveryValueIsAValidJsonValue) {
  // The limit is exactness, not size: 2^53 = 9007199254740992 is a number, while one more cannot
  // be held by a double and becomes a string. Likewise -2^63 is a number, but -2^63 + 1 is quoted.
  const struct {
    const char *Value;
    int Count;
    const char *Json;
  } cases[] = {
      {"0x10", 1, "16"},
      {"+7", 1, "7"},
      {"-9223372036854775808", 1, "-9223372036854775808"},
      {"9007199254740992", 1, "9007199254740992"},
      {"9007199254740993", 1, "\"9007199254740993\""},
      {"18446744073709551615", 1, "\"18446744073709551615\""},
      {"-9223372036854775807", 1, "\"-9223372036854775807\""},
      {"1.10000002", 1, "1.10000002"},
      {"-1 inf nan", 3, "[-1,\"inf\",\"nan\"]"},
      {"1 ?", 2, "[1,null]"},
      {"1e3", 1, "1e+03"},
  };
  for (const auto &c : cases) {
    hostcli::Event e;
    e.Kind = "read";
    e.HasValue = true;
    e.Value = c.Value;
    e.Count = c.Count;
    // The comma after the expected value fixes its end, so that 16 cannot match the start of a
    // longer number such as 160.
    EXPECT_NE(hostcli::JsonLine(e).find(std::string("\"value\":") + c.Json + ","), std::string::npos)
        << c.Value << ": " << hostcli::JsonLine(e);
  }
  // Bytes of a text beyond ASCII are escaped, so the line is valid UTF-8.
  EXPECT_EQ(hostcli::JsonString(std::string("caf\xE9\x01")), "\"caf\\u00e9\\u0001\"");
}

TEST(Csv, RowsQuoteWhatNeedsItAndMatchTheHeader) {
  hostcli::Event e;
  e.Kind = "read";
  e.Name = "Note";
  e.Port = "PLC1";
  e.HasValue = e.Text = true;
  // As in JSON, the row has to use TextValue: its quotes are doubled and the field is enclosed,
  // whereas Value would bring the display backslashes into the file.
  e.Value = "a \\\"b\\\", c";
  e.TextValue = "a \"b\", c";
  e.Raw = "61";
  e.Stamp = "2027-01-01T10:00:00.000Z";
  EXPECT_EQ(hostcli::CsvLine(e),
            "2027-01-01T10:00:00.000Z,read,Note,PLC1,\"a \"\"b\"\", c\",61,0,Ok,0,Ok,0,,false");
  // Counts the commas outside quotes, plus one. A doubled quote flips the flag twice and changes
  // nothing, so the comma inside the note is not taken for a separator and the row has the 13
  // fields of the header.
  auto fields = [](const std::string &line) {
    size_t n = 1;
    bool quoted = false;
    for (char c : line) {
      if (c == '"') quoted = !quoted;
      if (c == ',' && !quoted) ++n;
    }
    return n;
  };
  EXPECT_EQ(fields(hostcli::CsvLine(e)), fields(hostcli::CsvHeader()));
  e.Error = 32;
  e.Causes = {{"", "the device answered ADS result 1795"}};
  EXPECT_NE(hostcli::CsvLine(e).find(",32,RequestFailed,"), std::string::npos);
  EXPECT_NE(hostcli::CsvLine(e).find("the device answered ADS result 1795"), std::string::npos);
}

TEST(Json, FailuresCarryTheirCausesAndPortEventsTheirState) {
  hostcli::Event e;
  e.Kind = "read";
  e.Name = "Counter";
  e.Error = 32;
  e.Status = 8200;
  // The first cause has a trace line and a meaning, the second only a meaning; in JSON the second
  // keeps its trace key with an empty string.
  e.Causes = {{"AdsSyncReqTcp: Timed out waiting for 10 bytes", "no answer"}, {"", "note \"quoted\""}};
  const std::string line = hostcli::JsonLine(e);
  EXPECT_NE(line.find("\"error\":32,\"error_name\":\"RequestFailed\",\"meaning\":"), std::string::npos)
      << line;
  // The closing bracket and brace are part of the search, so the causes must be the last key of
  // the line.
  EXPECT_NE(
      line.find("\"causes\":[{\"trace\":\"AdsSyncReqTcp: Timed out waiting for 10 bytes\",\"meaning\":\"no "
                "answer\"},{\"trace\":\"\",\"meaning\":\"note \\\"quoted\\\"\"}]}"),
      std::string::npos)
      << line;
  const std::string plain = hostcli::PlainLine(e);
  EXPECT_NE(plain.find("\n    driver: AdsSyncReqTcp: Timed out waiting for 10 bytes\n      =     no answer"),
            std::string::npos)
      << plain;

  hostcli::Event port;
  port.Kind = "port";
  port.Name = "PLC1";
  port.State = "connect_failed";
  port.Detail = "10061 WSAECONNREFUSED";
  // An event carries the pause as a number of seconds, printed as it is in both forms; the table's
  // NextAttemptAt is a point in time instead.
  port.NextAttemptS = 30;
  port.Simulated = true;
  EXPECT_EQ(
      hostcli::JsonLine(port),
      "{\"t\":0.000,\"event\":\"port\",\"port\":\"PLC1\",\"simulated\":true,\"state\":\"connect_failed\","
      "\"detail\":\"10061 WSAECONNREFUSED\",\"next_attempt_s\":30,\"error\":0,\"error_name\":\"Ok\"}");
  EXPECT_EQ(hostcli::PlainLine(port),
            "0.000 port PLC1 state=connect_failed detail=\"10061 WSAECONNREFUSED\" next_attempt_in=30s "
            "[simulated]");
}

TEST(Table, ShowsPortStateCausesLegendAndColourOnlyWhenAsked) {
  hostcli::TagRow ok;
  ok.Name = "Counter";
  ok.Read = ok.HasAnswer = ok.HasValue = true;
  ok.Value = "7";
  // The table below is drawn for time 10.0, half a second after this change, so the value is
  // highlighted; the last check draws it for 11.0, after 1.5 seconds, and the highlight is gone.
  ok.ChangedTime = 9.5;
  hostcli::TagRow failed;
  failed.Name = "Far";
  failed.Read = failed.HasAnswer = true;
  failed.Error = 32;
  failed.Status = 8200;
  failed.Causes = {{"ADSRcvThread: recv ADS Data (8 bytes): ", "the device answered ADS result 1795"}};
  // A tag that is both read and written shows the outcome of its write in brackets behind the
  // value.
  hostcli::TagRow written;
  written.Name = "SetPoint";
  written.Read = written.Write = written.HasAnswer = written.HasValue = true;
  written.Value = "12";
  written.WriteResult = "wrote 12: ok";
  hostcli::PortRow port;
  port.Name = "PLC1";
  port.State = "connect_failed";
  port.Detail = "10061 WSAECONNREFUSED";
  // A point in time on the same clock as the last argument of RenderTable: 30 - 10.0 leaves the 20
  // s shown.
  port.NextAttemptAt = 30;
  const std::string plain = hostcli::RenderTable("heading", {ok, failed, written}, {port}, 10.0);
  EXPECT_NE(
      plain.find("Port PLC1: NOT CONNECTED: connect failed (10061 WSAECONNREFUSED); next attempt in 20 s"),
      std::string::npos)
      << plain;
  EXPECT_NE(
      plain.find("Why Far failed:\n  driver: ADSRcvThread: recv ADS Data (8 bytes): \n    =     the device "
                 "answered ADS result 1795"),
      std::string::npos)
      << plain;
  EXPECT_NE(plain.find("12  (wrote 12: ok)"), std::string::npos) << plain;
  EXPECT_NE(plain.find("VALUE: last value read"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("\x1b["), std::string::npos);  // no colour unless asked
  hostcli::TableLook look;
  look.Colour = true;
  const std::string coloured = hostcli::RenderTable("heading", {ok, failed}, {port}, 10.0, look);
  EXPECT_NE(coloured.find("\x1b[1;33m7"), std::string::npos);  // changed in the last second
  EXPECT_NE(coloured.find("\x1b[1;31m32 RequestFailed"), std::string::npos);
  EXPECT_EQ(hostcli::RenderTable("heading", {ok}, {port}, 11.0, look).find("\x1b[1;33m"), std::string::npos);
}

// During an outage every tag fails for the same reason: the table shows the
// cause once with the tags it hit, fits the terminal, and keeps the tag rows.
TEST(Table, FitsTheScreenAndShowsEachCauseOnce) {
  // Builds n tags that failed for one shared reason. Each reply line has its own DCB number,
  // 0x00000100 for Tag0 and 0x00000200 for Tag1, so the causes are not equal as text, and a table
  // that merged only identical lists would repeat the explanation for every tag.
  auto failing = [](int n) {
    std::vector<hostcli::TagRow> tags;
    for (int i = 0; i < n; ++i) {
      hostcli::TagRow t;
      t.Name = "Tag" + std::to_string(i);
      t.Read = t.HasAnswer = true;
      t.Error = 23;
      t.Status = 8200;
      char dcb[16];
      std::snprintf(dcb, sizeof dcb, "0x%08x", 0x100 * (i + 1));
      t.Causes = {{std::string("RequestTimer DoReply ->DCB: ") + dcb +
                       ", Cmd: 4, DriverError: 23 (Reason: "
                       "ConnectionFailed), UnitType: 0x00000008",
                   "the driver's reason: ConnectionFailed"},
                  {"ADSThread: Failed to connect, WSAError: 10061 (sdConnect: 0x00000007)",
                   "the connect to 127.0.0.1:48898 failed: 10061 WSAECONNREFUSED: connection refused"},
                  {"", "the driver tries again 30 s after the attempt ended"}};
      tags.push_back(t);
    }
    return tags;
  };
  hostcli::PortRow port;
  port.Name = "PLC1";
  port.State = "connect_failed";
  port.Statistics = {{"Values per sec (R/W)", 0}, {"Requests per sec", 0}};
  // 13 tags must still show all their rows in 24 lines, while 30 cannot fit there and must end in
  // the note about a taller window. The two taller cases leave room for the explanation in full.
  const struct {
    int Tags, Columns, Rows;
    bool AllRows;
  } cases[] = {{13, 80, 24, true}, {13, 120, 60, true}, {30, 80, 24, false}, {3, 100, 40, true}};
  for (const auto &c : cases) {
    hostcli::TableLook look;
    look.Columns = c.Columns;
    look.Rows = c.Rows;
    look.Colour = true;
    const std::string text =
        hostcli::RenderTable("orvante-host  heading", failing(c.Tags), {port}, 10.0, look);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // The text has to be shorter than the window by at least one line; filling it exactly already
    // fails.
    EXPECT_LT(lines.size(), static_cast<size_t>(c.Rows)) << text;
    for (const std::string &l : lines) {
      std::string shown;
      // Colour sequences take no room on the screen, so everything from the escape character to
      // the closing m is left out of the width. Without this, the 7 characters of \x1b[1;33m would
      // count as columns.
      for (size_t i = 0; i < l.size(); ++i) {
        if (l[i] == '\x1b') {
          while (i < l.size() && l[i] != 'm') ++i;
        } else {
          shown += l[i];
        }
      }
      EXPECT_LE(shown.size(), static_cast<size_t>(c.Columns)) << l;
    }
    int rows = 0;
    // rfind with position 0 matches only at the start of a line, so the line beginning with "Why
    // Tag0" is not counted as a tag row.
    for (const std::string &l : lines) rows += l.rfind("Tag", 0) == 0 ? 1 : 0;
    if (c.AllRows) {
      EXPECT_EQ(rows, c.Tags) << text;
    } else {
      EXPECT_NE(text.find("more tag(s): a taller window shows them"), std::string::npos) << text;
    }
    // The cause appears once, with the tags it hit.
    size_t causes = 0;
    // Each search starts one character after the last hit, so every occurrence is counted once and
    // the loop moves on.
    for (size_t at = text.find("WSAECONNREFUSED"); at != std::string::npos;
         at = text.find("WSAECONNREFUSED", at + 1))
      ++causes;
    EXPECT_LE(causes, 2u) << text;  // its trace line and its meaning
    // Only the windows of 60 and 40 rows get here; the 24-row window has to show all 13 tags but
    // is not held to the full list of names or the note on the statistics.
    if (c.AllRows && c.Rows >= 40) {
      EXPECT_NE(text.find("Why Tag0, Tag1, Tag2"), std::string::npos) << text;
      EXPECT_NE(text.find("(" + std::to_string(c.Tags) + " tags):"), std::string::npos) << text;
      EXPECT_NE(text.find("over the driver's last 10-second window, 0 until the first one ends"),
                std::string::npos)
          << text;
    }
  }
}

TEST(ResultCodes, NameTheCodesInPlainWords) {
  // A search with rfind at position 0 demands that the text starts with the code; the checks with
  // find accept the words anywhere. The number appears in both notations, 7 * 256 + 3 = 1795 being
  // 0x703.
  EXPECT_EQ(hostcli::DescribeAdsResult(1795).rfind("1795 (0x703) invalid index offset: ", 0), 0u);
  EXPECT_NE(hostcli::DescribeAdsResult(7).find("target machine not found"), std::string::npos);
  EXPECT_NE(hostcli::DescribeAdsResult(1817).find("time-out"), std::string::npos);
  // An unknown code still gets a description that says so, instead of an empty text.
  EXPECT_NE(hostcli::DescribeAdsResult(99999).find("not in this program's table"), std::string::npos);
  EXPECT_EQ(hostcli::DescribeSocketError(10061).rfind("10061 WSAECONNREFUSED: connection refused", 0), 0u);
  EXPECT_NE(hostcli::DescribeSocketError(10060).find("WSAETIMEDOUT"), std::string::npos);
  for (int code : {1792, 1793, 1794, 1796, 1797, 1798, 1799, 6, 7})
    EXPECT_TRUE(hostcli::IsKnownAdsResult(code));
  for (int code : {10053, 10054, 10060, 10061, 10065, 11001}) EXPECT_TRUE(hostcli::IsKnownSocketError(code));
}

// Lines as the driver writes them for a port (formats of its trace calls).
const char *kConnected =
    "ADSThread: Connected to device using local endpoint 127.0.0.1:40000, socket 0x00000007 -> creating "
    "AdsRcvThread";
// The usual failed attempt in the tests below. It names no address, so a cause can name one only
// if a "Resolved address" line was fed before it.
const char *kRefused = "ADSThread: Failed to connect, WSAError: 10061 (sdConnect: 0x00000007)";

// Builds the line that ends a request. The tracker files the causes gathered so far under the DCB
// number in it, and Take asks for them by the same number. The RequestTimer lines have no space
// after the arrow and are therefore written out in the tests.
std::string Reply(const char *op, unsigned dcb, int error, const char *reason) {
  char b[512];
  std::snprintf(b, sizeof b,
                "%s DoReply -> DCB: 0x%08x, Cmd: 4, DriverError: %d (Reason: %s), UnitType: 0x00000008, "
                "UnitAddress: 0x00000000",
                op, dcb, error, reason);
  return b;
}

// For lines whose port event does not matter. The result still tells whether the line produced
// one, so a test can also demand that it did not.
bool Feed(CauseTracker &t, const std::string &line, const std::vector<uint8_t> &data = {}) {
  PortEvent ignored;
  return t.Feed(line, data, &ignored);
}

// Joins each trace line and its meaning into one line of text, so a single search can prove that
// the two belong together and not merely that both occur.
std::string All(const std::vector<Cause> &causes) {
  std::string out;
  for (const Cause &c : causes) out += "[" + c.Trace + "] " + c.Meaning + "\n";
  return out;
}

TEST(TraceCauses, TimeOutOfARead) {
  // The arguments are WatchTime and TimeOut in milliseconds: 30000 returns as a next attempt in 30
  // s, and 2000 as the time-out named in the cause.
  CauseTracker t(30000, 2000);
  PortEvent e;
  ASSERT_TRUE(t.Feed(kConnected, {}, &e));
  EXPECT_EQ(e.State, "connected");
  EXPECT_EQ(e.Detail, "connected from 127.0.0.1:40000");
  Feed(t, "DCB single read req, Grp:16416, Offs:0 (bits), Type:8, Size:16 (bits)");
  // The time-out alone already ends the connection for the tracker, before the driver's own thread
  // reports it.
  ASSERT_TRUE(t.Feed("AdsSyncReqTcp: Timed out waiting for 10 bytes", {}, &e));
  EXPECT_EQ(e.State, "disconnected");
  EXPECT_EQ(e.NextAttemptS, 30);
  // The failed receive is a result of that same time-out. The port already counts as disconnected,
  // so no second event is raised.
  EXPECT_FALSE(Feed(t, "ADSThread: recv failed (socket was closed - router table bad or timeout?)"));
  // The reply line ties the lines fed so far to this DCB number; before it there is nothing to
  // take for 0x1234.
  Feed(t, Reply("DoSomeWork", 0x1234, 32, "ReadRequestFailed"));
  const std::string causes = All(t.Take(0x1234, nullptr));
  EXPECT_NE(causes.find("[AdsSyncReqTcp: Timed out waiting for 10 bytes] no answer within TimeOut (2000 ms)"),
            std::string::npos)
      << causes;
  EXPECT_NE(causes.find("the driver's reason: ReadRequestFailed"), std::string::npos) << causes;
  EXPECT_TRUE(t.Take(0x1234, nullptr).empty());  // taken once
}

TEST(TraceCauses, AdsErrorOfASingleReadAndOfASumReadItem) {
  CauseTracker t(30000, 10000);
  Feed(t, kConnected);
  Feed(t, "DCB single read req, Grp:16416, Offs:524288 (bits), Type:8, Size:16 (bits)");
  // The first four bytes are the ADS result with the lowest byte first: 03 07 00 00 is 0x0703 =
  // 1795.
  Feed(t, "ADSRcvThread: recv ADS Data (8 bytes): ", {0x03, 0x07, 0, 0, 0, 0, 0, 0});
  Feed(t, Reply("DoSomeWork", 0x10, 32, "ReadRequestFailed"));
  EXPECT_NE(
      All(t.Take(0x10, nullptr)).find("the device answered ADS result 1795 (0x703) invalid index offset"),
      std::string::npos);

  // Two items; the second fails with 1794 while the exchange succeeds.
  Feed(t, "DCB multiple read req 0, Grp:16416, Offs:0, Type:8, Size:2");
  Feed(t, "DCB multiple read req 1, Grp:16416, Offs:70000, Type:8, Size:2");
  // The 20 bytes are the overall result 0, the length 12, one result for each item (0 and 0x0703 =
  // 1795) and two bytes of data for each item. The overall result shows no failure, so the cause
  // has to come from the second item's own result.
  Feed(t, "ADSRcvThread: recv ADS Data (20 bytes): ", {0, 0, 0,    0,    12, 0, 0, 0, 0, 0,
                                                       0, 0, 0x03, 0x07, 0,  0, 1, 2, 0, 0});
  Feed(t, Reply("DoSomeWork", 0x20, 32, "ReadRequestFailed"));
  // The key has to match the item's request line, which prints the group in decimal: 0x4020 is
  // 16416. It selects the second item, whose line then stands as the trace of the cause.
  const hostcli::ItemKey key{0x4020, 70000, 2};
  const std::string causes = All(t.Take(0x20, &key));
  EXPECT_NE(
      causes.find("[DCB multiple read req 1, Grp:16416, Offs:70000, Type:8, Size:2] the device answered this "
                  "item with ADS result 1795"),
      std::string::npos)
      << causes;
}

TEST(TraceCauses, RefusedConnectionAndItsQueuedRequests) {
  CauseTracker t(30000, 10000);
  PortEvent e;
  // The refused connect is reported as a port event at once, while its cause waits for the
  // requests answered later with ConnectionFailed.
  ASSERT_TRUE(t.Feed(kRefused, {}, &e));
  EXPECT_EQ(e.State, "connect_failed");
  EXPECT_NE(e.Detail.find("10061 WSAECONNREFUSED"), std::string::npos);
  EXPECT_EQ(e.NextAttemptS, 30);
  Feed(
      t,
      "RequestTimer DoReply ->DCB: 0x00000030, Cmd: 4, DriverError: 23 (Reason: ConnectionFailed), UnitType: "
      "0x00000008, UnitAddress: 0x00000000");
  const std::string causes = All(t.Take(0x30, nullptr));
  EXPECT_NE(causes.find(std::string("[") + kRefused + "] the connect failed: 10061 WSAECONNREFUSED"),
            std::string::npos)
      << causes;
  EXPECT_NE(causes.find("tries again 30 s after the attempt ended (WatchTime;"), std::string::npos) << causes;
  // A later connect clears the cause.
  ASSERT_TRUE(t.Feed(kConnected, {}, &e));
  EXPECT_TRUE(t.Connected());
  // After a connection, the end of the thread with ShutdownThreads 0 counts as a lost connection;
  // the same line with 1, fed next, raises no event.
  ASSERT_TRUE(t.Feed("ADSThread: Exiting thread (ShutdownThreads: 0, sdPLC: 0xffffffff)", {}, &e));
  EXPECT_EQ(e.State, "disconnected");
  EXPECT_FALSE(Feed(t, "ADSThread: Exiting thread (ShutdownThreads: 1, sdPLC: 0xffffffff)"));
}

// With ReconnectDelay the pause starts there, doubles after every failed
// attempt up to WatchTime, and starts again after a connection was made.
TEST(TraceCauses, NextAttemptFollowsReconnectDelay) {
  CauseTracker t(30000, 10000, 5000);
  PortEvent e;
  // The third tracker argument, 5000, is the first pause. Doubling gives 5, 10 and 20 s; the next
  // step would be 40 s, but WatchTime holds it at 30.
  const double expected[] = {5, 10, 20, 30, 30};
  for (double seconds : expected) {
    ASSERT_TRUE(t.Feed(kRefused, {}, &e));
    EXPECT_EQ(e.NextAttemptS, seconds);
  }
  ASSERT_TRUE(t.Feed(kConnected, {}, &e));
  ASSERT_TRUE(t.Feed("ADSThread: recv failed (socket was closed - router table bad or timeout?)", {}, &e));
  EXPECT_EQ(e.State, "disconnected");
  // The lost connection uses up the first pause of 5 s, so the refused attempt after it already
  // waits 10 s and not 5 again.
  EXPECT_EQ(e.NextAttemptS, 5);
  ASSERT_TRUE(t.Feed(kRefused, {}, &e));
  EXPECT_EQ(e.NextAttemptS, 10);
}

// With two router addresses an attempt fails only when both failed; each one's reason is kept.
TEST(TraceCauses, AnAttemptOverSeveralRouterAddresses) {
  // The last argument is the number of router addresses. A ReconnectDelay of 0 leaves the pause at
  // WatchTime, hence the 30 s below.
  CauseTracker t(30000, 10000, 0, 2);
  PortEvent e;
  // One refused address does not end the attempt, so neither single failure raises an event; the
  // line saying that none connected does. With a single address, as in the test above, the first
  // failure is enough.
  EXPECT_FALSE(t.Feed(kRefused, {}, &e));
  // This form of the line carries just the error's name, yet the cause must show its number too:
  // WSAETIMEDOUT appears as 10060.
  EXPECT_FALSE(t.Feed("ADSThread: Failed to connect 'WSAETIMEDOUT' (sdConnect: 0x00000009)", {}, &e));
  ASSERT_TRUE(t.Feed("ADSThread: None of the 2 router addresses '10.0.1.5,10.0.2.5' connected", {}, &e));
  EXPECT_EQ(e.State, "connect_failed");
  EXPECT_EQ(e.NextAttemptS, 30);
  Feed(
      t,
      "RequestTimer DoReply ->DCB: 0x00000031, Cmd: 4, DriverError: 23 (Reason: ConnectionFailed), UnitType: "
      "0x00000008, UnitAddress: 0x00000000");
  const std::string causes = All(t.Take(0x31, nullptr));
  EXPECT_NE(causes.find("10061 WSAECONNREFUSED"), std::string::npos) << causes;
  EXPECT_NE(causes.find("10060 WSAETIMEDOUT"), std::string::npos) << causes;
  EXPECT_NE(causes.find("none of the router addresses connected"), std::string::npos) << causes;
  // The second address connects on the next attempt.
  EXPECT_FALSE(t.Feed(kRefused, {}, &e));
  ASSERT_TRUE(t.Feed(kConnected, {}, &e));
  EXPECT_EQ(e.State, "connected");
}

// Reads queued while the port is down are answered 23 ConnectionFailed; the
// cause they carry is what ended the connection or made the connect fail.
TEST(TraceCauses, QueuedRequestsCarryWhatEndedTheConnection) {
  const std::string recvFailed = "ADSThread: recv failed (socket was closed - router table bad or timeout?)";
  // Each case feeds its lines after a connection and names the cause that must appear and the one
  // that must not. The second text matters because several lines could explain the failure, and
  // only the one that started it is right.
  const struct {
    std::vector<std::string> Lines;  // after a connection was made
    std::string Expected, Unexpected;
  } cases[] = {
      // The driver closed the connection itself after a time-out: the time-out is named.
      {{"AdsSyncReqTcp: Timed out waiting for 10 bytes", recvFailed,
        "ADSThread: Exiting thread (ShutdownThreads: 0, sdPLC: 0xffffffff)"},
       "no answer within TimeOut (2000 ms)",
       "the router or PLC closed the connection"},
      // The peer closed it.
      {{recvFailed}, "the router or PLC closed the connection", "TimeOut"},
      // A later connect to another port: the address tried is named.
      {{recvFailed,
        "ADSThread: Resolved address '127.0.0.1:1' to IP address '127.0.0.1:1', trying to connect", kRefused},
       "the connect to 127.0.0.1:1 failed: 10061 WSAECONNREFUSED: connection refused: the host answers but "
       "nothing listens on that TCP port",
       "48898"},
  };
  for (const auto &c : cases) {
    // A new tracker for each case, so that no cause or resolved address is carried over from the
    // case before.
    CauseTracker t(30000, 2000);
    Feed(t, kConnected);
    for (const std::string &line : c.Lines) Feed(t, line);
    Feed(t,
         "RequestTimer DoReply ->DCB: 0x00000040, Cmd: 4, DriverError: 23 (Reason: ConnectionFailed), "
         "UnitType: 0x00000008, UnitAddress: 0x00000000");
    const std::string causes = All(t.Take(0x40, nullptr));
    EXPECT_NE(causes.find(c.Expected), std::string::npos) << causes;
    EXPECT_EQ(causes.find(c.Unexpected), std::string::npos) << causes;
  }
  // The port's state names the address too.
  CauseTracker t(30000, 2000);
  PortEvent e;
  Feed(t, "ADSThread: Resolved address 'plc:1' to IP address '10.0.0.9:1', trying to connect");
  ASSERT_TRUE(t.Feed(kRefused, {}, &e));
  EXPECT_EQ(e.Detail.rfind("to 10.0.0.9:1: 10061 WSAECONNREFUSED", 0), 0u) << e.Detail;
}

// A sum write's answer carries one result per entry: a failed entry names its own.
TEST(TraceCauses, EachEntryOfASumWriteHasItsResult) {
  CauseTracker t(30000, 2000);
  Feed(t, kConnected);
  Feed(t, "DCB multiple write req 0, Grp:16416, Offs:8, Type:8, Size:4");
  Feed(t, "DCB multiple write req 1, Grp:16416, Offs:90000, Type:8, Size:2");
  // Overall result 0, length 8, then one result for each entry: 0 and 0x0703 = 1795. Unlike the
  // answer to a sum read, no data follows the results.
  Feed(t, "ADSRcvThread: recv ADS Data (16 bytes): ", {0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0x03, 0x07, 0, 0});
  Feed(t, Reply("DoSomeWork", 0x50, 32, "SingleWriteRequestFailed"));
  // Selects the entry with offset 90000. The first entry succeeded, so its line must not be given
  // as the cause.
  const hostcli::ItemKey key{0x4020, 90000, 2};
  const std::string causes = All(t.Take(0x50, &key));
  EXPECT_NE(
      causes.find("[DCB multiple write req 1, Grp:16416, Offs:90000, Type:8, Size:2] the device answered "
                  "this item with ADS result 1795"),
      std::string::npos)
      << causes;
  EXPECT_EQ(causes.find("no reason line"), std::string::npos) << causes;
  // A sum write that failed as a whole names the exchange's code.
  Feed(t, "DCB multiple write req 0, Grp:16416, Offs:8, Type:8, Size:4");
  // Here there are no results for single entries, so the code in the driver's own line is the one
  // to report. Taking with a null key asks for the request as a whole.
  Feed(t, "DCB multiple write req: AdsSyncSumWriteRequest failed, error code 1793");
  Feed(t, Reply("DoSomeWork", 0x51, 32, "SingleWriteRequestFailed"));
  EXPECT_NE(All(t.Take(0x51, nullptr)).find("ADS result 1793"), std::string::npos);
}

// The driver's "online" line of the pass after a failed device information
// read (and its newer form) is no success: the failure stays the cause.
TEST(TraceCauses, TheOnlineLineAfterAFailedDeviceReadIsNoSuccess) {
  // Both wordings are fed in turn after the same failure and must lead to the same cause, since
  // the tracker may meet either of them.
  for (const char *after : {"Read Device info ok -> Device Runtime1 is online",
                            "Device Runtime1: trying again after a failed device information read"}) {
    CauseTracker t(4000, 2000);
    Feed(t, kConnected);
    Feed(t,
         "GetAdsDeviceInfo: Result: Failed, adsVersion.version: 0, adsVersion.revision: 0, adsVersion.build: "
         "0");
    Feed(t, after);
    // The request ends with WatchtimeTimeout, which says only that it waited too long; the useful
    // cause is the device information read that failed earlier.
    Feed(t,
         "RequestTimer DoReply ->DCB: 0x00000060, Cmd: 3, DriverError: 21 (Reason: WatchtimeTimeout), "
         "UnitType: "
         "0x00000000, UnitAddress: 0x00000000");
    const std::string causes = All(t.Take(0x60, nullptr));
    EXPECT_NE(causes.find("the device information (Read Device Info) could not be read"), std::string::npos)
        << after << "\n"
        << causes;
  }
}

// The program's record keeps a port's lines by the port's own TraceLevel:
// the frequent levels by their level, everything else always.
TEST(TraceRecord, KeepsTheLinesOfThePortsOwnLevel) {
  // The mask is a set of bits. 57 is 32 + 16 + 8 + 1, so it lacks 2, 128 and 256 and drops the
  // lines for sent bytes, single reads and good replies. The time-out has level 129 = 128 + 1 and
  // is kept through bit 1; 56 shares neither bit and drops it.
  const struct {
    std::string Line;
    uint32_t Mask;
    bool Kept;
  } cases[] = {
      {"AdsTcpSend -> Sent 50 bytes", 57, false},
      {"AdsTcpSend -> Sent 50 bytes", 128, true},
      {"ADSRcvThread: recv ADS Data (8 bytes): ", 57, false},
      {"AdsSyncReqTcp: Timed out waiting for 10 bytes", 57, true},  // a failure: level 129
      {"AdsSyncReqTcp: Timed out waiting for 10 bytes", 56, false},
      {"DCB single read req, Grp:16416, Offs:0 (bits), Type:8, Size:16 (bits)", 57, false},
      {"DCB single read req, Grp:16416, Offs:0 (bits), Type:8, Size:16 (bits)", 2, true},
      {"DCB single write req: AdsSyncWriteRequest failed, error code 1793", 1, true},
      {"DCB multiple write req 0, Grp:16416, Offs:8, Type:8, Size:4", 1, false},
      {Reply("DoSomeWork", 0x10, 32, "ReadRequestFailed"), 1, true},
      {"DoSomeWork DoReply -> DCB: 0x00000010, Cmd: 4, DriverError: 0, UnitType: 0x00000008, UnitAddress: "
       "0x00000000",
       57, false},
      {"DoSomeWork DoReply -> DCB: 0x00000010, Cmd: 4, DriverError: 0, UnitType: 0x00000008, UnitAddress: "
       "0x00000000",
       256, true},
      {"AppendDCB -> DCB: 0x00000040, Cmd: 4, UnitType: 0x00000008", 57, false},
      {kConnected, 57, true},
      {"CloseChannel: PLC1", 57, true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(hostcli::RecordedAtLevel(c.Line, c.Mask), c.Kept) << c.Line << " @" << c.Mask;
  // Year, month, day, hour, minute, second and milliseconds; each part is padded with zeros, so 6
  // ms is written as .006.
  const hostcli::LineStamp stamp{2027, 1, 2, 3, 4, 5, 6};
  // The last argument limits the bytes shown: of three bytes, two appear in hex on a line of their
  // own. With a limit of 0, as in the next check, that line is left out altogether.
  EXPECT_EQ(hostcli::TraceFileLine(stamp, "PLC1", "text", {0xAB, 1, 2}, 2),
            "2027.01.02\t03:04:05.006\tPLC1\ttext\n\t\t\t\t\tab 01 \n");
  EXPECT_EQ(hostcli::TraceFileLine(stamp, "PLC1", "text", {0xAB}, 0),
            "2027.01.02\t03:04:05.006\tPLC1\ttext\n");
}

TEST(TraceCauses, DoReplyLinesOfEveryOperationParse) {
  // The lines differ where the parser could stumble: a space or none after the arrow, a DCB number
  // with its top bit set, and a reply without a reason, which must give an empty text and still
  // the right error.
  const struct {
    std::string Line;
    std::string Operation;
    unsigned Dcb;
    int Error;
    std::string Reason;
  } cases[] = {
      {Reply("DoSomeWork", 0xdeadbeef, 32, "TooBigDataBlock"), "DoSomeWork", 0xdeadbeef, 32,
       "TooBigDataBlock"},
      {"RequestTimer DoReply ->DCB: 0x00000001, Cmd: 3, DriverError: 21 (Reason: WatchtimeTimeout), "
       "UnitType: "
       "0x00000000, UnitAddress: 0x00000000",
       "RequestTimer", 1, 21, "WatchtimeTimeout"},
      {"AppendDCB DoReply -> DCB: 0x00000002, Cmd: 4, DriverError: 33, UnitType: 0x00000008, UnitAddress: "
       "0x00000000",
       "AppendDCB", 2, 33, ""},
  };
  for (const auto &c : cases) {
    std::string op, reason;
    uint32_t dcb = 0;
    int cmd = 0, error = 0;
    // Stops here on a line that does not parse, because the values compared below would then say
    // nothing.
    ASSERT_TRUE(hostcli::ParseDoReply(c.Line, &op, &dcb, &cmd, &error, &reason)) << c.Line;
    EXPECT_EQ(op, c.Operation);
    EXPECT_EQ(dcb, c.Dcb);
    EXPECT_EQ(error, c.Error);
    EXPECT_EQ(reason, c.Reason);
  }
  std::string op, reason;
  uint32_t dcb;
  int cmd, error;
  // A line that is no reply has to be refused. The numbers above need no start value, since only
  // the return value is looked at.
  EXPECT_FALSE(hostcli::ParseDoReply("DCB single read req, Grp:1", &op, &dcb, &cmd, &error, &reason));
}

}  // namespace
