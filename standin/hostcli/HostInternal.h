// The host program's internals, shared by its parts: the requests it hands the
// driver, the state of its ports and units, and the Host that runs them. The
// parts: HostStartup.cpp (configuration, driver load, ports and units open),
// HostRun.cpp (the run loop and shutdown), HostCauses.cpp (the driver's trace
// lines and the failure causes), HostOutput.cpp (the output modes).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Display.h"
#include "HostAbi.h"
#include "Options.h"
#include "Platform.h"
#include "PlcSimulator.h"
#include "StandInHost.h"
#include "TagList.h"
#include "TraceCauses.h"
#include "WriteList.h"

namespace hostcli {
namespace host {

using Clock = std::chrono::steady_clock;

enum class RequestKind { Read, Write, UnitOpen };

// One DCB of the host with the memory its command needs. The DCB comes first,
// so the completion function finds the request from the record's address.
struct Request {
  DCB Dcb;
  uint8_t HostTail[16];
  alignas(8) uint8_t Data[kDcbDataAreaSize + 4];
  UnitOpenRecord UnitOpen;
  RequestKind Kind;
  int Index;         // tag index (read, write) or unit index (unit open)
  int Write;         // index in the write list (write)
  int Answers;       // completions since the request was sent; guarded by the box lock
  bool Outstanding;  // sent and not yet handed back (main thread only)
  Clock::time_point Sent;
};
static_assert(std::is_standard_layout<Request>::value, "the DCB must sit at the start of a request");

// Completed requests, handed from the driver's threads to the main loop.
struct CompletionBox {
  std::mutex Lock;
  std::condition_variable Wake;
  std::vector<Request *> Done;
  uint64_t Twice = 0;
};

CompletionBox &Box();
int32_t ORV_CDECL OnCompletion(DCB *dcb);

// The host trace function (command 15) of the port with this index.
HostTraceFn TraceFunctionOf(int port);

// Zero-filled memory with an alignment that suits any record the driver keeps in it.
class Block {
 public:
  explicit Block(size_t size) : size_(size ? size : 1) {
    data_ = ::operator new(size_, std::align_val_t(64));
    std::memset(data_, 0, size_);
  }
  ~Block() { ::operator delete(data_, std::align_val_t(64)); }
  Block(const Block &) = delete;
  Block &operator=(const Block &) = delete;
  void *Data() const { return data_; }

 private:
  size_t size_;
  void *data_;
};

// At most max characters of a text the driver owns, up to its zero.
std::string BoundedText(const char *p, size_t max);

struct PortState {
  int Def = -1;
  int16_t Index = -1;
  bool Open = false;
  std::unique_ptr<Block> Memory, Units;
  std::vector<uint8_t> OpenRecord;
  PortRow Row;
  std::unique_ptr<CauseTracker> Causes;
  // The port's own TraceLevel mask when the program keeps its lines in its
  // record instead of the driver's trace file (0: not recorded).
  uint32_t RecordMask = 0;
};

struct UnitState {
  int Port = -1;  // index in ports_
  int16_t Index = -1;
  bool Usable = false;
  bool Answered = false;  // the unit open was answered, with OpenError
  int32_t OpenError = 0;
};

// Where the driver puts the tag in ADS terms.
ItemKey ItemKeyOf(const TagDef &tag);
// The router key name of the port's NetId ("AMS<netid>" when it has none).
std::string RouterKey(const PortDef &def);
// The port's value of a per-port key: its own section wins over [ORVANTE].
std::string PortString(const std::string &port, const char *key, const char *deflt);
int32_t PortInt(const std::string &port, const char *key, int32_t deflt);

// The host: checks the configuration, loads the driver, starts it as a SCADA
// host does, polls and writes the tags, shows them, and shuts down.
class Host {
 public:
  Host(const Options &options, std::string programDirectory)
      : options_(options), programDirectory_(std::move(programDirectory)) {}
  int Run();

 private:
  bool CheckConfiguration();
  void ReplaceTags(std::vector<Diagnostic> *errors);
  void PrintInfo();
  bool PrepareParameters();
  bool StartDriver();
  bool OpenPorts();
  bool OpenUnits();
  void Poll();
  void Shutdown();
  void Issue(Request &r);
  void Handle(Request &r);
  void FetchStatistics(bool emit);
  void Emit(const Event &e);
  void Write(const std::string &text);
  std::vector<Cause> CausesOf(const Request &r, const ItemKey *key);
  void DrainTraces();
  void Record(const std::string &line);
  bool RoundsDone() const;
  void Draw();
  std::string Heading(const std::string &title) const;
  double Now() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }
  void Notice(const std::string &text) { std::fprintf(stderr, "orvante-host: %s\n", text.c_str()); }
  std::string TracePath() const;
  // When --duration ends the run (never without it).
  Clock::time_point RunEnd() const {
    return options_.DurationSeconds > 0
               ? start_ + std::chrono::milliseconds(static_cast<int64_t>(options_.DurationSeconds * 1000))
               : Clock::time_point::max();
  }
  int ExitCode();

  Options options_;
  std::string programDirectory_;
  OutputMode mode_ = OutputMode::Plain;
  bool colour_ = false;
  TagList tags_;
  std::vector<WriteRequest> writes_;
  std::string dataDirectory_;
  std::string iniText_;
  std::string parameterFile_, generatedFile_;
  uint32_t watchTimeMs_ = 30000;
  std::unique_ptr<plcsim::PlcSimulator> simulator_;
  standin::DriverLibrary driver_;
  const DriverInfoRecord *info_ = nullptr;
  std::vector<PortState> ports_;
  std::vector<UnitState> units_;
  std::vector<std::unique_ptr<Request>> requests_;
  std::vector<Request *> reads_;
  std::vector<Clock::time_point> due_;
  std::vector<TagRow> rows_;
  std::vector<BoardRecord> boardRecords_;
  std::vector<PortRecord> portRecords_;
  Clock::time_point start_ = Clock::now();
  std::vector<int> readRounds_;
  size_t writesAnswered_ = 0;
  uint64_t droppedTraces_ = 0;
  uint64_t sent_ = 0, answered_ = 0;
  bool unitNotOpened_ = false;
  bool dataMissing_ = false;
  bool outputClosed_ = false;
  // The record of the trace lines of ports that write the trace file.
  std::vector<uint32_t> recordMasks_;  // by port of the tag list; 0: not recorded
  std::string recordPath_;
  std::unique_ptr<platform::TextAppendFile> record_;
  size_t recordByteLimit_ = 64;
  int64_t recordFileLimit_ = 100000000;
  bool recordFull_ = false;
  bool csvHeaderWritten_ = false;
};

}  // namespace host
}  // namespace hostcli
