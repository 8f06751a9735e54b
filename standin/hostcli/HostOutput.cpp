// The host's output modes: plain lines, JSON lines and the live table, and the
// driver's statistics they show.
#include <cstdio>
#include <string>
#include <vector>

#include "HostInternal.h"

namespace hostcli {
namespace host {

std::string BoundedText(const char *p, size_t max) {
  std::string s;
  for (size_t i = 0; p != nullptr && i < max && p[i] != '\0'; ++i) s += p[i];
  return s;
}

void Host::Emit(const Event &e) {
  if (mode_ == OutputMode::Plain) std::printf("%s\n", PlainLine(e).c_str());
  if (mode_ == OutputMode::Json) std::printf("%s\n", JsonLine(e).c_str());
  if (mode_ != OutputMode::Table) std::fflush(stdout);
}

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
  std::string text = RenderTable(Heading("orvante-host") + "  Ctrl-C stops", rows_, rows, Now(), look);
  std::string screen = "\x1b[H";
  for (char c : text) {
    if (c == '\n') screen += "\x1b[K";
    screen += c;
  }
  screen += "\x1b[J";
  std::fwrite(screen.data(), 1, screen.size(), stdout);
  std::fflush(stdout);
}

}  // namespace host
}  // namespace hostcli
