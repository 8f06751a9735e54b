// The real driver library, loaded by path the way the host loads it, answers
// the host's first commands with the records laid out as the host reads them:
// the DCB and DriverInfo are checked byte by byte at the host's offsets (the
// 32-bit offsets in the Windows build; natively every pointer is 8 bytes wide).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "NVRegionControl.h"
#include "StandInHost.h"

namespace {

namespace fs = std::filesystem;

// Offsets of the DCB fields as the host reads them; fields after DataArea move
// by the widening of the pointer.
constexpr size_t kWide = sizeof(void *) - 4;
constexpr size_t kBusy = 12, kCmd = 13, kPortIndex = 14, kDataLength = 20, kDataArea = 22;
// kWide is 0 in a 32-bit build and 4 in a 64-bit one, so UnitIndex sits at 26 or 30. The offsets
// up to DataArea need no such term, because no pointer comes before them.
constexpr size_t kUnitIndex = 26 + kWide, kBitWidth = 29 + kWide, kHostStatus = 41 + kWide,
                 kHostStatus2 = 43 + kWide, kDriverError = 45 + kWide, kRequestTime = 49 + kWide,
                 kReserved2 = 53 + kWide, kCompletion = 57 + kWide;
static_assert(offsetof(DCB, Busy) == kBusy && offsetof(DCB, Cmd) == kCmd &&
                  offsetof(DCB, PortIndex) == kPortIndex && offsetof(DCB, DataLength) == kDataLength &&
                  offsetof(DCB, DataArea) == kDataArea && offsetof(DCB, UnitIndex) == kUnitIndex &&
                  offsetof(DCB, BitWidth) == kBitWidth && offsetof(DCB, HostStatus) == kHostStatus &&
                  offsetof(DCB, DriverError) == kDriverError && offsetof(DCB, RequestTime) == kRequestTime &&
                  offsetof(DCB, Completion) == kCompletion,
              "the test's offsets are the contract's");
// Not zero, so a driver that clears the whole record is caught as well as one that writes into the
// reserved bytes.
constexpr unsigned char kHostByte = 0xEE;

std::atomic<int> g_completions{0};
// -1 means that no completion has run since SetUp, which keeps that case apart from the expected
// 0.
std::atomic<int> g_busyAtCompletion{-1};

// Samples Busy during the callback itself. Once Call has returned, the final value of Busy no
// longer shows whether it was cleared before or after the completion ran.
int32_t ORV_CDECL Completion(DCB *dcb) {
  g_busyAtCompletion = reinterpret_cast<const unsigned char *>(dcb)[kBusy];
  ++g_completions;
  return 0;
}

// A request record as raw bytes, filled and read at the host's offsets. The
// host-reserved bytes hold a pattern that the driver must leave alone.
class RawDcb {
 public:
  RawDcb(int8_t cmd, int16_t port, void *data, int16_t dataLength) {
    // Zeroing must come first: the pattern and the fields below are written over it. Bytes 12 to
    // 15 get no pattern, since Busy, Cmd and PortIndex lie there.
    std::memset(bytes_, 0, sizeof bytes_);
    std::memset(bytes_, kHostByte, 12);
    std::memset(bytes_ + 16, kHostByte, 4);
    std::memset(bytes_ + kReserved2, kHostByte, 4);
    Set<int8_t>(kCmd, cmd);
    Set<int16_t>(kPortIndex, port);
    Set<int16_t>(kDataLength, dataLength);
    Set<void *>(kDataArea, data);
    // 77 is none of the results the tests expect (0, 18 or 8200), so a field the driver leaves
    // unwritten fails the check.
    Set<int16_t>(kHostStatus, 77);  // the dispatcher clears the result fields
    Set<int32_t>(kDriverError, 77);
    Set<DcbCompletionFn>(kCompletion, &Completion);
  }
  // Copies through memcpy because fields such as DataArea at offset 22 are not aligned for their
  // type.
  template <typename T>
  T Get(size_t offset) const {
    T value;
    std::memcpy(&value, bytes_ + offset, sizeof value);
    return value;
  }
  // T decides how many bytes are written, so callers name it. A plain 77 would deduce int and
  // write four bytes at HostStatus, running over HostStatus2 two bytes further on.
  template <typename T>
  void Set(size_t offset, T value) {
    std::memcpy(bytes_ + offset, &value, sizeof value);
  }
  DCB *Record() { return reinterpret_cast<DCB *>(bytes_); }
  bool HostBytesIntact() const {
    for (size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 16, 17, 18, 19}) {
      if (bytes_[i] != kHostByte) return false;
    }
    for (size_t i = kReserved2; i < kReserved2 + 4; ++i) {
      if (bytes_[i] != kHostByte) return false;
    }
    return true;
  }

