// orvante-plcsim run as a child of a test: its options on the command line,
// commands on its input (a FIFO), its standard output read line by line and
// its request log in a file of its own. The program ends however the test ends.
#pragma once

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace plcsim_test {

class ProgramRun {
 public:
  ProgramRun() = default;
  ProgramRun(const ProgramRun &) = delete;
  ProgramRun &operator=(const ProgramRun &) = delete;
  ~ProgramRun() {
    if (out_) Quit();
    std::remove(fifo_.c_str());
    std::remove(log_.c_str());
    if (folder_[0] != 'X') rmdir(folder_);
  }

  // Starts the program with the options and --log; false when it cannot.
  bool Start(const std::string &options) {
    if (!mkdtemp(folder_)) return false;
    fifo_ = std::string(folder_) + "/in";
    log_ = std::string(folder_) + "/requests.log";
    if (mkfifo(fifo_.c_str(), 0600) != 0) return false;
    const std::string command = std::string("exec '") + ORVANTE_PLCSIM_PATH + "' " + options + " --log '" +
                                log_ + "' < '" + fifo_ + "'";
    out_ = popen(command.c_str(), "r");
    if (!out_) return false;
    in_.open(fifo_);  // opens once the program reads its input
    return static_cast<bool>(in_);
  }
  // The next line of its output ("" at its end).
  std::string Line() {
    char line[512] = "";
    return out_ && std::fgets(line, sizeof line, out_) ? line : "";
  }
  void Command(const std::string &line) { in_ << line << std::endl; }
  // Sends quit and returns the program's exit status as pclose gives it.
  int Quit() {
    Command("quit");
    const int status = pclose(out_);
    out_ = nullptr;
    return status;
  }
  std::string Log() const {
    std::ifstream file(log_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

 private:
  char folder_[32] = "/tmp/plcsim-run-XXXXXX";
  std::string fifo_, log_;
  FILE *out_ = nullptr;
  std::ofstream in_;
};

}  // namespace plcsim_test
#endif
