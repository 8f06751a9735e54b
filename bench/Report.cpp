/*
 * Turns finished runs into a plain text report, a Markdown report and two CSV files, without
 * measuring anything itself. LoopRow, ScaleRow and IdleRow make one row of cells per run, in the
 * order of the matching head, and FixedTable or MarkdownTable lays out the same rows for either
 * report. The CSV functions bypass the rows and write the numbers unrounded by Number, in a column
 * order of their own. A run with an error becomes a short row with its message in the tables and
 * is left out of the CSV.
 */
#include "Report.h"

#include <cstdio>
#include <sstream>

namespace bench {

namespace {

// The format must take exactly one double. Results longer than 63 characters are cut.
std::string Format(const char *format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// About three significant figures; large values in whole units.
std::string Number(double v) {
  // 1234.6 becomes "1235", 45.67 "45.7", 1.234 "1.23" and 0.0456 "0.046". The case is chosen
  // before rounding, so 9.996 gives "10.00". Negative values fall through to three decimals.
  if (v >= 100) return Format("%.0f", v);
  if (v >= 10) return Format("%.1f", v);
  if (v >= 1) return Format("%.2f", v);
  return Format("%.3f", v);
}

// Names only the counts that are not 0: 3 failed and 1 lost give "3 failed 1 lost".
std::string Faults(uint64_t failed, uint64_t doubled, int lost) {
  if (failed == 0 && doubled == 0 && lost == 0) return "none";
  std::ostringstream out;
  if (failed) out << failed << " failed ";
  if (doubled) out << doubled << " doubled ";
  if (lost) out << lost << " lost";
  return out.str();
}

using Row = std::vector<std::string>;

// The cells carry no names, so position alone ties them to a heading: a column added, removed or
// moved here needs the same change in LoopRow.
const Row kLoopHead = {"tag B",        "K",
                       "Delay",        "MaxReads",
                       "DCB/s",        "ADS/s",
                       "items/ex",     "p50 ms",
                       "p99 ms",       "CPU ms/1k",
                       "wire B/val",   "allocs/DCB",
                       "peak RSS MiB", "base items/s",
                       "base B/val",   "base CPU ms/1k",
                       "null items/s", "ratio",
                       "ratio range",  "faults"};
// Same order as in ScaleRow. The "busy" columns come from busy[0], the run at default settings,
// and the "fast" ones from busy[1], with Delay 0 and 800 reads.
const Row kScaleHead = {"ports",
                        "idle CPU %/port",
                        "idle CPU % without ports",
                        "idle CPU %/port net",
                        "idle CPU %/port (Delay 0)",
                        "RSS KiB/port",
                        "busy DCB/s/port",
                        "slowest port",
                        "busy CPU %",
                        "busy host timers CPU %",
                        "fast DCB/s/port",
                        "fast slowest",
                        "fast CPU %",
                        "fast host timers CPU %",
                        "faults"};
const Row kIdleHead = {"samples",      "p50 ms", "p99 ms", "raw exchange p50 ms", "raw exchange p99 ms",
                       "p50 / raw p50"};

Row LoopRow(const LoopRun &r) {
  // The four settings still identify the failed case; the message takes the place of the DCB/s
  // cell and the remaining columns stay empty.
  if (!r.error.empty()) {
    return {std::to_string(r.c.tagBytes), std::to_string(r.c.inFlight), std::to_string(r.c.settings.delay),
            std::to_string(r.c.settings.maxReads), "error: " + r.error};
  }
  // Times are converted from microseconds to milliseconds and memory from KiB to MiB. The ratio is
  // the median of the quotients taken slice by slice, so it need not equal DCB/s divided by base
  // items/s: slices of 0.8, 0.9 and 1.0 show "0.900" and the range "0.800-1.00". A failed baseline
  // puts its message in its own cell and leaves the driver's figures standing.
  return {std::to_string(r.c.tagBytes),
          std::to_string(r.c.inFlight),
          std::to_string(r.c.settings.delay),
          std::to_string(r.c.settings.maxReads),
          Number(r.DcbsPerSecond()),
          Number(r.ExchangesPerSecond()),
          Number(r.ItemsPerExchange()),
          Number(r.p50Us / 1e3),
          Number(r.p99Us / 1e3),
          Number(r.CpuMsPer1000()),
          Number(r.BytesPerValue()),
          Number(r.AllocationsPerDcb()),
          Number(static_cast<double>(r.peakRssKb) / 1024),
          r.baseline.ok ? Number(r.baseline.itemsPerSecond) : "error: " + r.baseline.error,
          Number(r.baseline.bytesPerValue),
          Number(r.baseline.CpuMsPer1000Items()),
          Number(r.nullItemsPerSecond),
          Number(r.Ratio()),
          Number(r.RatioLow()) + "-" + Number(r.RatioHigh()),
          Faults(r.failed, r.doubled, r.lost)};
}

Row ScaleRow(const ScaleRun &s) {
  if (!s.error.empty()) return {std::to_string(s.ports), "error: " + s.error};
  // The idle percentages keep a fixed number of decimals, so that they can be compared down the
  // column at any size. The faults cell adds up both busy runs and does not tell which of them a
  // fault belongs to.
  return {std::to_string(s.ports),
          Format("%.3f", s.idleCpuPercentPerPort),
          Format("%.3f", s.idleCpuPercentWithoutPorts),
          Format("%.3f", s.idleCpuPercentPerPortNet),
          Format("%.2f", s.idleCpuPercentPerPortFast),
          Number(s.rssPerPortKb),
          Number(s.busy[0].perPort),
          Number(s.busy[0].slowestPort),
          Number(s.busy[0].cpuPercent),
          Number(s.busy[0].hostTimerCpuPercent),
          Number(s.busy[1].perPort),
          Number(s.busy[1].slowestPort),
          Number(s.busy[1].cpuPercent),
          Number(s.busy[1].hostTimerCpuPercent),
          Faults(s.busy[0].failed + s.busy[1].failed, s.busy[0].doubled + s.busy[1].doubled,
                 s.busy[0].lost + s.busy[1].lost)};
}

Row IdleRow(const IdleLatencyRun &r) {
  if (!r.error.empty()) return {std::to_string(r.samples), "error: " + r.error};
  return {std::to_string(r.samples),
          Number(r.p50Us / 1e3),
          Number(r.p99Us / 1e3),
          Number(r.raw.medianExchangeUs / 1e3),
          Number(r.raw.p99ExchangeUs / 1e3),
          Number(r.raw.medianExchangeUs > 0 ? r.p50Us / r.raw.medianExchangeUs : 0)};
}

// Right-aligns each column to its widest cell, heading included, with two spaces between columns.
// Rows may be shorter than the head, as error rows are; cells beyond the head would be printed
// without padding. Widths count bytes, so cells should stay plain ASCII to line up.
std::string FixedTable(const Row &head, const std::vector<Row> &rows) {
  std::vector<size_t> width(head.size(), 0);
  auto widen = [&](const Row &r) {
    for (size_t i = 0; i < r.size() && i < width.size(); ++i) width[i] = std::max(width[i], r[i].size());
  };
  widen(head);
  for (const Row &r : rows) widen(r);
  std::ostringstream out;
  auto line = [&](const Row &r) {
    for (size_t i = 0; i < r.size(); ++i) {
      out << (i ? "  " : "")
          << std::string(i < width.size() && width[i] > r[i].size() ? width[i] - r[i].size() : 0, ' ')
          << r[i];
    }
    out << "\n";
  };
  line(head);
  for (const Row &r : rows) line(r);
  return out.str();
}

std::string MarkdownTable(const Row &head, const std::vector<Row> &rows) {
  std::ostringstream out;
  auto line = [&](const Row &r) {
    out << "|";
    for (const std::string &cell : r) out << " " << cell << " |";
    out << "\n";
  };
  line(head);
  out << "|";
  // One separator cell per heading, since Markdown expects the two lines to have equally many
  // cells; the colon on the right aligns the column to the right.
  for (size_t i = 0; i < head.size(); ++i) out << "---:|";
  out << "\n";
  for (const Row &r : rows) line(r);
  return out.str();
}

std::vector<Row> LoopRows(const std::vector<LoopRun> &loops) {
  std::vector<Row> rows;
  for (const LoopRun &r : loops) rows.push_back(LoopRow(r));
  return rows;
}

std::vector<Row> ScaleRows(const std::vector<ScaleRun> &scale) {
  std::vector<Row> rows;
  for (const ScaleRun &s : scale) rows.push_back(ScaleRow(s));
  return rows;
}

// The titles are shared by both reports. The settings they quote are fixed text, not taken from
// the runs, and must be kept in step with what is measured.
const char *kLoopTitle =
    "Closed loop: 1 port, 1 unit, K reads in flight, each queued again from its completion";
const char *kIdleTitle =
    "Single read on an idle port at the default Delay (20): one 8-byte read at a time, 50 ms apart, "
    "from the Driver call to its completion, against one raw exchange of the same read at a time, as far "
    "apart";
const char *kScaleTitle =
    "Scale: N ports open at once, one unit each; busy = 100 reads of 2 bytes in flight per unit "
    "(Delay 20 / MaxReadsPerRequest 30, then fast = Delay 0 / 800)";

}  // namespace

// The single idle run is wrapped in a list of one row, so it goes through the same table code as
// the others.
std::string TextReport(const ReportHead &head, const std::vector<LoopRun> &loops, const IdleLatencyRun &idle,
                       const std::vector<ScaleRun> &scale) {
  std::ostringstream out;
  out << "ORVANTE benchmark, " << head.date << "\n"
      << "machine: " << head.machine << "\n"
      << "command: " << head.command << "\n"
      << "timing:  " << head.timing << "\n"
      << "host:    " << head.host << "\n\n"
      << kLoopTitle << "\n"
      << FixedTable(kLoopHead, LoopRows(loops)) << "\n"
      << kIdleTitle << "\n"
      << FixedTable(kIdleHead, {IdleRow(idle)}) << "\n"
      << kScaleTitle << "\n"
      << FixedTable(kScaleHead, ScaleRows(scale));
  return out.str();
}

std::string MarkdownReport(const ReportHead &head, const std::vector<LoopRun> &loops,
                           const IdleLatencyRun &idle, const std::vector<ScaleRun> &scale) {
  std::ostringstream out;
  // The two spaces before the line end are a Markdown line break. The blank line after each title
  // keeps the table from being read as part of that paragraph.
  out << "Run " << head.date << " on " << head.machine << ".  \n"
      << "Command: `" << head.command << "`; " << head.timing << "; " << head.host << ".\n\n"
      << kLoopTitle << ":\n\n"
      << MarkdownTable(kLoopHead, LoopRows(loops)) << "\n"
      << kIdleTitle << ":\n\n"
      << MarkdownTable(kIdleHead, {IdleRow(idle)}) << "\n"
      << kScaleTitle << ":\n\n"
      << MarkdownTable(kScaleHead, ScaleRows(scale));
  return out.str();
}

// Columns are matched by position with the heading line, so both must be changed together. Values
// go through the stream's default format of six significant digits: 123456.7 is written as 123457
// and 1234567 as 1.23457e+06, which a reader of the file has to accept.
std::string LoopCsv(const std::vector<LoopRun> &loops) {
  std::ostringstream out;
  out << "tag_bytes,in_flight,delay,max_reads,dcbs_per_s,exchanges_per_s,items_per_exchange,p50_ms,p99_ms,"
         "cpu_ms_per_1000,wire_bytes_per_value,allocations_per_dcb,peak_rss_mib,baseline_items_per_s,"
         "baseline_bytes_per_value,ratio,failed,doubled,lost,ratio_low,ratio_high,baseline_cpu_ms_per_1000,"
         "null_items_per_s\n";
  for (const LoopRun &r : loops) {
    // Skipped entirely, because an error message in a numeric column would break the file for
    // programs that read it. The number of lines can therefore be smaller than the number of runs.
    if (!r.error.empty()) continue;
    out << r.c.tagBytes << "," << r.c.inFlight << "," << r.c.settings.delay << "," << r.c.settings.maxReads
        << "," << r.DcbsPerSecond() << "," << r.ExchangesPerSecond() << "," << r.ItemsPerExchange() << ","
        << r.p50Us / 1e3 << "," << r.p99Us / 1e3 << "," << r.CpuMsPer1000() << "," << r.BytesPerValue() << ","
        << r.AllocationsPerDcb() << "," << static_cast<double>(r.peakRssKb) / 1024 << ","
        << r.baseline.itemsPerSecond << "," << r.baseline.bytesPerValue << "," << r.Ratio() << "," << r.failed
        << "," << r.doubled << "," << r.lost << "," << r.RatioLow() << "," << r.RatioHigh() << ","
        << r.baseline.CpuMsPer1000Items() << "," << r.nullItemsPerSecond << "\n";
  }
  return out.str();
}

// The host timer columns stand at the end, after both groups of busy figures, unlike in the table,
// where each group includes its own. Fault counts appear only in the tables.
std::string ScaleCsv(const std::vector<ScaleRun> &scale) {
  std::ostringstream out;
  out << "ports,idle_cpu_percent_per_port,idle_cpu_percent_without_ports,idle_cpu_percent_per_port_net,"
         "idle_cpu_percent_per_port_delay0,rss_kib_per_port,busy_per_port,"
         "busy_slowest,busy_cpu_percent,fast_per_port,fast_slowest,fast_cpu_percent,busy_host_timer_cpu_"
         "percent,"
         "fast_host_timer_cpu_percent\n";
  for (const ScaleRun &s : scale) {
    if (!s.error.empty()) continue;
    out << s.ports << "," << s.idleCpuPercentPerPort << "," << s.idleCpuPercentWithoutPorts << ","
        << s.idleCpuPercentPerPortNet << "," << s.idleCpuPercentPerPortFast << "," << s.rssPerPortKb << ","
        << s.busy[0].perPort << "," << s.busy[0].slowestPort << "," << s.busy[0].cpuPercent << ","
        << s.busy[1].perPort << "," << s.busy[1].slowestPort << "," << s.busy[1].cpuPercent << ","
        << s.busy[0].hostTimerCpuPercent << "," << s.busy[1].hostTimerCpuPercent << "\n";
  }
  return out.str();
}

}  // namespace bench
