// Trace destinations by level mask and host trace mode, the line and byte-dump
// format of the real trace file, the byte and text limits, and the file size
// limit with its reopen.
#include <chrono>
#include <future>
#include <thread>

#include "TraceFixture.h"

namespace {

using testsupport::FakePort;

// One row of the destination test. mask and toFile are the driver-wide pair when withPort is false
// and the port's own pair when it is true.
struct DestinationCase {
  bool withPort;
  uint32_t mask;  // driver-wide or port TraceLevel
  int32_t toFile;
  bool hostFunction;
  uint8_t mode;
  uint32_t level;
  bool expectFile;
  bool expectHost;
};

// A level matches a mask when they share a bit: 15 and 257 share 1, while 15 and 256 share none.
// In mode 0 a port mask of 256 becomes 256 + 7 = 263, so level 2 reaches the host and level 16
// does not.
const DestinationCase kDestinationCases[] = {
    // No port: the driver-wide pair decides, the host never gets the line.
    {false, 15, 1, false, 0, 8, true, false},
    {false, 15, 1, false, 0, 256, false, false},
    {false, 15, 1, false, 0, 257, true, false},
    {false, 15, 0, false, 0, 8, false, false},
    // Port: the file by the port's pair.
    {true, 256, 1, false, 0, 256, true, false},
    {true, 256, 0, false, 0, 256, false, false},
    {true, 256, 1, false, 0, 2, false, false},
    // Mode 0: the port's mask with 1, 2 and 4 added.
    {true, 256, 0, true, 0, 2, false, true},
    {true, 256, 0, true, 0, 256, false, true},
    {true, 256, 0, true, 0, 16, false, false},
    {true, 2, 1, true, 0, 2, true, true},
    // Mode 1: levels containing 4.
    {true, 0, 0, true, 1, 4, false, true},
    {true, 0, 0, true, 1, 5, false, true},
    {true, 0, 0, true, 1, 2, false, false},
    {true, 0, 0, true, 1, 257, false, false},
    // Mode 2: odd levels only.
    {true, 0, 0, true, 2, 257, false, true},
    {true, 0, 0, true, 2, 5, false, true},
    {true, 0, 0, true, 2, 4, false, false},
    // Any other mode: never.
    {true, 0x7FFFFFFF, 0, true, 3, 1, false, false},
};

class TraceFileTest : public TraceFixture {};

// The date and time at the start of every line; 9 stands for any digit.
const std::string kStamp = "9999.99.99\t99:99:99.999\t";
// Compares position by position with kStamp. The length check comes first, so the loop never reads
// past the shorter text.
bool MatchesStamp(const std::string &text) {
  if (text.size() != kStamp.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kStamp[i] == '9' ? !digit : text[i] != kStamp[i]) return false;
  }
  return true;
}

TEST_F(TraceFileTest, LevelMasksChooseDestinations) {
  // Index -1 keeps the port out of PortTable; Trace gets the record by pointer.
  FakePort port(-1);
  int row = 0;
  for (const DestinationCase &c : kDestinationCases) {
    SCOPED_TRACE("row " + std::to_string(row));
    HostCalls().clear();
    // For rows with a port the driver-wide pair is opened fully. A row that expects no file line
    // then proves that the port's pair decides.
    DriverTraceLevel = c.withPort ? 0x7FFFFFFF : c.mask;
    DriverTraceToLogFile = c.withPort ? 1 : c.toFile;
    port->TraceLevel = c.mask;
    port->TraceToLogFile = c.toFile;
    port->HostTraceMode = c.mode;
    port->HostTraceCallback = c.hostFunction ? RecordHostTrace : nullptr;
    // The file keeps the lines of earlier rows, so the row number makes each text unique. The
    // search includes the tab before it and the CR LF after it, so only a whole field matches.
    const std::string text = "destination row " + std::to_string(row) + ".";
    Trace(c.withPort ? port.get() : nullptr, c.level, nullptr, 0, "%s", text.c_str());
    EXPECT_EQ(FileText().find("\t" + text + "\r\n") != std::string::npos, c.expectFile);
    // ASSERT, because the next check reads element 0.
    ASSERT_EQ(HostCalls().size(), c.expectHost ? 1u : 0u);
    if (c.expectHost) {
      EXPECT_EQ(HostCalls()[0].text, text);
    }
    ++row;
  }
}