 private:
  // Completion is the last field used: with 8-byte pointers it starts at 61 and ends before 69,
  // well inside the buffer.
  alignas(8) unsigned char bytes_[96];
};

// One loaded library serves the whole suite, so driver state such as the open port carries over
// from test to test. Only the completion counters are reset for each test.
class DriverAbiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new fs::path(
        fs::temp_directory_path() /
        ("orvante-abi-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count())));
    fs::create_directories(*folder_);
    std::string ini = (*folder_ / "Nerovis.INI").string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before Load hands its path to the driver.
    std::ofstream(ini, std::ios::binary) << "[NVEDIT]\r\nDATA=" << folder_->string() << "\r\n"
                                         << "[ORVANTE]\r\nIgnoreStartupErrors=1\r\n"
                                         << "LocalAmsAddress=127.0.0.1.1.1\r\n"
                                         // A router address where nothing listens: the port opens and
                                         // its connection thread keeps trying.
                                         << "AMS127.0.0.1.1.1=127.0.0.1:1\r\n";
    library_ = new standin::DriverLibrary;
    loadError_ = new std::string;
    // A failed load is not reported here; SetUp asserts it for each test and prints loadError_.
    library_->Load(standin::ExecutableFolder() + standin::DefaultDriverFileName(), ini, loadError_);
  }
  static void TearDownTestSuite() {
    // The port has to be closed while the library is still loaded, because the close command (12)
    // goes through library_. The folder is removed after the library is deleted, as the INI file
    // names it as the driver's DATA folder.
    if (portOpen_) {
      RawDcb close(12, 0, nullptr, 0);
      library_->Call(close.Record());
    }
    standin::ShutdownTimers();
    delete library_;
    // With an error code, remove_all reports a failed removal here instead of throwing out of the
    // teardown.
    std::error_code ignored;
    fs::remove_all(*folder_, ignored);
    delete folder_;
    delete loadError_;
  }
  void SetUp() override {
    ASSERT_TRUE(library_->Loaded()) << *loadError_;
    g_completions = 0;
    g_busyAtCompletion = -1;
  }
  // Calls Driver and checks what every completed request shows.
  static void CallAndExpectCompleted(RawDcb &dcb, int32_t driverError) {
    // Counts relative to the current value, since one test may complete several requests:
    // CommandsOfAnOpenPort can arrive here with the count already at 1 from Initialise.
    int before = g_completions;
    library_->Call(dcb.Record());
    EXPECT_EQ(dcb.Get<uint8_t>(kBusy), 0);
    EXPECT_EQ(dcb.Get<int32_t>(kDriverError), driverError);
    // Any driver error shows as the same HostStatus: error 18 gives 8200, as would error 23, and
    // DriverError alone tells them apart.
    EXPECT_EQ(dcb.Get<int16_t>(kHostStatus), driverError == 0 ? 0 : 8200);
    EXPECT_EQ(dcb.Get<int16_t>(kHostStatus2), 0);
    EXPECT_EQ(g_completions, before + 1);
    EXPECT_EQ(g_busyAtCompletion, 0) << "Busy is cleared before the completion function runs";
    EXPECT_TRUE(dcb.HostBytesIntact());
  }
  static void Initialise() {
    // The data area is the callback pointer followed by four zero bytes: 8 bytes in a 32-bit
    // build, 12 in a 64-bit one.
    unsigned char data[sizeof(HostCallbackFn) + 4] = {};
    HostCallbackFn callback = &standin::HostCallbackEntry;
    std::memcpy(data, &callback, sizeof callback);
    RawDcb dcb(0, 0, data, sizeof data);
    CallAndExpectCompleted(dcb, 0);
  }
  // Registers one board and port of this driver and opens the port once per run.
  static void OpenPort() {
    if (portTried_) return;
    // Set before the attempt, so a failed open is not repeated. portOpen_ then stays false and the
    // calling test reports it.
    portTried_ = true;
    Initialise();
    std::vector<unsigned char> info(8);
    RawDcb infoDcb(16, 0, info.data(), 8);
    library_->Call(infoDcb.Record());
    const unsigned char *record = nullptr;
    // The command returns the address of the driver's record, not a copy. The sizes the host must
    // allocate are read from it at offsets 2 (port) and 6 (unit).
    std::memcpy(&record, info.data(), sizeof record);
    uint16_t portSize = 0, unitSize = 0;
    std::memcpy(&portSize, record + 2, 2);
    std::memcpy(&unitSize, record + 6, 2);

    BoardRecord board{};
    board.OwnerName = "HOST";
    board.BoardName = "BOARD1";
    board.ProtocolName = "orvante";
    PortRecord port{};
    port.OwnerName = "HOST";
    port.PortName = "PORT1";
    port.BoardName = "BOARD1";
    // Must match the AMS key in the INI file written by SetUpTestSuite, whose value is the router
    // address for this port.
    port.SpecialOptions = "AMS127.0.0.1.1.1";
    RegistrationRecord registration{1, 1, &board, &port, "HOST"};
    RawDcb reg(18, 0, &registration, sizeof registration);
    library_->Call(reg.Record());
    if (reg.Get<int16_t>(kHostStatus) != 0) return;

    portMemory_ = new std::vector<unsigned char>(portSize);
    // Room for four units, the same number as slots below; change both together. With the unit
    // size of 556 that the DriverInfo test expects, this is 2224 bytes.
    unitMemory_ = new std::vector<unsigned char>(static_cast<size_t>(unitSize) * 4);
    // The name is the variable tail of the record: the 8 bytes after its offset hold "port1" and
    // its terminator, which take 6.
    std::vector<unsigned char> open(offsetof(PortOpenRecord, PortName) + 8);
    auto *openRecord = reinterpret_cast<PortOpenRecord *>(open.data());
    int16_t slots = 4;
    void *portPointer = portMemory_->data(), *unitPointer = unitMemory_->data();
    std::memcpy(open.data() + offsetof(PortOpenRecord, UnitSlots), &slots, sizeof slots);
    std::memcpy(open.data() + offsetof(PortOpenRecord, PortMemory), &portPointer, sizeof portPointer);
    std::memcpy(open.data() + offsetof(PortOpenRecord, Units), &unitPointer, sizeof unitPointer);
    std::strcpy(openRecord->PortName, "port1");  // names compare without regard to case
    // The port index goes in as -1 and the driver fills in the one it assigned, so the check for 0
    // below cannot pass on an untouched field.
    RawDcb openDcb(1, -1, open.data(), static_cast<int16_t>(open.size()));
    library_->Call(openDcb.Record());
    portOpen_ = openDcb.Get<int32_t>(kDriverError) == 0 && openDcb.Get<int16_t>(kPortIndex) == 0;
  }

  static fs::path *folder_;
  static standin::DriverLibrary *library_;
  static std::string *loadError_;
  static bool portTried_, portOpen_;
  static std::vector<unsigned char> *portMemory_, *unitMemory_;
};

