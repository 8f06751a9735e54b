// Runs the real orvante-host program (with the real driver library beside it)
// against a PLC simulator that this test starts with known memory, and checks
// what the program prints against that memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PlcSimulator.h"
#include "TraceFile.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/wait.h>
#endif

namespace fs = std::filesystem;

namespace {

// Index groups of the simulator's memory. The type=8 and type=9 tags below are checked against
// kMemory and the type=0 tag against kInputs, so a different group here also needs a different tag
// type. The ad hoc test also names kMemory in decimal: 0x4020 is 16416.
constexpr uint32_t kMemory = 0x4020, kInputs = 0xF020;

#if defined(_WIN32)
// Under Wine every exchange is much slower: give the program more time.
constexpr const char *kDuration = "15";
// The program is looked up in the directory of the running test executable, so the working
// directory does not matter. The string is built from the returned length n, not from a terminator
// in the buffer.
std::string ProgramPath() {
  char buffer[MAX_PATH * 2];
  const DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
  return (fs::path(std::string(buffer, n)).parent_path() / ORVANTE_HOST_PROGRAM).string();
}
// Only wraps the text and escapes nothing, so a path given to it must not hold a double quote
// itself.
std::string Quote(const std::string &s) {
  return "\"" + s + "\"";
}
// On Windows std::system already returns the command's exit code, so nothing has to be unpacked.
int ExitCode(int status) {
  return status;
}
#else
// Seconds, kept as text because Start pastes it into the command line. The tags with a period of
// 100ms are polled many times within it, which gives written values time to be read back.
constexpr const char *kDuration = "4";
std::string ProgramPath() {
  return ORVANTE_HOST_PROGRAM_PATH;
}
// Single quotes stop the shell from expanding anything in a path. A path with a single quote in it
// would end the quoting early.
std::string Quote(const std::string &s) {
  return "'" + s + "'";
}
// On POSIX std::system returns a wait status in which the exit code is packed. A program ended by
// a signal has no exit code and gives -1, which equals none of the codes the tests expect.
int ExitCode(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

// A file that is missing or cannot be opened gives an empty string, not an error. The trace tests
// use that: where no trace file was written, a search for frames in its text simply finds nothing.
// Binary mode keeps '\r', so callers strip it where it matters.
std::string ReadFile(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// Truncates, so a test can run the program several times and each run sees just its own parameter
// file and tag list. Binary mode keeps '\n' as one byte on Windows too.
void WriteFile(const fs::path &p, const std::string &text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// The text of "key":"value" in a JSON line (the program writes strings without blanks around ':').
std::string JsonField(const std::string &line, const std::string &key) {
  // Quotes and colon are part of the marker, so the key "tag" does not match inside
  // "notified_tags". The first match in the line counts, at whatever depth of nesting it stands.
  const std::string marker = "\"" + key + "\":";
  const size_t at = line.find(marker);
  // A missing key and an empty value both come back as "". Lines that are not JSON also end here,
  // which is why plain and CSV runs fill neither LastRead nor Writes.
  if (at == std::string::npos) return "";
  size_t i = at + marker.size();
  // An array comes back with its brackets, as in [1,0,1,0,0,1,0,1], and ends at the first ']'.
  // Nested arrays or a ']' inside a string element would be cut there.
  if (i < line.size() && line[i] == '[') return line.substr(i, line.find(']', i) + 1 - i);
  if (i < line.size() && line[i] == '"') {
    std::string out;
    for (++i; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      out += line[i];
    }
    return out;
  }
  // Numbers, true and false end at the next comma or closing brace. If neither follows, end is
  // npos and substr takes the rest of the line.
  const size_t end = line.find_first_of(",}", i);
  return line.substr(i, end - i);
}

// Two upper-case digits for each byte, in memory order and not in the order of the number: the
// word 0x1234 lies in memory as 34 12 and gives "3412", the notation of the program's raw field.
std::string Hex(const std::vector<uint8_t> &bytes) {
  static const char *digits = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// A strict JSON reader: true when the text is one JSON value and nothing else.
class JsonCheck {
 public:
  // Holds a reference and no copy, so the text must outlive the checker. Valid moves i_ forward
  // and does not reset it; use a new object for each text.
  explicit JsonCheck(const std::string &text) : s_(text) {}
  bool Valid() {
    Space();
    if (!Value()) return false;
    Space();
    // Anything left after the first value makes the text invalid, so two objects on one line, as
    // in {} {}, are refused.
    return i_ == s_.size();
  }

 private:
  // Expects i_ on the first character of a value and leaves it just behind the value on success.
  // After false the position means nothing, because no caller backs up to try another reading.
  bool Value() {
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '{') return Container('}', true);
    if (c == '[') return Container(']', false);
    if (c == '"') return String();
    for (const char *word : {"true", "false", "null"}) {
      // compare clamps the length at the end of the text, so a cut-off "tru" is unequal and
      // nothing is read past the end. For "truex" the word matches, and the caller then fails on
      // the x.
      if (s_.compare(i_, std::strlen(word), word) == 0) {
        i_ += std::strlen(word);
        return true;
      }
    }
    return Number();
  }
  // Reads objects and arrays with one loop; they differ in the closing character and in the "key":
  // part before each value. It is entered with i_ on the opening bracket and recurses through
  // Value for nested ones.
  bool Container(char close, bool object) {
    ++i_;
    Space();
    // The empty container is accepted only here, before the loop. Inside the loop a value must
    // follow every comma, so [1,] is refused.
    if (i_ < s_.size() && s_[i_] == close) return ++i_, true;
    for (;;) {
      Space();
      if (object) {
        if (!String()) return false;
        Space();
        if (i_ >= s_.size() || s_[i_++] != ':') return false;
        Space();
      }
      if (!Value()) return false;
      Space();
      // The text may end after a value; without this test the two lines below would index past the
      // last character.
      if (i_ >= s_.size()) return false;
      if (s_[i_] == close) return ++i_, true;
      if (s_[i_++] != ',') return false;
    }
  }
  // Also used for object keys, hence the check for the opening quote even though Value has already
  // seen one.
  bool String() {
    if (i_ >= s_.size() || s_[i_++] != '"') return false;
    while (i_ < s_.size() && s_[i_] != '"') {
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c < 0x20 || c >= 0x80) return false;  // the program escapes them
      if (c == '\\') {
        ++i_;
        if (i_ >= s_.size()) return false;
        if (s_[i_] == 'u') {
          // i_ stands on the 'u' and the four hex digits are at i_ + 1 to i_ + 4. Adding 4 leaves
          // i_ on the last digit, and the common ++i_ at the end of the loop steps over it.
          for (int k = 1; k <= 4; ++k)
            if (i_ + k >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_ + k]))) return false;
          i_ += 4;
        } else if (std::strchr("\"\\/bfnrt", s_[i_]) == nullptr) {
          return false;
        }
      }
      ++i_;
    }
    // True only if the loop stopped at a closing quote, which is consumed here. If the text ran
    // out first, i_ equals the size and the string is unterminated.
    return i_++ < s_.size();
  }
  // Follows the JSON grammar instead of calling strtod, which would also take forms such as "+1",
  // ".5", "inf" or "0x10" that JSON does not allow.
  bool Number() {
    const size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[i_]))) return false;
    // A leading zero stands alone. In "012" just the 0 is taken, and the caller then fails on the
    // 1, where it needs a comma, a closing bracket or the end.
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      // At least one digit must follow the point, so "1." is refused; the exponent below has the
      // same rule after its optional sign.
      if (i_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[i_]))) return false;
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[i_]))) return false;
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    }
    return i_ > start;
  }
  void Space() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  const std::string &s_;
  size_t i_ = 0;
};

// What one run of the program left behind, filled by StartWith. Exit stays -1 until the program
// has ended.
struct ProgramRun {
  int Exit = -1;
  std::string Out, Err;
  // Every line of standard output in the order printed, with a trailing '\r' removed.
  std::vector<std::string> Lines;
  // Last "read" line of each tag, and every "write" line.
  std::map<std::string, std::string> LastRead;
  // Keeps the order in which the lines were printed; tests index it to tell one write from
  // another.
  std::vector<std::string> Writes;
};