// Pins the exact layout: stamp, port name or "ORVANTE" without a port, text, CR LF. Bytes follow
// on a line of their own behind five tabs, each as two hex digits and a blank.
TEST_F(TraceFileTest, LineAndByteDumpFormat) {
  FakePort port(-1, "PLC1");
  port->TraceLevel = 128;
  port->TraceToLogFile = 1;
  const uint8_t bytes[] = {0x00, 0xab, 0x7f, 0x10};
  Trace(port.get(), 128, bytes, sizeof bytes, "AdsTcpSend %d bytes to %s", 4, "router");
  Trace(nullptr, 8, nullptr, 0, "no port");
  const std::string text = FileText();
  const std::string first = "PLC1\tAdsTcpSend 4 bytes to router\r\n\t\t\t\t\t00 ab 7f 10 \r\n";
  const std::string second = "ORVANTE\tno port\r\n";
  // The total length is checked first, which rules out extra output and keeps the substr positions
  // below in range.
  ASSERT_EQ(text.size(), 2 * kStamp.size() + first.size() + second.size()) << text;
  EXPECT_TRUE(MatchesStamp(text.substr(0, kStamp.size()))) << text;
  EXPECT_EQ(text.substr(kStamp.size(), first.size()), first);
  const size_t secondLine = kStamp.size() + first.size();
  EXPECT_TRUE(MatchesStamp(text.substr(secondLine, kStamp.size()))) << text;
  EXPECT_EQ(text.substr(secondLine + kStamp.size()), second);
  EXPECT_EQ(text.substr(4, 1), ".");  // four-digit year
  EXPECT_GE(std::stoi(text.substr(0, 4)), 2020);
}

TEST_F(TraceFileTest, ByteLimitCutsTheDump) {
  FakePort port(-1);
  port->TraceLevel = 128;
  port->TraceToLogFile = 1;
  port->HostTraceCallback = RecordHostTrace;
  port->HostTraceMode = 0;
  std::vector<uint8_t> frame(300);
  // Each byte holds its index modulo 256, so the last dumped byte shows where the dump ended:
  // index 63 gives 3f, index 299 gives 2b.
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);

  // The expected count is the smaller of the limit and the 300 bytes of the frame, with a negative
  // limit counting as 0.
  struct {
    int32_t limit;
    size_t dumped;
  } const cases[] = {{64, 64}, {0, 0}, {500, 300}, {-5, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit));
    // Starts each case with no file, so the dump found below belongs to this case.
    testsupport::fs::remove(NativeTraceFile());
    HostCalls().clear();
    TraceByteLimit = c.limit;
    Trace(port.get(), 128, frame.data(), static_cast<uint16_t>(frame.size()), "frame");
    const std::string text = FileText();
    const size_t dump = text.find("\t\t\t\t\t");
    if (c.dumped == 0) {
      EXPECT_EQ(dump, std::string::npos);
    } else {
      ASSERT_NE(dump, std::string::npos);
      // Drops the five tabs in front and the CR LF at the end, 7 characters together. A limit of
      // 64 leaves 64 * 3 = 192 characters.
      const std::string line = text.substr(dump + 5, text.size() - dump - 7);
      EXPECT_EQ(line.size(), 3 * c.dumped);
      char lastByte[4];
      std::snprintf(lastByte, sizeof lastByte, "%02x ", static_cast<unsigned>((c.dumped - 1) & 0xff));
      EXPECT_EQ(line.substr(0, 9), "00 01 02 ");
      EXPECT_EQ(line.substr(line.size() - 3), lastByte);
    }
    ASSERT_EQ(HostCalls().size(), 1u);
    // The host gets the count after the cut, but the caller's own data pointer, even when the
    // count is 0.
    EXPECT_EQ(HostCalls()[0].count, static_cast<int32_t>(c.dumped));
    EXPECT_EQ(HostCalls()[0].data, frame.data());
  }
}

TEST_F(TraceFileTest, TextIsCutTo1023Characters) {
  const std::string longText(3000, 'q');
  Trace(nullptr, 8, nullptr, 0, "%s", longText.c_str());
  const std::string text = FileText();
  // The 8 skips "ORVANTE" and its tab.
  const size_t start = text.find("ORVANTE\t") + 8;
  EXPECT_EQ(text.substr(start), std::string(1023, 'q') + "\r\n");
}