fs::path *DriverAbiTest::folder_ = nullptr;
standin::DriverLibrary *DriverAbiTest::library_ = nullptr;
std::string *DriverAbiTest::loadError_ = nullptr;
bool DriverAbiTest::portTried_ = false;
bool DriverAbiTest::portOpen_ = false;
// Host memory of the open port: it must outlive the port, so it lives until the process ends.
std::vector<unsigned char> *DriverAbiTest::portMemory_ = nullptr;
std::vector<unsigned char> *DriverAbiTest::unitMemory_ = nullptr;

TEST_F(DriverAbiTest, LoadingReadsTheParameterFileAndMakesTheTraceFolder) {
  // SetUpTestSuite creates only the parent folder, so this one exists only if the driver found
  // DATA in the INI file.
  EXPECT_TRUE(fs::is_directory(*folder_ / "ORVANTE"));
}

TEST_F(DriverAbiTest, InitialiseIsCompletedWithSuccess) {
  Initialise();
}

TEST_F(DriverAbiTest, DriverInfoRecordIsLaidOutForTheHost) {
  unsigned char data[8];
  std::memset(data, 0, sizeof data);
  RawDcb dcb(16, 0, data, sizeof data);
  CallAndExpectCompleted(dcb, 0);
  const unsigned char *record = nullptr;
  std::memcpy(&record, data, sizeof record);
  ASSERT_NE(record, nullptr);
  auto word = [&](size_t at) {
    int16_t v;
    std::memcpy(&v, record + at, 2);
    return v;
  };
  auto dword = [&](size_t at) {
    int32_t v;
    std::memcpy(&v, record + at, 4);
    return v;
  };
  EXPECT_EQ(word(0), 2);
  uint16_t portContextSize;
  std::memcpy(&portContextSize, record + 2, 2);
  EXPECT_GT(portContextSize, 30000);  // the port record holds its frame buffers
  EXPECT_EQ(word(4), 0);
  EXPECT_EQ(word(6), 560);
  const int16_t words[] = {0, 256, 30, 256, 0, 0, 20, 10000};  // offsets 8 to 22
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(word(8 + 2 * i), words[i]) << "offset " << 8 + 2 * i;
  EXPECT_EQ(dword(24), 0);
  EXPECT_EQ(dword(28), 30000);
  char description[64] = "ORVANTE Driver v1.00.00.00004 ";
  char name[32] = "ORVANTE";
  EXPECT_EQ(std::memcmp(record + 32, description, sizeof description), 0)
      << std::string(reinterpret_cast<const char *>(record + 32), 64);
  EXPECT_EQ(std::memcmp(record + 96, name, sizeof name), 0);
}

