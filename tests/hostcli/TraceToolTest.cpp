// orvante-trace's reading of the driver's trace file and its frame decoder,
// on frames as the simulator builds them and on trace text in the driver's format.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "FrameDecode.h"
#include "PlcSimulator.h"
#include "TraceFile.h"

namespace {

// Lays out each word as four bytes with the lowest first, the order ADS uses on the wire: 0x4020
// becomes 20 40 00 00. Values narrower than 32 bits are padded to four bytes as well.
std::vector<uint8_t> Le32s(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  return out;
}

// The two ends of the connection. Requests go to kPlc from kHost, and the answers below swap the
// two arguments.
const plcsim::AmsAddress kPlc{{5, 20, 41, 118, 1, 1}, 851};
const plcsim::AmsAddress kHost{{192, 168, 1, 10, 1, 1}, 65534};

TEST(FrameDecode, RequestHeadersAndFields) {
  // A read request carries three words: group, offset and length. The frame is 6 bytes of AMS/TCP
  // header, 32 of AMS header and 12 of data. The length field does not count its own 6-byte
  // header, hence 32 + 12 = 44 in the text below.
  const std::vector<uint8_t> read = plcsim::BuildAmsFrame(kPlc, kHost, 2, 4, 0, 7, Le32s({0x4020, 16, 2}));
  const std::string text = tracetool::DecodeFrame(read);
  EXPECT_NE(text.find("AMS/TCP reserved 0, length 44"), std::string::npos) << text;
  EXPECT_NE(text.find("AMS target 5.20.41.118.1.1:851, source 192.168.1.10.1.1:65534"), std::string::npos)
      << text;
  EXPECT_NE(text.find("AMS command Read, state flags 0x4 (request), data length 12, invoke id 7, error 0"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("ADS Read request: group 0x4020 offset 16 length 2"), std::string::npos) << text;

  // A sum read is sent as a read-write (command 9) to group 0xF080, with the item count as its
  // offset. The read length is one 4-byte result per item plus the values: 2 * 4 + 2 + 4 = 14. The
  // write length 24 covers two entries of three words each.
  std::vector<uint8_t> sum = Le32s({0xF080, 2, 2 * 4 + 2 + 4, 24, 0x4020, 0, 2, 0xF020, 0, 4});
  const std::string sumText = tracetool::DecodeFrame(plcsim::BuildAmsFrame(kPlc, kHost, 9, 4, 0, 8, sum));
  EXPECT_NE(
      sumText.find("(sum read of 2 items)\n      item 0: group 0x4020 offset 0 length 2\n      item 1: group "
                   "0xF020 offset 0 length 4"),
      std::string::npos)
      << sumText;

  // Cut by the trace's byte limit: the decoder says what is missing.
  const std::vector<uint8_t> cut(read.begin(), read.begin() + 20);
  // The 20 bytes end inside the AMS header, 14 bytes into it, so the decoder must report the
  // shortage instead of reading fields behind the end.
  EXPECT_NE(tracetool::DecodeFrame(cut).find("the trace holds 20 of its bytes"), std::string::npos);
}

// Covers the answers of read, sum read, sum write and device info, and an error that stands in the
// AMS header itself. State flags 5 mark an answer, where the requests above use 4.
TEST(FrameDecode, AnswersWithTheirResults) {
  // The first word of a read answer is its ADS result and the second its data length, so 1795 with
  // length 0 is a failed read without data.
  EXPECT_NE(tracetool::DecodeAdsData(2, 5, Le32s({1795, 0})).find("result 1795 (0x703) invalid index offset"),
            std::string::npos);
  // An answer does not repeat what was asked, so the request's group and item count are passed
  // along. With them the words after the result and the length split into item results 0 and 1794,
  // followed by the values. Without them these words could not be told from plain data.
  const std::string sum = tracetool::DecodeAdsData(9, 5, Le32s({0, 14, 0, 1794, 0x1234}), 0xF080, 2);
  EXPECT_NE(sum.find("item 1: 1794 (0x702) invalid index group"), std::string::npos) << sum;
  EXPECT_NE(sum.find("2 items, 1 failed"), std::string::npos) << sum;
  // A sum write's answer: one result per entry, decoded rather than dumped.
  const std::string write = tracetool::DecodeAdsData(9, 5, Le32s({0, 12, 0, 1795, 0}), 0xF081, 3);
  EXPECT_NE(write.find("item 1: 1795 (0x703) invalid index offset"), std::string::npos) << write;
  EXPECT_NE(write.find("3 items, 1 failed"), std::string::npos) << write;
  // The item results are the whole content of a sum write's answer, so nothing may be left to show
  // as raw data.
  EXPECT_EQ(write.find(", data "), std::string::npos) << write;
  // The write length 12 + 2 is one entry of three words plus its 2 value bytes, and the read
  // length 4 is room for one result. All entries come before the values, so the decoder needs the
  // count from the offset field to find where the values start.
  const std::string request = tracetool::DecodeFrame(
      plcsim::BuildAmsFrame(kPlc, kHost, 9, 4, 0, 9, Le32s({0xF081, 1, 4, 12 + 2, 0x4020, 8, 2, 0x0201})));
  EXPECT_NE(request.find("(sum write of 1 items)\n      item 0: group 0x4020 offset 8 length 2"),
            std::string::npos)
      << request;
  // A device info answer is a 4-byte result, one byte each for version and revision, a 2-byte
  // build number (77, 0 is 77) and a name of 16 bytes.
  std::vector<uint8_t> info = {0, 0, 0, 0, 3, 1, 77, 0};
  for (char c : std::string("Plc30 App")) info.push_back(static_cast<uint8_t>(c));
  // Fills the name with zeros to its full 16 bytes, 24 in all. The expected text also shows that
  // the name ends at the first zero.
  info.resize(24, 0);
  EXPECT_NE(tracetool::DecodeAdsData(1, 5, info).find("version 3.1.77, name \"Plc30 App\""),
            std::string::npos);
  // Error 7 sits in the AMS header and no ADS data follows, so the header alone has to tell why
  // the request failed.
  const std::vector<uint8_t> answer = plcsim::BuildAmsFrame(kHost, kPlc, 2, 5, 7, 3, {});
  // DecodeAmsHeader expects the AMS header itself, so the 6 bytes of the AMS/TCP header are cut
  // off.
  const std::string header =
      tracetool::DecodeAmsHeader(std::vector<uint8_t>(answer.begin() + 6, answer.end()));
  EXPECT_NE(header.find("(answer)"), std::string::npos) << header;
  EXPECT_NE(header.find("error 7 (0x7) target machine not found"), std::string::npos) << header;
}

// Two runs in the driver's format (CR LF line ends, as text mode writes them on Windows):
// the first from a driver before its start-up line carried the version.
const char *kTrace =
    "2026.03.07\t14:05:09.042\tORVANTE\tInitInstance (driver startup)\r\n"
    "2026.03.07\t14:05:09.100\tPLC1\tADSThread: Failed to connect, WSAError: 10061 (sdConnect: "
    "0x00000007)\r\n"
    "2026.03.07\t14:05:09.200\tPLC1\tRequestTimer DoReply ->DCB: 0x00000030, Cmd: 4, DriverError: 23 "
    "(Reason: "
    "ConnectionFailed), UnitType: 0x00000008, UnitAddress: 0x00000000\r\n"
    "2026.03.07\t14:05:40.000\tPLC1\tADSThread: Connected to device using local endpoint 127.0.0.1:4000, "
    "socket "
    "0x00000008 -> creating AdsRcvThread\r\n"
    "2026.03.07\t14:05:40.010\tPLC1\tADSRcvThread: recv ADS Data (8 bytes): \r\n"
    "\t\t\t\t\t03 07 00 00 00 00 00 00 \r\n"
    "2026.03.07\t14:05:40.011\tPLC1\tDoSomeWork DoReply -> DCB: 0x00000040, Cmd: 4, DriverError: 32 (Reason: "
    "ReadRequestFailed), UnitType: 0x00000008, UnitAddress: 0x00009c40\r\n"
    "2026.03.07\t14:05:41.000\tPLC1\tAdsSyncReqTcp: Timed out waiting for 10 bytes\r\n"
    "2026.03.07\t14:05:42.000\tORVANTE\tExitInstance (driver was shutdown)\r\n"
    "not a trace line\r\n"
    "2026.03.07\t15:00:00.000\tORVANTE\tInitInstance (driver startup), version 1.2.0\r\n"
    "2026.03.07\t15:00:01.000\tPLC2\tOpenChannel: Missing AMS in Ports Form - Special Opt field (PLC2)\r\n";

// Follows one text through parsing, summing up and rendering. The parser joins the hex line to the
// entry above it, and the summary then splits the entries into runs at the start-up lines and into
// ports by the name in the third column.
TEST(TraceFile, RunsAndPortsAreSummarised) {
  size_t skipped = 0;
  const std::vector<tracetool::TraceLine> lines = tracetool::ParseTraceText(kTrace, &skipped);
  // Only "not a trace line" counts as skipped. The hex dump has no time stamp either, but it
  // belongs to the entry before it, so 12 lines of text give 10 entries.
  EXPECT_EQ(skipped, 1u);
  ASSERT_EQ(lines.size(), 10u);
  // The fifth entry is the "recv ADS Data" line, and its bytes come from the dump below it.
  EXPECT_EQ(lines[4].Data, (std::vector<uint8_t>{3, 7, 0, 0, 0, 0, 0, 0}));
  const std::vector<tracetool::RunSummary> runs = tracetool::Summarise(lines);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(runs[0].Started && runs[0].Ended);
  // The second run has no ExitInstance line. It is still a run of its own, and its end time in the
  // text below is that of its last entry.
  EXPECT_FALSE(runs[1].Ended);
  EXPECT_EQ(runs[0].DriverVersion, "");
  EXPECT_EQ(runs[1].DriverVersion, "1.2.0");
  // The driver's own lines carry the name ORVANTE and do not make a port, so PLC1 is the only one
  // in this run.
  ASSERT_EQ(runs[0].Ports.size(), 1u);
  const tracetool::PortSummary &p = runs[0].Ports[0];
  EXPECT_EQ(p.Connects, 1);
  EXPECT_EQ(p.FailedConnects, 1);
  EXPECT_EQ(p.TimeOuts, 1);
  // Both DoReply forms count, the one from RequestTimer with error 23 and the one from DoSomeWork
  // with error 32. The failed connect and the time-out have counters of their own.
  EXPECT_EQ(p.Failed, 2);
  EXPECT_EQ(p.FailuresByReason.at("23 ConnectionFailed"), 1);
  EXPECT_EQ(p.FailuresByReason.at("32 ReadRequestFailed"), 1);
  // This number comes from the received bytes and not from the text of a line: 03 07 00 00 read
  // with the lowest byte first is 0x703, which is 1795.
  EXPECT_EQ(p.AdsResults.at(1795), 1);
  EXPECT_EQ(p.SocketErrors.at(10061), 1);
  ASSERT_EQ(runs[1].Ports.size(), 1u);
  EXPECT_EQ(runs[1].Ports[0].OpenFailures, 1);
  const std::string text = tracetool::RenderSummary(runs);
  // The line number is the position in the file, so the hex dump and the skipped line count too:
  // the second start-up line is the ninth entry but the eleventh line.
  EXPECT_NE(text.find("Run 2 (line 11): 2026.03.07 15:00:00.000 to 2026.03.07 15:00:01.000, driver 1.2.0,"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("connect failed with 10061 WSAECONNREFUSED"), std::string::npos) << text;
  EXPECT_NE(text.find("ADS result 1795 (0x703) invalid index offset"), std::string::npos) << text;
}

// orvante-host's record merged into the driver's trace file: the port's
// lines fall into the run they belong to.
TEST(TraceFile, TheRecordMergesIntoItsRuns) {
  const std::string driver =
      "2027.01.01\t10:00:00.000\tORVANTE\tInitInstance (driver startup)\r\n"
      "2027.01.01\t10:00:05.000\tORVANTE\tExitInstance (driver was shutdown)\r\n"
      "2027.01.01\t10:01:00.000\tORVANTE\tInitInstance (driver startup)\r\n"
      "2027.01.01\t10:01:05.000\tORVANTE\tExitInstance (driver was shutdown)\r\n";
  const std::string record =
      "2027.01.01\t10:00:01.000\tPLC1\tADSThread: Connected to device using local endpoint 127.0.0.1:1, "
      "socket "
      "0x00000001 -> creating AdsRcvThread\r\n"
      "2027.01.01\t10:01:02.000\tPLC1\tADSThread: Failed to connect, WSAError: 10061 (sdConnect: "
      "0x00000007)\r\n";
  size_t skipped = 0;
  // Each text is parsed by itself and then ordered by time stamp, giving start, connect, exit,
  // start, failed connect, exit.
  const std::vector<tracetool::TraceLine> lines = tracetool::MergeByTime(
      tracetool::ParseTraceText(driver, &skipped), tracetool::ParseTraceText(record, &skipped));
  ASSERT_EQ(lines.size(), 6u);
  // Both inputs number their lines from 1, so the merged list is numbered anew. Otherwise numbers
  // would appear twice and a reported line could not be found.
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].Number, static_cast<int>(i) + 1);
  const std::vector<tracetool::RunSummary> runs = tracetool::Summarise(lines);
  ASSERT_EQ(runs.size(), 2u);
  // The connect at 10:00:01 lies between the first start and exit, and the failed connect at
  // 10:01:02 between the second pair. Appending the record without sorting would put both behind
  // the last exit.
  ASSERT_EQ(runs[0].Ports.size(), 1u);
  EXPECT_EQ(runs[0].Ports[0].Connects, 1);
  ASSERT_EQ(runs[1].Ports.size(), 1u);
  EXPECT_EQ(runs[1].Ports[0].FailedConnects, 1);
  EXPECT_TRUE(runs[0].Ended && runs[1].Ended);
}

// What the summary says about successful answers depends on what the level
// recorded: they are traced at level 256, like the queued requests.
TEST(TraceFile, TheSummarySaysWhatTheLevelDidNotRecord) {
  const std::string head = "2026.03.07\t14:05:09.042\tORVANTE\tInitInstance (driver startup)\r\n";
  const std::string fail =
      "2026.03.07\t14:05:40.011\tPLC1\tDoSomeWork DoReply -> DCB: 0x00000040, Cmd: 4, DriverError: 32 "
      "(Reason: "
      "ReadRequestFailed), UnitType: 0x00000008, UnitAddress: 0x00009c40\r\n";
  // A successful answer has the same form as a failed one, but with DriverError 0 and no reason in
  // brackets.
  const std::string ok =
      "2026.03.07\t14:05:40.012\tPLC1\tDoSomeWork DoReply -> DCB: 0x00000050, Cmd: 4, DriverError: 0, "
      "UnitType: "
      "0x00000008, UnitAddress: 0x00000000\r\n";
  // A queued request is no answer and does not add to the count. It matters as a sign that level
  // 256 was on, even when no request succeeded.
  const std::string queued =
      "2026.03.07\t14:05:40.001\tPLC1\tAppendDCB -> DCB: 0x00000040, Cmd: 4, UnitType: 0x00000008, "
      "UnitAddress: "
      "0x00009c40, UnitCount: 1, RawType: 3, BitWidth: 16\r\n";
  // The first two rows have the same single failure and differ only in the queued line. With it
  // the summary may state "0 ok"; without it, it must say that successes were not recorded, since
  // a missing line proves nothing.
  const struct {
    std::string Lines, Expected;
  } cases[] = {
      // Level 57: only the failure.
      {fail,
       "requests answered with a driver error: 1; the answers without an error are not in the trace (its "
       "TraceLevel has no 256)"},
      // Level 256: successes and the queue; none succeeded.
      {queued + fail, "requests answered 1: 0 ok, 1 with a driver error"},
      {queued + ok + fail, "requests answered 2: 1 ok, 1 with a driver error"},
  };
  for (const auto &c : cases) {
    size_t skipped = 0;
    const std::string text =
        tracetool::RenderSummary(tracetool::Summarise(tracetool::ParseTraceText(head + c.Lines, &skipped)));
    EXPECT_NE(text.find(c.Expected), std::string::npos) << text;
  }
}

// The driver writes a request's frame line once the send has returned, so the
// receive thread's lines of its answer may come first: the answer is still read
// with its request, in the summary and in the frames, whichever order the
// lines have.
TEST(TraceFile, AnAnswerTracedBeforeItsRequestIsReadWithIt) {
  // Writes bytes as the driver's dump line does: five tabs, then two hex digits and a blank per
  // byte. The buffer of 4 holds exactly these three characters and the closing zero.
  const auto hex = [](const std::vector<uint8_t> &bytes) {
    std::string out = "\t\t\t\t\t";
    char b[4];
    for (uint8_t v : bytes) {
      std::snprintf(b, sizeof b, "%02X ", v);
      out += b;
    }
    return out + "\r\n";
  };
  // Reads two 2-byte items, so the read length is 2 * 4 + 2 + 2 = 12. The invoke id 5 is repeated
  // in the answer and is what ties the two frames together.
  const std::vector<uint8_t> request = plcsim::BuildAmsFrame(
      kPlc, kHost, 9, 4, 0, 5, Le32s({0xF080, 2, 2 * 4 + 2 + 2, 24, 0x4020, 0, 2, 0x4020, 40000, 2}));
  // The overall result is 0 and only the second item fails with 1795. That failure can be seen
  // only by a reader who knows from the request that this is a sum read of two items.
  const std::vector<uint8_t> answer =
      plcsim::BuildAmsFrame(kHost, kPlc, 9, 5, 0, 5, Le32s({0, 10, 0, 1795, 7}));
  // Every line gets the same time stamp, so time cannot tell which frame came first and only the
  // order of the lines differs between the two passes.
  const std::string at = "2026.03.07\t14:05:40.010\tPLC1\t";
  const std::string send =
      at + "AdsTcpSend -> Sent " + std::to_string(request.size()) + " bytes\r\n" + hex(request);
  // The receive thread traces an answer in three pieces, cut at bytes 6 and 38: the AMS/TCP
  // header, the 32-byte AMS header and 20 bytes of data. The whole frame is 58 bytes.
  const std::string received =
      at + "ADSRcvThread: recv AMSTCPHEADER (Len:" + std::to_string(answer.size() - 6) + ")\r\n" +
      hex(std::vector<uint8_t>(answer.begin(), answer.begin() + 6)) + at +
      "AdsTcpRcv: Number of bytes for complete response: 32, Rx this loop: 58, Rx so far: 0\r\n" + at +
      "ADSRcvThread: recv AMSHEADER (CmdId:0x0009/Err:0/Inv:5/Len:20/Flgs:0x0005)\r\n" +
      hex(std::vector<uint8_t>(answer.begin() + 6, answer.begin() + 38)) + at +
      "ADSRcvThread: recv ADS Data (20 bytes): \r\n" +
      hex(std::vector<uint8_t>(answer.begin() + 38, answer.end()));
  const std::string head = "2026.03.07\t14:05:09.042\tORVANTE\tInitInstance (driver startup)\r\n";
  for (const std::string &order : {send + received, received + send}) {
    size_t skipped = 0;
    const std::vector<tracetool::TraceLine> lines = tracetool::ParseTraceText(head + order, &skipped);
    EXPECT_EQ(skipped, 0u);
    const std::vector<tracetool::RunSummary> runs = tracetool::Summarise(lines);
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_EQ(runs[0].Ports.size(), 1u);
    // The item's result must be counted in both orders. With the answer first, its request is not
    // known until later lines have been read.
    EXPECT_EQ(runs[0].Ports[0].AdsResults.count(1795), 1u) << tracetool::RenderSummary(runs);
    const std::string frames = tracetool::RenderFrames(lines, "PLC1");
    EXPECT_NE(frames.find("item 1: 1795 (0x703) invalid index offset"), std::string::npos) << frames;
  }
}

}  // namespace