// Gives each test its own directory and its own simulator on its own port. The usual path is: Ini
// builds the parameter text, the test edits it, StartWith runs the program and splits up its
// output, and the test compares that with what sim_ holds or has recorded.
class HostProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 random(std::random_device{}());
    // The random part keeps test processes that run side by side from sharing a directory, where
    // they would overwrite each other's parameter files and traces.
    dir_ = fs::temp_directory_path() / ("hostcli-e2e-" + std::to_string(random() % 100000000u));
    fs::create_directories(dir_);
    plcsim::SimulatorConfig config;
    // Port 0 asks the system for a free port. The number is known only after Start, which is why
    // Ini asks sim_->Port() each time and no port is written down here.
    config.TcpPort = 0;
    sim_ = std::make_unique<plcsim::PlcSimulator>(config);
    std::string error;
    // A failed ASSERT in SetUp makes gtest skip the test body but still call TearDown, so the
    // directory is removed in that case too.
    ASSERT_TRUE(sim_->Start(&error)) << error;
    // Little-endian values packed one after another: 34 12 at byte 0 is 4660, FB FF at byte 2 is
    // -5 as a signed word, EF BE AD DE at byte 4 is 3735928559, and A5 at byte 8 is
    // 1,0,1,0,0,1,0,1 from the lowest bit up. Tests compare with these numbers, so a change here
    // must reach them as well.
    sim_->WriteMemory(kMemory, 0, {0x34, 0x12, 0xFB, 0xFF, 0xEF, 0xBE, 0xAD, 0xDE, 0xA5});
    const std::string text = "Known text";
    sim_->WriteMemory(kMemory, 16, std::vector<uint8_t>(text.begin(), text.end()));
    sim_->WriteMemory(kInputs, 0, {0x0F});
  }
  void TearDown() override {
    // sim_ is still null if creating the directory threw in SetUp, since gtest calls TearDown all
    // the same. Stopping a second time happens too: some tests have already stopped it.
    if (sim_) sim_->Stop();
    std::error_code ec;
    // The overload with an error code does not throw, so a file that cannot be deleted leaves a
    // remainder behind but does not fail the test.
    fs::remove_all(dir_, ec);
  }

  std::string Ini(bool withRouter) const {
    // Tests edit this text by searching for exact pieces such as "TraceLevel=313" and replacing a
    // fixed number of characters, so new wording here must be matched there. [ORVANTE] must stay
    // the last section, because tests append driver keys at the end and expect them to belong to
    // it.
    std::string ini = "[NVEDIT]\nDATA=" + (dir_ / "data").string() +
                      "\n[ORVANTE]\nLocalAmsAddress=192.168.1.10.1.1\nTraceLevel=313\nTraceToLogFile=1\n";
    // The router key maps the AMS NetId from the tag list's port options to the simulator's
    // address. Without it the driver refuses to open the port with 30 NoRouterAddress, which some
    // tests want.
    if (withRouter) ini += "AMS5.20.41.118.1.1=127.0.0.1:" + std::to_string(sim_->Port()) + "\n";
    return ini;
  }

  // The common case: the standard parameter file, JSON output and a run limited by time. Tests
  // that need --once, --count or another output format call StartWith.
  ProgramRun Start(const std::string &tags, const std::string &extra, bool withRouter = true) {
    return StartWith(Ini(withRouter), tags, "--json --duration " + std::string(kDuration) + " " + extra);
  }

  // Runs the program with this parameter file and tag list and the options given.
  ProgramRun StartWith(const std::string &ini, const std::string &tags, const std::string &options) {
    // Both files are written anew for every run, but dir_/data is left alone. Traces of several
    // runs in one test therefore collect in the same file unless the test removes the directory in
    // between.
    WriteFile(dir_ / "Nerovis.INI", ini);
    WriteFile(dir_ / "tags.txt", tags);
    const fs::path out = dir_ / "out.txt", err = dir_ / "err.txt";
    // The two output streams go to separate files, so warnings on standard error can never mix
    // into the JSON lines that are parsed below.
    std::string command = Quote(ProgramPath()) + " " + options + " --ini " +
                          Quote((dir_ / "Nerovis.INI").string()) + " --tags " +
                          Quote((dir_ / "tags.txt").string()) + " > " + Quote(out.string()) + " 2> " +
                          Quote(err.string());
#if defined(_WIN32)
    // cmd strips the first and the last quote of a command that begins with one. The extra pair is
    // there to be stripped, so the quotes around the paths survive.
    command = "\"" + command + "\"";
#endif
    ProgramRun run;
    // Blocks until the program has ended, so both output files are complete when they are read. A
    // test that has to act during a run calls StartWith from a thread of its own.
    run.Exit = ExitCode(std::system(command.c_str()));
    run.Out = ReadFile(out);
    run.Err = ReadFile(err);
    std::istringstream lines(run.Out);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      run.Lines.push_back(line);
      const std::string event = JsonField(line, "event");
      // Later lines overwrite earlier ones, so LastRead shows the state at the end of the run.
      // Tests of written values depend on it: the first read may still carry the value from before
      // the write.
      if (event == "read") run.LastRead[JsonField(line, "tag")] = line;
      if (event == "write") run.Writes.push_back(line);
    }
    return run;
  }

  fs::path dir_;
  // May be replaced during a test. Whatever was written to the old simulator's memory is gone with
  // it.
  std::unique_ptr<plcsim::PlcSimulator> sim_;
};

// Addresses count elements of the tag's width, not bytes: Long at address=1 width=32 is byte 4,
// SetPoint at 8 is byte 32, and Lamp at bit 323 is bit 3 of byte 40. The type=9 texts count bytes.
// Two things depend on the layout: many tests cut the text at the first "tag " to get the board,
// port and unit lines, and the configuration test relies on there being exactly 15 lines.
const char *kTags =
    "board B1\n"
    "port PLC1 options=\"AMS5.20.41.118.1.1\"\n"
    "unit Runtime1 port=PLC1 address=851\n"
    "tag Version  unit=Runtime1 type=0x10000000 address=0 raw=text read\n"
    "tag Name     unit=Runtime1 type=0x11000000 address=0 raw=text read\n"
    "tag Word     unit=Runtime1 type=8 address=0 width=16 read period=100ms\n"
    "tag Negative unit=Runtime1 type=8 address=1 width=16 raw=signed read period=100ms\n"
    "tag Long     unit=Runtime1 type=8 address=1 width=32 read period=100ms\n"
    "tag Bits     unit=Runtime1 type=8 address=64 width=1 count=8 read period=100ms\n"
    "tag Bit2     unit=Runtime1 type=8 address=66 width=1 read period=100ms\n"
    "tag Greeting unit=Runtime1 type=9 address=16 count=16 read period=100ms\n"
    "tag Inputs   unit=Runtime1 type=0 address=0 width=8 read period=100ms\n"
    "tag SetPoint unit=Runtime1 type=8 address=8 width=32 read write period=100ms\n"
    "tag Lamp     unit=Runtime1 type=8 address=323 width=1 read write period=100ms\n"
    "tag Note     unit=Runtime1 type=9 address=48 count=8 read write period=100ms\n";