TEST_F(DriverAbiTest, EmptyTextCommandWritesAZeroByte) {
  char text[8];
  std::memset(text, 'x', sizeof text);
  RawDcb dcb(13, 0, text, sizeof text);
  CallAndExpectCompleted(dcb, 0);
  EXPECT_EQ(text[0], '\0');
  // The untouched 'x' shows that the driver does not clear the whole buffer.
  EXPECT_EQ(text[1], 'x');
}

TEST_F(DriverAbiTest, PortCommandsForAPortThatIsNotOpenFailWith18) {
  Initialise();
  // OpenPort opens index 0, so none of these is open whichever order the tests run in.
  for (int16_t port : {int16_t{200}, int16_t{300}, int16_t{-1}}) {
    RawDcb dcb(2, port, nullptr, 0);
    CallAndExpectCompleted(dcb, 18);
    // Read unsigned, so a negative difference would appear as a huge value and fail too.
    EXPECT_LE(dcb.Get<uint32_t>(kRequestTime), 20000u) << "RequestTime holds the elapsed time";
  }
  EXPECT_GT(NVR_FailedDcbCount(), 0);
}

TEST_F(DriverAbiTest, CommandsOfAnOpenPort) {
  OpenPort();
  ASSERT_TRUE(portOpen_) << "the port did not open";
  // The same command that fails with 18 on a port that is not open.
  RawDcb accepted(2, 0, nullptr, 0);
  CallAndExpectCompleted(accepted, 0);

  // -1 is no expected size, so each of the three words must have been written by the driver.
  int16_t sizes[3] = {-1, -1, -1};
  RawDcb blocks(9, 0, sizes, sizeof sizes);
  blocks.Set<int16_t>(kBitWidth, 16);
  CallAndExpectCompleted(blocks, 0);
  EXPECT_EQ(sizes[0], 16);
  EXPECT_EQ(sizes[1], 120);
  EXPECT_EQ(sizes[2], 120);

  // The driver sets the first word to 1 and must leave the 5 behind it as it was.
  int16_t one[2] = {0, 5};
  RawDcb value(30, 0, one, sizeof one);
  CallAndExpectCompleted(value, 0);
  EXPECT_EQ(one[0], 1);
  EXPECT_EQ(one[1], 5);
}

}  // namespace
