// The host's output modes: plain lines, JSON lines and the live table, and the
// driver's statistics they show.
#include <cstdio>
#include <string>
#include <vector>

#include "HostInternal.h"
#include "System.h"

namespace hostcli {
namespace host {

// Copying stops at the first zero byte or after max characters, whichever comes first, so a
// fixed-size field that fills its whole array is still read within its bounds. A null pointer
// gives an empty string.
std::string BoundedText(const char *p, size_t max) {
  std::string s;
  for (size_t i = 0; p != nullptr && i < max && p[i] != '\0'; ++i) s += p[i];
  return s;
}

void Host::Emit(const Event &event) {
  // In table mode events are dropped here: a loose line would break the drawn screen, and the rows
  // already carry the same data.
  if (mode_ == OutputMode::Table || outputClosed_) return;
  Event e = event;
  if (options_.Stamps != TimeStamps::Seconds) e.Stamp = WallClock(options_.Stamps == TimeStamps::Utc);
  std::string line = mode_ == OutputMode::Json  ? JsonLine(e)
                     : mode_ == OutputMode::Csv ? CsvLine(e)
                                                : PlainLine(e);
  // The CSV header is joined to the first data line, so a run without events prints no header.
  if (mode_ == OutputMode::Csv && !csvHeaderWritten_) {
    line = CsvHeader() + "\n" + line;
    csvHeaderWritten_ = true;
  }
  line += '\n';
  Write(line);
}

// Output that cannot be written (a closed pipe) ends the run as Ctrl-C does;
// nothing more goes to standard output.
void Host::Write(const std::string &text) {
  // Each text is flushed at once, so a reader on a pipe sees it immediately and a closed pipe
  // shows up on this call instead of at exit.
  if (outputClosed_) return;
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (written && std::fflush(stdout) == 0) return;
  outputClosed_ = true;
  RequestStop();
  Notice("standard output was closed; stopping");
}

// Command 14 fills a local block per open port. A port whose call stays busy or fails keeps the
// statistics of its previous fetch.
void Host::FetchStatistics(bool emit) {
  for (PortState &p : ports_) {
    if (!p.Open) continue;
    StatisticsBlock block{};
    DCB d{};
    d.Cmd = 14;
    d.PortIndex = p.Index;
    d.UnitIndex = 0;
    d.DataArea = &block;
    driver_.Call(&d);
    if (d.Busy != 0 || d.DriverError != 0) continue;
    p.Row.Statistics.clear();
    p.Row.Statistics.push_back({"TimeoutCount", block.TimeoutCount});
    // A slot without a name is shown by its index, such as "value 7"; one named "n/a" is left out.
    for (int k = 0; k < 20; ++k) {
      const std::string name =
          block.Names[k] != nullptr ? BoundedText(block.Names[k], 64) : "value " + std::to_string(k);
      if (name == "n/a") continue;
      p.Row.Statistics.push_back({name, block.Values[k]});
    }
    if (emit) {
      Event e;
      e.Time = Now();
      e.Kind = "stats";
      e.Name = p.Row.Name;
      e.Simulated = simulator_ != nullptr;
      e.Statistics = p.Row.Statistics;
      Emit(e);
    }
  }
}

std::string Host::Heading(const std::string &title) const {
  // This reads info_, so it may run only after StartDriver has obtained the driver information.
  std::string heading = title + "  " + BoundedText(info_->Description, sizeof info_->Description) +
                        " ports " + std::to_string(ports_.size()) + ", tags " +
                        std::to_string(tags_.Tags.size()) + ", " + std::to_string(static_cast<int>(Now())) +
                        " s";
  if (options_.DurationSeconds > 0)
    heading += " of " + std::to_string(static_cast<int>(options_.DurationSeconds));
  if (simulator_) {
    heading +=
        "\n*** SIMULATED: the built-in PLC simulator on 127.0.0.1:" + std::to_string(simulator_->Port()) +
        " answers, not a PLC; its values are invented ***";
  }
  return heading;
}

void Host::Draw() {
  std::vector<PortRow> rows;
  for (const PortState &p : ports_) rows.push_back(p.Row);
  TableLook look;
  look.Colour = colour_;
  if (!TerminalSize(&look.Columns, &look.Rows)) look.Columns = look.Rows = 0;
  std::string text = RenderTable(Heading("orvante-host") + "  Ctrl-C stops", rows_, rows, Now(), look);
  // The picture is overwritten from the top left corner without clearing it first, which avoids
  // flicker. Clearing to the end of each line removes what a longer old line left there, and the
  // final sequence clears the rows below a table that became shorter.
  std::string screen = "\x1b[H";
  for (char c : text) {
    if (c == '\n') screen += "\x1b[K";
    screen += c;
  }
  screen += "\x1b[J";
  Write(screen);
}

}  // namespace host
}  // namespace hostcli