TEST_F(HostProgram, ServesTagsFromTheSimulatorAndReadsBackWrites) {
  // Lamp is bit 3 of byte 40. The byte starts as 0xF0, with its upper bits set and bit 3 clear, so
  // a write that touched the whole byte would show: 0xF0 with bit 3 set must be 0xF8.
  sim_->WriteMemory(kMemory, 40, {0xF0});
  const ProgramRun run = Start(kTags, "--write SetPoint=305419896 --write Lamp=1 --write Note=written");
  ASSERT_EQ(run.Exit, 0) << run.Err << run.Out;

  // Every line the program printed is one JSON object.
  for (const std::string &line : run.Lines) EXPECT_TRUE(line.front() == '{' && line.back() == '}') << line;

  // Reads: the bytes printed are the simulator's memory, and their values follow from it.
  const struct {
    // Group, Offset and Length say where the tag lies in the simulator in bytes, worked out by
    // hand from the element addresses in kTags. Value is the text the program should print for it.
    const char *Tag;
    uint32_t Group, Offset, Length;
    const char *Value;
  } reads[] = {
      {"Word", kMemory, 0, 2, "4660"},       {"Negative", kMemory, 2, 2, "-5"},
      {"Long", kMemory, 4, 4, "3735928559"}, {"Bits", kMemory, 8, 1, "[1,0,1,0,0,1,0,1]"},
      {"Bit2", kMemory, 8, 1, "1"},          {"Greeting", kMemory, 16, 16, "Known text"},
      {"Inputs", kInputs, 0, 1, "15"},
  };
  // Each tag is checked twice: raw against the simulator's memory as it is now, and value against
  // a fixed text. Raw always covers whole bytes: for Bit2 it is "A5", the byte that holds it,
  // while the value is 1, because bit 66 is bit 2 of byte 8.
  for (const auto &r : reads) {
    ASSERT_TRUE(run.LastRead.count(r.Tag)) << "no read of " << r.Tag << "\n" << run.Out << run.Err;
    const std::string &line = run.LastRead.at(r.Tag);
    EXPECT_EQ(JsonField(line, "error"), "0") << line;
    EXPECT_EQ(JsonField(line, "raw"), Hex(sim_->ReadMemory(r.Group, r.Offset, r.Length))) << line;
    EXPECT_EQ(JsonField(line, "value"), r.Value) << line;
  }
  // These two come from the simulator's device information, not from memory written in SetUp, so
  // they have no row in the table above.
  EXPECT_EQ(JsonField(run.LastRead.at("Version"), "value"), "v3.1.0 (Build 77)");
  EXPECT_EQ(JsonField(run.LastRead.at("Name"), "value"), "Plc30 App");

  // Writes: each answered with success, in the device's memory, and read back.
  ASSERT_EQ(run.Writes.size(), 3u) << run.Out;
  for (const std::string &w : run.Writes) EXPECT_EQ(JsonField(w, "error"), "0") << w;
  // 305419896 is 0x12345678, stored with the lowest byte first.
  EXPECT_EQ(sim_->ReadMemory(kMemory, 32, 4), (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(sim_->ReadMemory(kMemory, 40, 1), (std::vector<uint8_t>{0xF8}));  // bit 3 set, the others kept
  // The text has seven characters and the tag eight, so the last byte must be the terminating
  // zero.
  EXPECT_EQ(sim_->ReadMemory(kMemory, 48, 8), (std::vector<uint8_t>{'w', 'r', 'i', 't', 't', 'e', 'n', 0}));
  EXPECT_EQ(JsonField(run.LastRead.at("SetPoint"), "value"), "305419896");
  EXPECT_EQ(JsonField(run.LastRead.at("Lamp"), "value"), "1");
  EXPECT_EQ(JsonField(run.LastRead.at("Note"), "value"), "written");

  // The statistics come by their names; every request was handed back; the trace stays.
  bool stats = false;
  for (const std::string &line : run.Lines) {
    stats =
        stats || (JsonField(line, "event") == "stats" && line.find("\"tx_packets\":") != std::string::npos);
  }
  EXPECT_TRUE(stats) << run.Out;
  // A clean run must not print a WARNING at all, so a new warning in the program for this
  // parameter file fails here.
  EXPECT_EQ(run.Err.find("WARNING"), std::string::npos) << run.Err;
  EXPECT_NE(run.Err.find("driver trace file: "), std::string::npos) << run.Err;
  // The driver's trace file has its own lines; the port's lines at its
  // TraceLevel (313, no frames) are in the program's record beside it.
  const std::string trace = ReadFile(dir_ / "data" / "ORVANTE" / "ORVANTE.log");
  // The driver writes this line itself, which shows that the real library was loaded and took its
  // trace directory from the DATA key.
  EXPECT_NE(trace.find("InitInstance (driver startup)"), std::string::npos);
  const std::string record = ReadFile(dir_ / "data" / "ORVANTE" / "orvante-host.log");
  EXPECT_NE(record.find("\tPLC1\tDoSomeWork DoReply"), std::string::npos) << record;
  EXPECT_EQ(record.find("AdsTcpSend"), std::string::npos) << record;
  EXPECT_NE(run.Err.find("this run's trace lines of port PLC1"), std::string::npos) << run.Err;
}

TEST_F(HostProgram, ConfigurationMistakesStopBeforeTheDriverLoads) {
  const ProgramRun run = Start(std::string(kTags) + "tag Broken unit=Runtime1 type=8 width=16 read\nwhat\n",
                               "--write Word=1 --write Missing=2");
  EXPECT_EQ(run.Exit, 2) << run.Err;
  EXPECT_NE(run.Err.find("tags.txt:16: tag 'Broken' needs address="), std::string::npos) << run.Err;
  EXPECT_NE(run.Err.find("tags.txt:17: unknown statement 'what'"), std::string::npos) << run.Err;
  EXPECT_NE(run.Err.find("the driver was not loaded"), std::string::npos) << run.Err;
  // Exit code 2 alone would not show that the run stopped early. No connection at the simulator
  // and no ORVANTE directory together show that the driver did no work.
  EXPECT_EQ(sim_->ConnectionCount(), 0);
  EXPECT_FALSE(fs::exists(dir_ / "data" / "ORVANTE"));

  // With a valid tag list, bad writes are listed the same way.
  const ProgramRun writes = Start(kTags, "--write Word=1 --write Missing=2 --write SetPoint=-1");
  EXPECT_EQ(writes.Exit, 2) << writes.Err;
  EXPECT_NE(writes.Err.find("--write: tag 'Word' is not marked write"), std::string::npos) << writes.Err;
  EXPECT_NE(writes.Err.find("--write: no tag named 'Missing'"), std::string::npos) << writes.Err;
  // SetPoint has no raw=signed, so its 32 bits are read as an unsigned number and -1 lies outside
  // the range.
  EXPECT_NE(writes.Err.find("--write: '-1' is not a value of tag 'SetPoint'"), std::string::npos)
      << writes.Err;
  EXPECT_EQ(sim_->ConnectionCount(), 0);
}

TEST_F(HostProgram, PortOpenFailureExitsWithTheDriversError) {
  // The options hold text but no NetId, which the program can see by itself: exit code 2. The
  // second run below has valid options and fails only in the driver's open call: exit code 1.
  const std::string tags =
      "board B1\nport PLC1 options=\"no netid\"\nunit U port=PLC1 address=851\n"
      "tag Word unit=U type=8 address=0 width=16 read\n";
  // Options without a NetId are refused before the driver loads.
  const ProgramRun refused = Start(tags, "");
  EXPECT_EQ(refused.Exit, 2) << refused.Err;
  EXPECT_NE(refused.Err.find("hold no AMS NetId"), std::string::npos) << refused.Err;
  // Without a router key the driver refuses the port.
  const ProgramRun run = Start(std::string(kTags).substr(0, std::string(kTags).find("tag ")) +
                                   "tag Word unit=Runtime1 type=8 address=0 width=16 read\n",
                               "", false);
  EXPECT_EQ(run.Exit, 1) << run.Err;
  EXPECT_NE(run.Err.find("port PLC1 did not open: 30 NoRouterAddress"), std::string::npos) << run.Err;
}

// The built-in simulator answers only with --simulate, and then every output
// says so; a port without a router address fails as the driver says.
TEST_F(HostProgram, TheSimulatorRunsOnlyWithSimulateAndSaysSo) {
  const std::string tag = "tag Greeting unit=Runtime1 type=9 address=16 count=16 read\n";
  const std::string tags = std::string(kTags).substr(0, std::string(kTags).find("tag ")) + tag;
  // The key is well formed and points at the running simulator, but it ends in .1.2 while the port
  // in the tag list asks for .1.1. It must count as no router address at all.
  const std::string typo = Ini(false) + "AMS5.20.41.118.1.2=127.0.0.1:" + std::to_string(sim_->Port()) + "\n";
  // The greeting tells who answered: the simulator built into the program says "Hello from PLC",
  // the one this test started holds "Known text". A null greeting means that no read line is
  // looked up, either because the port fails to open or because plain output does not fill
  // LastRead.
  const struct {
    const char *Name;
    std::string Ini;
    const char *Options;
    int Exit;
    bool Simulated;
    const char *Greeting;  // nullptr: no read
  } cases[] = {
      {"no router", Ini(false), "--json --once", 1, false, nullptr},
      {"router key for another NetId", typo, "--json --once", 1, false, nullptr},
      {"no router, --simulate", Ini(false), "--json --once --simulate", 0, true, "Hello from PLC"},
      {"router, --simulate", Ini(true), "--json --once --simulate", 0, true, "Hello from PLC"},
      {"router", Ini(true), "--json --once", 0, false, "Known text"},
      {"no router, --simulate, plain", Ini(false), "--plain --once --simulate", 0, true, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Name);
    // One simulator serves all cases and its count keeps growing, so each case compares with the
    // count before its own run.
    const int before = sim_->ConnectionCount();
    const ProgramRun run = StartWith(c.Ini, tags, c.Options);
    EXPECT_EQ(run.Exit, c.Exit) << run.Err << run.Out;
    // The message must also help: it has to name the key to add, with the NetId filled in, and the
    // --simulate option.
    if (c.Exit == 1) {
      EXPECT_NE(run.Err.find("port PLC1 did not open: 30 NoRouterAddress"), std::string::npos) << run.Err;
      EXPECT_NE(run.Err.find("AMS5.20.41.118.1.1=host[:port]"), std::string::npos) << run.Err;
      EXPECT_NE(run.Err.find("--simulate"), std::string::npos) << run.Err;
    }
    // Without this check a run that printed nothing would pass the loop below. Even a failed open
    // has to print at least one line that says whether it was simulated.
    ASSERT_FALSE(run.Lines.empty()) << run.Err;
    for (const std::string &line : run.Lines) {
      if (std::string(c.Options).find("--plain") != std::string::npos) {
        EXPECT_NE(line.find(" [simulated]"), std::string::npos) << line;
      } else {
        EXPECT_EQ(JsonField(line, "simulated"), c.Simulated ? "true" : "false") << line;
      }
    }
    if (c.Greeting != nullptr) {
      ASSERT_TRUE(run.LastRead.count("Greeting")) << run.Out;
      EXPECT_EQ(JsonField(run.LastRead.at("Greeting"), "value"), c.Greeting);
    }
    // The test's simulator is used only when the program is not told to simulate.
    EXPECT_EQ(sim_->ConnectionCount() > before, !c.Simulated && c.Exit == 0);
    if (c.Simulated) {
      EXPECT_NE(run.Err.find("SIMULATED"), std::string::npos) << run.Err;
    }
  }
}

// --once reads every tag once and --count N N times, then the program ends by itself.
TEST_F(HostProgram, OnceAndCountReadEveryTagThatOften) {
  const std::string head = std::string(kTags).substr(0, std::string(kTags).find("tag "));
  // One tag only, so that a read shows up at the simulator as one request that can be counted.
  const std::string tags = head + "tag Word unit=Runtime1 type=8 address=0 width=16 read period=10ms\n";
  const struct {
    const char *Options;
    size_t Reads;
  } cases[] = {{"--json --once", 1}, {"--json --count 3", 3}, {"--json --count=5", 5}};
  for (const auto &c : cases) {
    // Drops the requests of the previous case; otherwise the second case would count 1 + 3 reads.
    sim_->ClearRequests();
    const ProgramRun run = StartWith(Ini(true), tags, c.Options);
    EXPECT_EQ(run.Exit, 0) << c.Options << run.Err;
    size_t reads = 0;
    // Command 2 is the ADS Read command. Other requests, such as the one for the device
    // information when the unit opens, are left out of the count.
    for (const plcsim::RecordedRequest &r : sim_->Requests()) reads += r.CommandId == 2 ? 1 : 0;
    EXPECT_EQ(reads, c.Reads) << c.Options;
    ASSERT_TRUE(run.LastRead.count("Word")) << run.Out;
  }
}

// A port with UseNotifications shows in its statistics how many of its tags
// the device pushes ("Notified tags") and how many reads their samples
// answered; a port without it shows neither.
TEST_F(HostProgram, StatisticsShowTheTagsServedFromNotifications) {
  const std::string head = std::string(kTags).substr(0, std::string(kTags).find("tag "));
  const std::string tags = head +
                           "tag Word unit=Runtime1 type=8 address=0 width=16 read period=20ms\n"
                           "tag Long unit=Runtime1 type=8 address=1 width=32 read period=20ms\n"
                           "tag Greeting unit=Runtime1 type=9 address=16 count=16 read period=20ms\n";
  // The number behind "name": in the last stats line, or -1.
  const auto lastStat = [](const ProgramRun &run, const std::string &name) {
    // -1 keeps a missing statistic apart from one that is there and zero. Later stats lines
    // overwrite earlier ones.
    long long value = -1;
    for (const std::string &line : run.Lines) {
      const size_t at = line.find("\"" + name + "\":");
      if (JsonField(line, "event") == "stats" && at != std::string::npos) {
        // Skips the name with its two quotes and the colon: for notified_tags that is 13 + 3 = 16
        // characters. atoll then stops by itself at the comma or brace behind the number.
        value = std::atoll(line.c_str() + at + name.size() + 3);
      }
    }
    return value;
  };
  // 60 reads at a period of 20 ms last a little over a second, so the notifications have time to
  // be set up and to answer some of the reads. How many is a matter of timing, hence the check for
  // more than zero.
  const ProgramRun on =
      StartWith(Ini(true) + "UseNotifications=1\nNotificationCycle=10\n", tags, "--json --count 60");
  ASSERT_EQ(on.Exit, 0) << on.Err << on.Out;
  EXPECT_EQ(on.Err.find("WARNING"), std::string::npos) << on.Err;
  EXPECT_EQ(lastStat(on, "notified_tags"), 3) << on.Out;
  EXPECT_GT(lastStat(on, "notification_reads"), 0) << on.Out;
  const ProgramRun off = StartWith(Ini(true), tags, "--json --count 5");
  ASSERT_EQ(off.Exit, 0) << off.Err;
  // The names must be absent from the whole output; a value of 0 would fail here.
  EXPECT_EQ(off.Out.find("notified_tags"), std::string::npos);
  EXPECT_EQ(off.Out.find("notification_reads"), std::string::npos);
}

// Keys the driver does not read and values it does not take as meant are
// warned about with file:line; the run goes on.
TEST_F(HostProgram, ParameterFileWarningsNameFileAndLine) {
  const std::string head = std::string(kTags).substr(0, std::string(kTags).find("tag "));
  const std::string base = Ini(true);
  const std::string ini = base + "Dealy=20\nTimeOutt=2000\n[ORVANTE.PLC1]\nLocalAmsAddress=10.9.9\n";
  const int dealyLine = static_cast<int>(std::count(base.begin(), base.end(), '\n')) + 1;
  const ProgramRun run =
      StartWith(ini, head + "tag Word unit=Runtime1 type=8 address=0 width=16 read\n", "--json --once");
  const std::string file = (dir_ / "Nerovis.INI").string();
  EXPECT_NE(run.Err.find(file + ":" + std::to_string(dealyLine) +
                         ": warning: [ORVANTE] key 'Dealy' is not read by the driver (did you mean Delay?)"),
            std::string::npos)
      << run.Err;
  EXPECT_NE(run.Err.find(file + ":" + std::to_string(dealyLine + 1) + ": warning: [ORVANTE] key 'TimeOutt'"),
            std::string::npos)
      << run.Err;
  EXPECT_NE(run.Err.find(file + ":" + std::to_string(dealyLine + 3) +
                         ": warning: LocalAmsAddress: '10.9.9' is not six numbers 0-255"),
            std::string::npos)
      << run.Err;
}

// The causes a failed tag's JSON line carries, as one text.
std::string CausesText(const std::string &line) {
  // Takes everything to the end of the line. JsonField would stop at the first ']', which may
  // stand inside a cause. Without causes the text is empty, so every search for a reason in it
  // fails.
  const size_t at = line.find("\"causes\":");
  return at == std::string::npos ? "" : line.substr(at);
}

// A short WatchTime, so the driver answers unit opens and reconnects quickly.
// TimeOut keeps its default of 10 s: a loaded machine does not make a request time out.
const char *kQuickWatch = "WatchTime=1000\n";

// For each failure, the driver's own reason lines with the code in plain words.
TEST_F(HostProgram, FailedTagsShowTheRealCause) {
  const std::string head = std::string(kTags).substr(0, std::string(kTags).find("tag "));
  // An ADS error: the device refuses an address beyond its memory (1795), in a
  // sum read with a tag that succeeds and in a single read.
  {
    // Without a trace file the program asks for the frames, which carry the device's result codes.
    std::string ini = Ini(true) + kQuickWatch;
    // 16 is the length of "TraceToLogFile=1". If the text were not found, replace would throw
    // std::out_of_range, so a changed Ini is noticed.
    ini.replace(ini.find("TraceToLogFile=1"), 16, "TraceToLogFile=0");
    const ProgramRun run = StartWith(ini,
                                     head +
                                         "tag Word unit=Runtime1 type=8 address=0 width=16 read\n"
                                         "tag Far unit=Runtime1 type=8 address=40000 width=16 read\n",
                                     "--json --once");
    // Exit code 3: the connection worked, but a tag's last answer was a driver error. Far at
    // address 40000 with 16 bits is byte 80000, beyond the device's memory.
    EXPECT_EQ(run.Exit, 3) << run.Err << run.Out;
    ASSERT_TRUE(run.LastRead.count("Far")) << run.Out;
    EXPECT_EQ(JsonField(run.LastRead.at("Far"), "error"), "32");
    EXPECT_NE(CausesText(run.LastRead.at("Far")).find("ADS result 1795 (0x703) invalid index offset"),
              std::string::npos)
        << run.LastRead.at("Far");
    // A bad address must not spoil its neighbours: Word was asked for in the same run and still
    // reads without an error.
    EXPECT_EQ(JsonField(run.LastRead.at("Word"), "error"), "0");
    EXPECT_NE(run.Err.find("the last answer of Far was a driver error (exit code 3)"), std::string::npos)
        << run.Err;
  }
  // A time-out: the device takes every read but never answers it.
  {
    // The callback runs for each request the simulator receives and queues a fault that swallows
    // the answer. Only reads (command 2) are hit; the device information is still answered, so the
    // unit opens and the failure falls on the read itself.
    sim_->OnRequest([this](const plcsim::RecordedRequest &r) {
      if (r.CommandId == 2) {
        plcsim::Fault drop;
        drop.Drop = true;
        sim_->QueueFault(drop);
      }
    });
    const ProgramRun run =
        StartWith(Ini(true) + kQuickWatch + "TimeOut=1500\n",
                  head + "tag Word unit=Runtime1 type=8 address=0 width=16 read\n", "--json --once");
    // Must be removed before the next block, since it would go on dropping reads for as long as
    // the simulator lives.
    sim_->OnRequest(nullptr);
    EXPECT_EQ(run.Exit, 3) << run.Err << run.Out;
    ASSERT_TRUE(run.LastRead.count("Word")) << run.Out;
    const std::string causes = CausesText(run.LastRead.at("Word"));
    EXPECT_NE(causes.find("AdsSyncReqTcp: Timed out waiting for"), std::string::npos) << causes;
    EXPECT_NE(causes.find("no answer within TimeOut (1500 ms)"), std::string::npos) << causes;
    // After a time-out the driver gives the connection up, so a "disconnected" port line has to
    // appear as well as the tag's error.
    bool lost = false;
    for (const std::string &line : run.Lines) lost = lost || JsonField(line, "state") == "disconnected";
    EXPECT_TRUE(lost) << run.Out;
  }
  // A refused connection: nothing listens at the router address.
  {
    // The port has to be noted before Stop; afterwards nothing listens on it and a connect is
    // refused at once. This block stays last in the test, because the simulator is not started
    // again.
    const uint16_t port = sim_->Port();
    sim_->Stop();
    std::string ini =
        Ini(false) + kQuickWatch + "AMS5.20.41.118.1.1=127.0.0.1:" + std::to_string(port) + "\n";
    const ProgramRun run =
        StartWith(ini, head + "tag Word unit=Runtime1 type=8 address=0 width=16 read\n", "--json --once");
    // Exit code 4 stands for a run without a connection, unlike 3, where the device was reached.
    EXPECT_EQ(run.Exit, 4) << run.Err << run.Out;
    ASSERT_TRUE(run.LastRead.count("Word")) << run.Out;
    EXPECT_EQ(JsonField(run.LastRead.at("Word"), "error"), "23");
    const std::string causes = CausesText(run.LastRead.at("Word"));
    // The driver reports the Winsock number 10061 on every platform this test runs on, so there is
    // no separate expectation for Linux.
    EXPECT_NE(causes.find("WSAError: 10061"), std::string::npos) << causes;
    EXPECT_NE(causes.find("10061 WSAECONNREFUSED: connection refused"), std::string::npos) << causes;
    bool failed = false;
    for (const std::string &line : run.Lines) {
      // State and waiting time must be on the same line. The 1 second is WatchTime=1000 from
      // kQuickWatch.
      failed = failed ||
               (JsonField(line, "state") == "connect_failed" && JsonField(line, "next_attempt_s") == "1");
    }
    EXPECT_TRUE(failed) << run.Out;
  }
}

// A PLC that goes away and comes back: the port events say when the
// connection is lost, that the driver tries again after WatchTime, and when it is back.
TEST_F(HostProgram, PortEventsFollowAPlcThatGoesAwayAndComesBack) {
  const std::string head = std::string(kTags).substr(0, std::string(kTags).find("tag "));
  const uint16_t port = sim_->Port();
  const std::string ini = Ini(true) + kQuickWatch;
  const std::string tags = head + "tag Word unit=Runtime1 type=8 address=0 width=16 read period=100ms\n";
#if defined(_WIN32)
  const char *options = "--json --duration 40";
  const int pauseMs = 6000;
#else
  const char *options = "--json --duration 8";
  const int pauseMs = 2500;
#endif
  ProgramRun run;
  // The program needs a thread of its own, because std::system blocks while this test stops and
  // restarts the simulator. run belongs to that thread until join and must not be read before it.
  std::thread program([&] { run = StartWith(ini, tags, options); });
  // Waits for real traffic, up to 60 s, so the connection is known to exist before it is cut. The
  // result is only kept here: an ASSERT at this point would leave the function with the thread
  // still joinable, which ends the whole process.
  const bool served = sim_->WaitForRequests(3, 60000);
  sim_->Stop();
  // The pause must be longer than WatchTime (1 s) so that at least one attempt to reconnect fails,
  // and short enough that the run still has time to connect again: 2.5 s of 8 s, or 6 s of 40 s
  // under Wine.
  std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  // The same port again; its last connections may hold it for a moment.
  plcsim::SimulatorConfig config;
  config.TcpPort = port;
  std::string error;
  bool restarted = false;
  // Up to 100 attempts 100 ms apart, about 10 s in all. A new simulator is built for each attempt,
  // so none starts from the state of a failed one.
  for (int attempt = 0; attempt < 100 && !restarted; ++attempt) {
    sim_ = std::make_unique<plcsim::PlcSimulator>(config);
    restarted = sim_->Start(&error);
    if (!restarted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // From here on run is complete and may be read, and an ASSERT may leave the function.
  program.join();
  ASSERT_TRUE(served) << run.Err;
  ASSERT_TRUE(restarted) << error;
  EXPECT_EQ(run.Exit, 0) << run.Err << run.Out;
  std::vector<std::string> states;
  for (const std::string &line : run.Lines) {
    if (JsonField(line, "event") != "port") continue;
    const std::string state = JsonField(line, "state");
    // Repeats of a state are folded into one, so the sequence does not depend on how many attempts
    // failed: connected, disconnected, connect_failed, connect_failed, connected gives four
    // entries.
    if (states.empty() || states.back() != state) states.push_back(state);
    if (state == "disconnected" || state == "connect_failed") {
      EXPECT_EQ(JsonField(line, "next_attempt_s"), "1") << line;
    }
  }
  std::string all;
  for (const std::string &st : states) all += st + " ";
  // Five is the shortest full story: open, connected, disconnected, connect_failed, connected. It
  // is an ASSERT because the lines below index into the list.
  ASSERT_GE(states.size(), 5u) << all << "\n" << run.Out;
  EXPECT_EQ(states[0], "open") << all;
  EXPECT_EQ(states[1], "connected") << all;
  EXPECT_EQ(states[2], "disconnected") << all;
  EXPECT_EQ(states.back(), "connected") << all;
  EXPECT_NE(all.find("connect_failed"), std::string::npos) << all;
  // The tag failed while the PLC was away and reads again at the end.
  ASSERT_TRUE(run.LastRead.count("Word")) << run.Out;
  // Only the error is checked, not the value: the restarted simulator did not get the memory that
  // SetUp wrote.
  EXPECT_EQ(JsonField(run.LastRead.at("Word"), "error"), "0");
}

// The trace summary on the trace file the driver wrote in two runs of the
// program: one with an ADS error, one whose router refuses the connection.
TEST_F(HostProgram, TraceSummaryReadsTheDriversTraceFile) {
  const std::string head = std::string(kTags).substr(0, std::string(kTags).find("tag "));
  std::string ini = Ini(true) + kQuickWatch;
  // -1 has every bit set, so the trace file holds all levels including the frames that are decoded
  // further down. 14 is the length of "TraceLevel=313".
  ini.replace(ini.find("TraceLevel=313"), 14, "TraceLevel=-1");
  const std::string tags = head +
                           "tag Word unit=Runtime1 type=8 address=0 width=16 read\n"
                           "tag Far unit=Runtime1 type=8 address=40000 width=16 read\n";
  const ProgramRun first = StartWith(ini, tags, "--json --once");
  EXPECT_EQ(first.Exit, 3) << first.Err;
  const uint16_t port = sim_->Port();
  sim_->Stop();
  // The key now stands in the port's own section [ORVANTE.PLC1]. It names the port the simulator
  // has just left, so the second run is refused.
  const std::string refused =
      ini + "[ORVANTE.PLC1]\nAMS5.20.41.118.1.1=127.0.0.1:" + std::to_string(port) + "\n";
  const ProgramRun second = StartWith(refused, tags, "--json --once");
  EXPECT_EQ(second.Exit, 4) << second.Err;

  // Both runs used the same DATA directory, so this one file must hold them one after the other.
  const std::string traceFile = (dir_ / "data" / "ORVANTE" / "ORVANTE.log").string();
  size_t skipped = 0;
  const std::vector<tracetool::TraceLine> lines = tracetool::ParseTraceText(ReadFile(traceFile), &skipped);
  // Each line the driver wrote must be understood by the parser; a new line format in the driver
  // shows up here first.
  EXPECT_EQ(skipped, 0u);
  const std::vector<tracetool::RunSummary> runs = tracetool::Summarise(lines);
  // An ASSERT, because runs[0] and runs[1] are used below.
  ASSERT_EQ(runs.size(), 2u) << tracetool::RenderSummary(runs);
  for (const tracetool::RunSummary &run : runs) {
    EXPECT_TRUE(run.Started && run.Ended) << run.Number;
    ASSERT_EQ(run.Ports.size(), 1u);
    EXPECT_EQ(run.Ports[0].Name, "PLC1");
  }
  const tracetool::PortSummary &served = runs[0].Ports[0];
  EXPECT_EQ(served.Connects, 1);
  EXPECT_GE(served.AdsResults.count(1795), 1u) << tracetool::RenderSummary(runs);
  EXPECT_GE(served.FailuresByReason.count("32 ReadRequestFailed"), 1u) << tracetool::RenderSummary(runs);
  EXPECT_GE(served.Answered, 1);
  EXPECT_GE(served.TxFrames, 2u);
  // Nothing was dropped in the first run, so each frame sent has its answer.
  EXPECT_EQ(served.TxFrames, served.RxFrames);
  const tracetool::PortSummary &away = runs[1].Ports[0];
  EXPECT_EQ(away.Connects, 0);
  EXPECT_GE(away.FailedConnects, 1);
  EXPECT_GE(away.SocketErrors.count(10061), 1u) << tracetool::RenderSummary(runs);
  EXPECT_GE(away.FailuresByReason.count("23 ConnectionFailed"), 1u) << tracetool::RenderSummary(runs);

  // The frames decode: the device information request, and the device's answer with 1795.
  const std::string frames = tracetool::RenderFrames(lines, "PLC1");
  EXPECT_NE(frames.find("AMS command ReadDeviceInfo, state flags 0x4 (request)"), std::string::npos)
      << frames;
  EXPECT_NE(frames.find("1795 (0x703) invalid index offset"), std::string::npos) << frames;
  // Both addresses come from the test's own files: the target from the NetId in the port options
  // and the unit's address=851, the source NetId from LocalAmsAddress.
  EXPECT_NE(frames.find("AMS target 5.20.41.118.1.1:851, source 192.168.1.10.1.1:65534"), std::string::npos);

  // The program prints the same summary.
  const fs::path out = dir_ / "summary.txt";
  // The trace program is expected in the same directory as the host program.
  std::string command = Quote((fs::path(ProgramPath()).parent_path() / ORVANTE_TRACE_PROGRAM).string()) +
                        " " + Quote(traceFile) + " > " + Quote(out.string());
#if defined(_WIN32)
  command = "\"" + command + "\"";
#endif
  EXPECT_EQ(ExitCode(std::system(command.c_str())), 0);
  std::string printed = ReadFile(out);
  // Windows writes line ends as "\r\n" while RenderSummary uses '\n'. Without '\r' the two texts
  // can be compared as a whole.
  printed.erase(std::remove(printed.begin(), printed.end(), '\r'), printed.end());
  EXPECT_EQ(printed, tracetool::RenderSummary(runs));
}

// The device's and the router's codes show whatever the trace file is set to,
// and a trace file without frames in its TraceLevel gets none: the port's
// lines then go to the program, which keeps those of the port's level in its
// record.
TEST_F(HostProgram, TheRealCauseShowsWhateverTheTraceFileIsSetTo) {
  const std::string head = std::string(kTags).substr(0, std::string(kTags).find("tag "));
  const std::string tags = head + "tag Word unit=Runtime1 type=8 address=0 width=16 read\n";
  // Two ways for a reachable device to refuse: Stopped answers with an ADS result code, NoRoute
  // answers with an error in the AMS header, which never gets as far as an ADS result.
  enum class Plc { Stopped, NoRoute };
  // FramesInFile is whether the driver's own file must hold sent frames. Recorded is whether the
  // program must write its own record: only when a trace file is wanted but its level leaves out
  // the frames.
  const struct {
    const char *What;
    std::string Trace;  // the trace keys
    Plc State;
    std::string Cause;
    bool FramesInFile, Recorded;
  } cases[] = {
      {"shipped: file, level 57, stopped PLC", "TraceLevel=57\nTraceToLogFile=1\n", Plc::Stopped,
       "the device answered ADS result 1799 (0x707) device not ready", false, true},
      {"shipped: file, level 57, no route", "TraceLevel=57\nTraceToLogFile=1\n", Plc::NoRoute,
       "the AMS header carries error 7 (0x7) target machine not found", false, true},
      {"no file", "TraceLevel=57\nTraceToLogFile=0\n", Plc::Stopped, "ADS result 1799", false, false},
      {"file with every level", "TraceLevel=-1\nTraceToLogFile=1\n", Plc::Stopped, "ADS result 1799", true,
       false},
  };
  for (const auto &c : cases) {
    std::error_code ec;
    // Removes the trace and the record of the previous case, since both are searched for lines
    // that must be absent.
    fs::remove_all(dir_ / "data", ec);
    if (c.State == Plc::Stopped) sim_->SetRunning(false);
    if (c.State == Plc::NoRoute) {
      plcsim::Fault noRoute;
      noRoute.RouterError = 7;
      // Unlike a queued fault, this one applies until it is replaced, so it covers every request
      // of the run.
      sim_->SetFault(noRoute);
    }
    std::string ini = Ini(true) + kQuickWatch;
    // 32 is the length of both trace lines with their line ends: 14 + 1 + 16 + 1.
    ini.replace(ini.find("TraceLevel=313\nTraceToLogFile=1\n"), 32, c.Trace);
    const ProgramRun run = StartWith(ini, tags, "--json --once");
    // Both settings are undone whatever the case was, so the next one starts with a running,
    // reachable device.
    sim_->SetRunning(true);
    sim_->SetFault(plcsim::Fault{});
    EXPECT_NE(run.Out.find(c.Cause), std::string::npos) << c.What << "\n" << run.Out << run.Err;
    EXPECT_EQ(run.Out.find("no reason line"), std::string::npos) << c.What << "\n" << run.Out;
    EXPECT_EQ(run.Err.find("TraceLevel has no 128"), std::string::npos) << c.What << "\n" << run.Err;
    const std::string trace = ReadFile(dir_ / "data" / "ORVANTE" / "ORVANTE.log");
    // In the case without a trace file the text is empty, so "no frames" holds there too.
    EXPECT_EQ(trace.find("AdsTcpSend") != std::string::npos, c.FramesInFile) << c.What << "\n" << trace;
    const fs::path recordPath = dir_ / "data" / "ORVANTE" / "orvante-host.log";
    EXPECT_EQ(fs::exists(recordPath), c.Recorded) << c.What;
    if (c.Recorded) {
      const std::string record = ReadFile(recordPath);
      // Level 57: failures (the driver's answer among them), connection, device information; no frames, no
      // reads.
      EXPECT_NE(record.find("(Reason: "), std::string::npos) << c.What << "\n" << record;
      EXPECT_NE(record.find("ADSThread: Connected to device"), std::string::npos) << record;
      EXPECT_EQ(record.find("AdsTcpSend"), std::string::npos) << record;
      EXPECT_EQ(record.find("recv ADS Data"), std::string::npos) << record;
      EXPECT_EQ(record.find("DCB single read req"), std::string::npos) << record;
    }
  }
}

// --check reads the parameter file and the tag list as a run does and stops
// before the driver loads: what the driver would refuse or misread is listed
// with its file and line, once.
TEST_F(HostProgram, CheckFindsWhatTheDriverWouldRefuse) {
  const std::string tags = std::string(kTags).substr(0, std::string(kTags).find("tag ")) +
                           "tag Word unit=Runtime1 type=8 address=0 width=16 read\n";
  const std::string ini = Ini(true);
  // Takes its text by value, so ini itself stays whole for the next row. A piece that is not found
  // makes erase throw, so no row can silently test an unchanged file.
  auto without = [](std::string text, const std::string &what) {
    text.erase(text.find(what), what.size());
    return text;
  };
  std::string broken = ini;
  broken.replace(broken.find("[ORVANTE]"), 9, "[ORVANTE");
  // Each row has a single defect, so the report can be checked for exactly one mistake. A missing
  // DATA is only a warning and keeps exit code 0.
  const struct {
    const char *What;
    std::string Ini, Tags;
    int Exit;
    std::string Err;
  } cases[] = {
      {"healthy", ini, tags, 0, "holds 1 port(s), 1 unit(s), 1 tag(s) and 0 write(s) without a mistake"},
      {"five numbers", ini,
       std::string(tags).replace(tags.find("AMS5.20.41.118.1.1"), 18, "AMS5.20.41.118.1"), 2,
       "tags.txt:2: port 'PLC1': options=\"AMS5.20.41.118.1\" hold no AMS NetId"},
      {"no driver section", without(ini, "[ORVANTE]\n"), tags, 2, "Nerovis.INI: no [ORVANTE] section"},
      {"no LocalAmsAddress", without(ini, "LocalAmsAddress=192.168.1.10.1.1\n"), tags, 2,
       "no LocalAmsAddress (this computer's AMS NetId) in [ORVANTE] or [ORVANTE.PLC1]"},
      {"unterminated header", broken, tags, 2, "Nerovis.INI:3: the section header '[ORVANTE' has no ']'"},
      {"no DATA", without(ini, "DATA=" + (dir_ / "data").string() + "\n"), tags, 0,
       "warning: no DATA in [NVEDIT]: the driver would write its trace file below the filesystem root"},
  };
  for (const auto &c : cases) {
    const ProgramRun run = StartWith(c.Ini, c.Tags, "--check");
    EXPECT_EQ(run.Exit, c.Exit) << c.What << "\n" << run.Err;
    const size_t at = run.Err.find(c.Err);
    EXPECT_NE(at, std::string::npos) << c.What << "\n" << run.Err;
    // Searching again from one character further on finds a second copy of the message, if there
    // is one.
    if (at != std::string::npos) {
      EXPECT_EQ(run.Err.find(c.Err, at + 1), std::string::npos) << run.Err;
    }  // once
    EXPECT_EQ(run.Err.find("NVRegion:"), std::string::npos) << c.What << "\n" << run.Err;
    if (c.Exit == 2) {
      EXPECT_NE(run.Err.find("1 mistake(s)"), std::string::npos) << c.What << "\n" << run.Err;
    }
  }
  // Holds for all the rows together: not one --check run connected or created the driver's
  // directory. It must stand before the real run below, which does connect.
  EXPECT_EQ(sim_->ConnectionCount(), 0);
  EXPECT_FALSE(fs::exists(dir_ / "data" / "ORVANTE"));

  // A run without DATA writes the driver's trace beside the parameter file.
  const ProgramRun run =
      StartWith(without(ini, "DATA=" + (dir_ / "data").string() + "\n"), tags, "--json --once");
  EXPECT_EQ(run.Exit, 0) << run.Err;
  EXPECT_TRUE(fs::exists(dir_ / "orvante-data" / "ORVANTE" / "ORVANTE.log")) << run.Err;
}

// --info connects each port and prints its device's version, name and
// state; --read and --write GROUP:OFFSET:TYPE[:COUNT] name values without tags.
TEST_F(HostProgram, InfoAndAdHocValuesNeedNoTags) {
  // Leaves the board, port and unit lines and no tag at all.
  const std::string tags = std::string(kTags).substr(0, std::string(kTags).find("tag "));
  const ProgramRun info = StartWith(Ini(true), tags, "--info --plain");
  EXPECT_EQ(info.Exit, 0) << info.Err << info.Out;
  EXPECT_NE(info.Out.find("Port PLC1: connected"), std::string::npos) << info.Out;
  EXPECT_NE(
      info.Out.find("  Unit Runtime1 (ADS port 851): version v3.1.0 (Build 77), name \"Plc30 App\"; online"),
      std::string::npos)
      << info.Out;

  // Offsets here are bytes, unlike the element addresses of the tag list: 16416:4:udint is the
  // same value as the tag Long with address=1 width=32. The group may be given in hex or decimal.
  const ProgramRun values =
      StartWith(Ini(true), tags,
                "--json --read 0x4020:0:uint16 --read 16416:4:udint --read 0x4020:2:int:1 "
                "--read 0x4020:16:string:16 --read 0xF020:0:byte --write 0x4020:64:lreal=-0.25 "
                "--write 0x4020:72:dint=-2");
  EXPECT_EQ(values.Exit, 0) << values.Err << values.Out;
  const struct {
    const char *Address, *Value;
  } reads[] = {{"0x4020:0:uint16", "4660"},
               {"16416:4:udint", "3735928559"},
               {"0x4020:2:int:1", "-5"},
               {"0x4020:16:string:16", "Known text"},
               {"0xF020:0:byte", "15"}};
  // The address text, spelled just as on the command line, serves as the tag name in the output,
  // so it is also the key in LastRead.
  for (const auto &r : reads) {
    ASSERT_TRUE(values.LastRead.count(r.Address)) << r.Address << "\n" << values.Out << values.Err;
    EXPECT_EQ(JsonField(values.LastRead.at(r.Address), "value"), r.Value) << values.LastRead.at(r.Address);
  }
  // -0.25 as a double is 0xBFD0000000000000, stored with the lowest byte first; the dint -2 below
  // is 0xFFFFFFFE.
  EXPECT_EQ(sim_->ReadMemory(kMemory, 64, 8), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0xD0, 0xBF}));
  EXPECT_EQ(sim_->ReadMemory(kMemory, 72, 4), (std::vector<uint8_t>{0xFE, 0xFF, 0xFF, 0xFF}));

  // One mistake for each part of the notation, all found before a run starts: an offset that does
  // not fit the type's size, an unknown group, an unknown type name, an unknown port, and a value
  // out of range (an int16 ends at 32767).
  const struct {
    const char *Options, *Err;
  } refused[] = {{"--read 0x4020:3:int16", "offset 3 is no multiple of 2 bytes"},
                 {"--read 0x5000:0:int16", "the driver reads the index groups 0xF020"},
                 {"--read 0x4020:0:float", "'float' is no type"},
                 {"--read 0x4020:0:int16 --port PLC9", "the tag list defines no port 'PLC9'"},
                 {"--write 0x4020:0:int16=70000", "'70000' is not a value of tag '0x4020:0:int16'"}};
  for (const auto &r : refused) {
    const ProgramRun run = StartWith(Ini(true), tags, std::string("--json ") + r.Options);
    EXPECT_EQ(run.Exit, 2) << r.Options << "\n" << run.Err;
    EXPECT_NE(run.Err.find(r.Err), std::string::npos) << r.Options << "\n" << run.Err;
  }
}

// The exit code says what happened, so a script can tell a healthy run, a tag
// whose last answer was an error and a run without a connection apart.
TEST_F(HostProgram, ExitCodesTellScriptsWhatHappened) {
  // The codes as the tests use them: 0 for a healthy run, 1 when the driver refuses to open the
  // port, 2 for a mistake found before the driver loads, 3 when a tag's last answer was an error,
  // 4 when there was no connection.
  const std::string head = std::string(kTags).substr(0, std::string(kTags).find("tag "));
  const std::string word = "tag Word unit=Runtime1 type=8 address=0 width=16 read\n";
  const std::string farTag = "tag Far unit=Runtime1 type=8 address=40000 width=16 read\n";
  // Finds a port that refuses connections: a second simulator takes a free one, the number is
  // noted, and the simulator is stopped again. sim_ keeps running for the other cases. If the
  // start fails, port 1 stands in.
  const uint16_t refusedPort = [] {
    plcsim::SimulatorConfig config;
    config.TcpPort = 0;
    plcsim::PlcSimulator gone(config);
    std::string error;
    if (!gone.Start(&error)) return uint16_t{1};
    const uint16_t port = gone.Port();
    gone.Stop();
    return port;
  }();
  enum class Peer { Serves, DropsEveryAnswer, Refuses };
  const struct {
    const char *What;
    Peer Plc;
    std::string Tags, Options;
    int Exit;
    std::string Err;
  } cases[] = {
      {"healthy", Peer::Serves, word, "--json --once", 0, ""},
      {"an ADS error", Peer::Serves, word + farTag, "--json --once", 3,
       "the last answer of Far was a driver error"},
      {"refused connect", Peer::Refuses, word, "--json --once", 4, "no connection: Word got no answer or 23"},
      // The unit open waits for the device information: --duration ends that wait.
      {"no answers, --duration", Peer::DropsEveryAnswer, word, "--json --duration 2", 4,
       "open was not answered before the run's --duration ended"},
      {"no answers, --count", Peer::DropsEveryAnswer, word, "--json --count 2 --duration 3", 4,
       "open was not answered before the run's --duration ended"},
  };
  // The cases without answers leave out kQuickWatch on purpose. With WatchTime=1000 the wait for
  // the open would end after 0.75 s, before the --duration of 2 or 3 s that these cases are about.
  for (const auto &c : cases) {
    // Without an answer the unit open waits three quarters of WatchTime (here 22.5 s).
    std::string ini = Ini(c.Plc != Peer::Refuses) + (c.Plc == Peer::DropsEveryAnswer ? "" : kQuickWatch);
    // Added to Ini(false), so the file holds one router key for this NetId and not two.
    if (c.Plc == Peer::Refuses) ini += "AMS5.20.41.118.1.1=127.0.0.1:" + std::to_string(refusedPort) + "\n";
    if (c.Plc == Peer::DropsEveryAnswer) {
      // Drops every request, the one for the device information included, so even the unit open
      // stays unanswered. The time-out test above drops only the reads.
      sim_->OnRequest([this](const plcsim::RecordedRequest &) {
        plcsim::Fault drop;
        drop.Drop = true;
        sim_->QueueFault(drop);
      });
    }
    const ProgramRun run = StartWith(ini, head + c.Tags, c.Options);
    // Harmless where no callback was set, and needed after the cases that set one, since all cases
    // share the simulator.
    sim_->OnRequest(nullptr);
    EXPECT_EQ(run.Exit, c.Exit) << c.What << "\n" << run.Err << run.Out;
    if (!c.Err.empty()) {
      EXPECT_NE(run.Err.find(c.Err), std::string::npos) << c.What << "\n" << run.Err;
    }
  }
}

// Every line of --json is one valid JSON document: values in the notation a
// write was given in come out as numbers, texts are escaped once, bytes beyond
// ASCII as \u escapes.
TEST_F(HostProgram, JsonLinesAreValidDocuments) {
  // Holds what a JSON writer has to treat specially: quotes, a backslash and a byte beyond ASCII.
  // The zero ends the text. The 13 bytes cover all ten characters of the "Known text" from SetUp.
  const std::vector<uint8_t> text = {'s', 'a', 'y', ' ', '"', 'h', 'i', '"', ' ', '\\', ' ', 0xE9, 0};
  sim_->WriteMemory(kMemory, 16, text);
  const ProgramRun run = Start(kTags, "--write SetPoint=0x10 --write Note=ab --every");
  ASSERT_EQ(run.Exit, 0) << run.Err << run.Out;
  ASSERT_FALSE(run.Lines.empty());
  // JsonField would accept many broken lines because it only searches for a key; JsonCheck reads
  // the whole line against the grammar.
  for (const std::string &line : run.Lines) EXPECT_TRUE(JsonCheck(line).Valid()) << line;
  ASSERT_EQ(run.Writes.size(), 2u) << run.Out;
  // 0x10 on the command line must come out as the number 16, without quotes. The comma in the
  // pattern makes sure that the number ends there.
  EXPECT_NE(run.Writes[0].find("\"value\":16,"), std::string::npos) << run.Writes[0];
  EXPECT_NE(run.Writes[1].find("\"value\":\"ab\","), std::string::npos) << run.Writes[1];
  ASSERT_TRUE(run.LastRead.count("Greeting"));
  EXPECT_NE(run.LastRead.at("Greeting").find("\"value\":\"say \\\"hi\\\" \\\\ \\u00e9\""), std::string::npos)
      << run.LastRead.at("Greeting");
}

// --every gives a line for every answer (not only for changes), --utc and
// --local stamp them with the wall clock, --csv writes rows under a header.
TEST_F(HostProgram, EveryAnswerTimeStampsAndCsv) {
  const std::string head = std::string(kTags).substr(0, std::string(kTags).find("tag "));
  const std::string tags = head + "tag Word unit=Runtime1 type=8 address=0 width=16 read period=10ms\n";
  // 9 stands for a digit, ~ for + or -.
  const std::string utc = "9999-99-99T99:99:99.999Z", local = "9999-99-99T99:99:99.999~99:99";
  auto shaped = [](const std::string &text, const std::string &shape) {
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
      const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
      // Reads as three rules: a 9 in the shape needs a digit, a ~ needs a plus or minus, and any
      // other character must be the same in both. So 12:30 fits 99:99, but 1a:30 does not.
      if (shape[i] == '9' ? !digit : shape[i] == '~' ? text[i] != '+' && text[i] != '-' : text[i] != shape[i])
        return false;
    }
    return true;
  };
  // The value never changes, so three reads give one line without --every and three with it. A
  // null Stamp means that the line must carry no time field.
  const struct {
    std::string Options;
    int WordLines;
    const std::string *Stamp;
  } cases[] = {
      {"--json --count 3", 1, nullptr},
      {"--json --count 3 --every", 3, nullptr},
      {"--json --count 3 --every --utc", 3, &utc},
      {"--json --count 2 --every --local", 2, &local},
  };
  for (const auto &c : cases) {
    const ProgramRun run = StartWith(Ini(true), tags, c.Options);
    EXPECT_EQ(run.Exit, 0) << c.Options << "\n" << run.Err;
    int words = 0;
    for (const std::string &line : run.Lines) {
      if (JsonField(line, "event") != "read") continue;
      ++words;
      if (c.Stamp != nullptr)
        EXPECT_TRUE(shaped(JsonField(line, "time"), *c.Stamp)) << c.Options << ": " << line;
      else
        EXPECT_EQ(JsonField(line, "time"), "") << line;
    }
    EXPECT_EQ(words, c.WordLines) << c.Options << "\n" << run.Out;
  }
  const ProgramRun csv = StartWith(Ini(true), tags, "--csv --count 3 --every --utc");
  ASSERT_EQ(csv.Exit, 0) << csv.Err;
  // The header and three read rows at least; rows for other events, such as those of the port, may
  // come in between.
  ASSERT_GE(csv.Lines.size(), 4u) << csv.Out;
  EXPECT_EQ(csv.Lines[0],
            "time,event,name,port,value,raw,error,error_name,status,status_name,ms,detail,simulated");
  int rows = 0;
  for (size_t i = 1; i < csv.Lines.size(); ++i) {
    const std::string &row = csv.Lines[i];
    // 13 columns make 12 commas, which also holds for rows with empty fields. Counting them works
    // as long as no field of this run contains a comma itself.
    EXPECT_EQ(std::count(row.begin(), row.end(), ','), 12) << row;
    EXPECT_TRUE(shaped(row.substr(0, row.find(',')), utc)) << row;
    // The raw column holds the bytes in memory order, so 4660 = 0x1234 stands beside 3412. The
    // pattern stops before the ms column, whose number differs from run to run.
    if (row.find(",read,Word,PLC1,4660,3412,0,Ok,0,Ok,") != std::string::npos) ++rows;
  }
  EXPECT_EQ(rows, 3) << csv.Out;
}

// REAL and LREAL tags, read and written, in every output mode.
TEST_F(HostProgram, FloatTagsInEveryOutputMode) {
  const std::string head = std::string(kTags).substr(0, std::string(kTags).find("tag "));
  sim_->WriteMemory(kMemory, 64, {0x00, 0x00, 0xC0, 0x3F});                          // 1.5f
  sim_->WriteMemory(kMemory, 72, {0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xF1, 0x3F});  // 1.1
  // No tag gives a width; the expected values show that raw=real counts in 4 bytes and raw=lreal
  // in 8. Real at 16 is byte 64, LReal at 9 is byte 72 and Out at 20 is byte 80.
  const std::string tags = head +
                           "tag Real unit=Runtime1 type=8 address=16 raw=real read\n"
                           "tag LReal unit=Runtime1 type=8 address=9 raw=lreal read\n"
                           "tag Out unit=Runtime1 type=8 address=20 raw=real read write\n";
  // The same numbers look different by mode: JSON prints 1.1, while plain and CSV print 17 digits,
  // 1.1000000000000001. The character after each value is part of the pattern, so a longer number
  // does not match.
  const struct {
    const char *Mode;
    std::string Real, LReal, Out;
  } cases[] = {
      {"--json", "\"value\":1.5,", "\"value\":1.1,", "\"value\":-2.25,"},
      {"--plain", "value=1.5 ", "value=1.1000000000000001 ", "value=-2.25 "},
      {"--csv", ",1.5,0000C03F,", ",1.1000000000000001,9A9999999999F13F,", ",-2.25,000010C0,"},
  };
  for (const auto &c : cases) {
    const ProgramRun run = StartWith(Ini(true), tags, std::string(c.Mode) + " --once --write Out=-2.25");
    ASSERT_EQ(run.Exit, 0) << c.Mode << "\n" << run.Err << run.Out;
    // Looks for both words anywhere in a line, because JsonField cannot read plain or CSV output.
    // It returns an empty text when no line has both, and the search for the value then fails.
    auto line = [&](const std::string &tag, const char *event) {
      for (const std::string &l : run.Lines) {
        if (l.find(tag) != std::string::npos && l.find(event) != std::string::npos) return l;
      }
      return std::string();
    };
    EXPECT_NE(line("Real", "read").find(c.Real), std::string::npos) << c.Mode << "\n" << run.Out;
    EXPECT_NE(line("LReal", "read").find(c.LReal), std::string::npos) << c.Mode << "\n" << run.Out;
    EXPECT_NE(line("Out", "write").find(c.Out), std::string::npos) << c.Mode << "\n" << run.Out;
    // -2.25 as a float is 0xC0100000, stored with the lowest byte first.
    EXPECT_EQ(sim_->ReadMemory(kMemory, 80, 4), (std::vector<uint8_t>{0x00, 0x00, 0x10, 0xC0}));
  }
}

#if !defined(_WIN32)
// A reader that stops reading (`| head -2`) ends the run cleanly: the
// documented exit code instead of a death by SIGPIPE, the parameter file copy
// removed, the driver unloaded (its trace ends with its shut-down line).
TEST_F(HostProgram, AClosedPipeEndsTheRunCleanly) {
  // The driver reads a copy of the parameter file with the trace levels the program needs.
  std::string ini = Ini(true);
  ini.replace(ini.find("TraceLevel=313"), 14, "TraceLevel=8+256");
  WriteFile(dir_ / "Nerovis.INI", ini);
  WriteFile(dir_ / "tags.txt", kTags);
  const fs::path out = dir_ / "out.txt", err = dir_ / "err.txt", rc = dir_ / "rc.txt";
  // The braces keep the program and the echo in the same part of the pipe, so $? is the program's
  // own exit code. Outside them the shell would report the status of head. The 30 s are an upper
  // limit; the closed pipe should end the run much earlier.
  const std::string command = "{ " + Quote(ProgramPath()) + " --json --every --duration 30 --ini " +
                              Quote((dir_ / "Nerovis.INI").string()) + " --tags " +
                              Quote((dir_ / "tags.txt").string()) + " 2> " + Quote(err.string()) +
                              "; echo $? > " + Quote(rc.string()) + "; } | head -2 > " + Quote(out.string());
  // This is the status of head, the last command of the pipe. The program's own code is in rc.txt.
  ASSERT_EQ(ExitCode(std::system(command.c_str())), 0);
  // The line end comes from echo. A program killed by SIGPIPE would leave 141 here, which is 128 +
  // 13.
  EXPECT_EQ(ReadFile(rc), "0\n") << ReadFile(err);
  const std::string errors = ReadFile(err);
  EXPECT_NE(errors.find("standard output was closed; stopping"), std::string::npos) << errors;
  const size_t at = errors.find("the driver reads ");
  ASSERT_NE(at, std::string::npos) << errors;
  // Cuts the path of the copy out of the message: 17 is the length of "the driver reads ", and the
  // path ends before ", a copy".
  const std::string copy = errors.substr(at + 17, errors.find(", a copy", at) - at - 17);
  // Checks the parent directory, not just the file, so an empty directory left behind fails the
  // test as well.
  EXPECT_FALSE(fs::exists(fs::path(copy).parent_path())) << copy;
  const std::string trace = ReadFile(dir_ / "data" / "ORVANTE" / "ORVANTE.log");
  // The driver writes this line while it shuts down, so a process that merely died would not leave
  // it in the trace.
  EXPECT_NE(trace.rfind("ExitInstance (driver was shutdown)"), std::string::npos);
  const std::string printed = ReadFile(out);
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 2) << printed;
}
#endif

}  // namespace