TEST_F(TraceFileTest, SizeLimitStopsTheFileUntilItIsRemoved) {
  TraceFileLimit = 1;
  const std::string filler(1000, 'x');
  // Every line: date (10), tab, time (12), tab, "ORVANTE", tab, 5 digits, blank, filler, CR LF.
  const size_t lineLength = 10 + 1 + 12 + 1 + 7 + 1 + 6 + filler.size() + 2;
  // Division rounded up: the first number of lines that reaches the limit.
  const size_t linesToLimit = (1000000 + lineLength - 1) / lineLength;
  // The 50 extra lines must leave nothing behind. The number has a fixed width of five digits, so
  // all lines are equally long.
  for (int i = 0; i < static_cast<int>(linesToLimit) + 50; ++i)
    Trace(nullptr, 8, nullptr, 0, "%05d %s", i, filler.c_str());

  const std::string text = FileText();
  EXPECT_EQ(text.size(), linesToLimit * lineLength);  // the crossing line whole, nothing after it
  EXPECT_GE(text.size(), 1000000u);
  char last[16];
  // Numbering starts at 0, so the last line kept is 00961.
  std::snprintf(last, sizeof last, "\t%05d ", static_cast<int>(linesToLimit) - 1);
  EXPECT_NE(text.find(last), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 3), "x\r\n");

  Trace(nullptr, 8, nullptr, 0, "still full");
  EXPECT_EQ(FileText().find("still full"), std::string::npos);

  ASSERT_TRUE(testsupport::fs::remove(NativeTraceFile()));
  standin::AdvanceHostClock(1000);
  Trace(nullptr, 8, nullptr, 0, "after removal");
  const std::string fresh = FileText();
  EXPECT_NE(fresh.find("\tORVANTE\tafter removal\r\n"), std::string::npos);
  // The new line alone takes 24 + 8 + 13 + 2 = 47 bytes, so a size below 100 shows that no filler
  // line came along.
  EXPECT_LT(fresh.size(), 100u);
}

// Held in a signed 32-bit integer, 3,000,000,000 would turn into -1,294,967,296, a limit that any
// file has already passed. The second line shows that writing goes on once the file has content.
TEST_F(TraceFileTest, LargeFileLimitDoesNotOverflow) {
  TraceFileLimit = 3000;  // 3,000,000,000 bytes: beyond 32 bits
  Trace(nullptr, 8, nullptr, 0, "first");
  Trace(nullptr, 8, nullptr, 0, "second");
  const std::string text = FileText();
  EXPECT_NE(text.find("\tfirst\r\n"), std::string::npos);
  EXPECT_NE(text.find("\tsecond\r\n"), std::string::npos);
}

// A line that cannot be written is dropped, not stored for later, and the failure does not stop
// the next line once the folder is back.
TEST_F(TraceFileTest, MissingFolderCostsOnlyTheLine) {
  testsupport::fs::remove_all(folder_.Native("ORVANTE"));
  Trace(nullptr, 8, nullptr, 0, "lost");
  testsupport::fs::create_directories(folder_.Native("ORVANTE"));
  Trace(nullptr, 8, nullptr, 0, "kept");
  const std::string text = FileText();
  EXPECT_EQ(text.find("lost"), std::string::npos);
  EXPECT_NE(text.find("\tkept\r\n"), std::string::npos);
}

// The host trace function runs without the trace lock: another thread can
// write to the file while the host function is still running.
std::future<void> g_otherWriter;
// If the caller held the trace lock, the new thread could not finish and the wait would end in a
// timeout, which fails the test. The future is global because the destructor of a local one would
// block until that thread ended.
void ORV_CDECL TraceFromAnotherThread(const char *, const void *, int32_t) {
  g_otherWriter = std::async(std::launch::async, [] { Trace(nullptr, 8, nullptr, 0, "other thread"); });
  EXPECT_EQ(g_otherWriter.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST_F(TraceFileTest, HostFunctionRunsWithoutTheTraceLock) {
  FakePort port(-1);
  port->TraceLevel = 2;
  port->TraceToLogFile = 1;
  port->HostTraceCallback = TraceFromAnotherThread;
  Trace(port.get(), 2, nullptr, 0, "to both");
  // Waits for the other writer to finish before the file is read.
  g_otherWriter.get();
  const std::string text = FileText();
  EXPECT_NE(text.find("\tto both\r\n"), std::string::npos);
  EXPECT_NE(text.find("\tother thread\r\n"), std::string::npos);
}

}  // namespace
